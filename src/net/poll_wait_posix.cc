#include "net/poll_wait.h"

namespace velmorin {

std::chrono::milliseconds MaxPollWait() { return std::chrono::milliseconds(10000); }

long UploadBufferBytes() { return 256L << 10; }

// One recv() call and one write callback at most; larger than libcurl's
// default (16 KiB): fewer calls and fewer pauses per byte.
long ReceiveBufferBytes() { return 256L << 10; }

size_t ReceiveHoldBytes() { return 0; }

size_t UploadFillBytes() { return size_t{256} << 10; }

}  // namespace velmorin
