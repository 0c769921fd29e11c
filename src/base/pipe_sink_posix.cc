#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/pipe_sink.h"
#include "base/system_error.h"

namespace velmorin {

namespace {

Status Interrupted() { return CancelledError("write interrupted"); }

// One write(2) with SIGPIPE held back on this thread: a SIGPIPE that the
// write raises is taken off again before the old mask comes back.
ssize_t WriteWithoutSigpipe(int fd, std::span<const uint8_t> data, int* err) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  (void)pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  (void)sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data.data(), data.size());
  *err = errno;
  if (n < 0 && *err == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return n;
}

}  // namespace

Result<std::unique_ptr<PipeSink>> PipeSink::Create(UniqueFd fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe");
  std::unique_ptr<PipeSink> sink(new PipeSink(std::move(fd)));
  sink->wake_read_ = UniqueFd(wake[0]);
  sink->wake_write_ = UniqueFd(wake[1]);
  return sink;
}

Status PipeSink::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (interrupted_) return Interrupted();
    int err = 0;
    const ssize_t n = WriteWithoutSigpipe(fd_.get(), data, &err);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      errno = err;
      return ErrnoError("write");
    }
    // The target is full: wait for room, or for Interrupt().
    pollfd waits[2] = {{.fd = fd_.get(), .events = POLLOUT, .revents = 0},
                       {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return ErrnoError("poll");
    // A reader that has gone shows as POLLERR; the next write tells EPIPE.
  }
  return interrupted_ ? Interrupted() : Status::Ok();
}

void PipeSink::Interrupt() {
  interrupted_ = true;
  const char wake = 1;
  (void)!::write(wake_write_.get(), &wake, 1);
}

}  // namespace velmorin
