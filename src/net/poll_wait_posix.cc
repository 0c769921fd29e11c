#include "net/poll_wait.h"

namespace velmorin {

std::chrono::milliseconds MaxPollWait() { return std::chrono::milliseconds(10000); }

long UploadBufferBytes() { return 0; }

long ReceiveBufferBytes() { return 0; }

}  // namespace velmorin
