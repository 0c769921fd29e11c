#include <io.h>
#include <windows.h>

#include "base/pipe_sink.h"

namespace velmorin {

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

Status Interrupted() { return CancelledError("write interrupted"); }

}  // namespace

Result<std::unique_ptr<PipeSink>> PipeSink::Create(UniqueFd fd) {
  return std::unique_ptr<PipeSink>(new PipeSink(std::move(fd)));
}

Status PipeSink::Write(std::span<const uint8_t> data) {
  if (interrupted_) return Interrupted();
  // A write that waits is ended by CancelIoEx from Interrupt(); a pipe whose
  // reader has gone fails it (ERROR_NO_DATA).
  Status written = WriteToFd(fd_.get(), data);
  if (interrupted_) return Interrupted();
  return written;
}

void PipeSink::Interrupt() {
  interrupted_ = true;
  (void)CancelIoEx(HandleOf(fd_.get()), nullptr);
}

}  // namespace velmorin
