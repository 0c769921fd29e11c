#include "net/poll_wait.h"

namespace velmorin {

std::chrono::milliseconds MaxPollWait() { return std::chrono::milliseconds(10); }

long UploadBufferBytes() { return 2L << 20; }

long ReceiveBufferBytes() { return 512L << 10; }

size_t UploadFillBytes() { return size_t{2} << 20; }

bool SendAgainBeforeWait() { return true; }

}  // namespace velmorin
