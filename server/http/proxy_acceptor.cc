/*
 * Runs one thread that polls the listening socket and an eventfd, accepts each connection and
 * passes it to the handoff callback. A connection from a balancer network first has its address
 * header read, as many bytes at a time as ParseProxyHeader asks for. It is then handed on under
 * the address the header names, or closed. Writing to the eventfd ends both the accept loop and
 * any header read in progress; the destructor does so before joining the thread and closing both
 * descriptors.
 */
#include "server/http/proxy_acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/common/request_log.h"

namespace velmorin::server {

Result<std::unique_ptr<ProxyAcceptor>> ProxyAcceptor::Start(
    int listener, BalancerList balancers, std::chrono::milliseconds header_timeout,
    Handoff handoff) {
  // The eventfd is never read here, so once written it stays readable and every later poll sees
  // it.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Start owns the listener from the call on, so it is closed on this failure too.
  if (wake < 0) {
    ::close(listener);
    return UnavailableError("cannot create an eventfd");
  }
  // Non-blocking, so an accept after poll does not block when the pending connection has gone
  // meanwhile.
  const int flags = ::fcntl(listener, F_GETFL);
  ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<ProxyAcceptor> acceptor(
      new ProxyAcceptor(listener, wake, std::move(balancers), header_timeout, std::move(handoff)));
  acceptor->thread_ = std::thread([raw = acceptor.get()] { raw->Run(); });
  return acceptor;
}

ProxyAcceptor::ProxyAcceptor(int listener, int wake, BalancerList balancers,
                             std::chrono::milliseconds header_timeout, Handoff handoff)
    : listener_(listener),
      wake_(wake),
      balancers_(std::move(balancers)),
      header_timeout_(header_timeout),
      handoff_(std::move(handoff)) {}

ProxyAcceptor::~ProxyAcceptor() {
  uint64_t one = 1;
  // Wakes Run, and a header read in progress, so the join below returns.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_);
}

void ProxyAcceptor::Run() {
  while (true) {
    struct pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      WriteLogLine("velmorin-server: accept: poll failed");
      return;
    }
    // The wake descriptor ends the loop even when a connection is also pending.
    if (fds[1].revents != 0) return;
    struct sockaddr_storage peer = {};
    socklen_t peer_length = sizeof peer;
    const int fd =
        ::accept4(listener_, reinterpret_cast<struct sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait a little rather than spin on the backlog.
        struct pollfd wait = {wake_, POLLIN, 0};
        ::poll(&wait, 1, 100);
      }
      continue;
    }
    if (!balancers_.Contains(reinterpret_cast<struct sockaddr*>(&peer))) {
      handoff_(fd, reinterpret_cast<struct sockaddr*>(&peer), peer_length);
      continue;
    }
    // Starts as the peer's own address, so a header that names none leaves it in place.
    struct sockaddr_storage client = peer;
    socklen_t client_length = peer_length;
    if (!ReadHeader(fd, client, client_length)) {
      ::close(fd);
      continue;
    }
    handoff_(fd, reinterpret_cast<struct sockaddr*>(&client), client_length);
  }
}

// Parses the bytes so far on each pass and receives only the `need` bytes the parse asks for, so
// no byte of the request is consumed; one deadline covers the whole header.
bool ProxyAcceptor::ReadHeader(int fd, struct sockaddr_storage& client, socklen_t& length) const {
  const auto deadline = std::chrono::steady_clock::now() + header_timeout_;
  std::string data;
  while (true) {
    ProxyHeaderParse parse = ParseProxyHeader(data);
    if (parse.state == ProxyHeaderParse::State::kMalformed) return false;
    if (parse.state == ProxyHeaderParse::State::kComplete) {
      if (parse.source.ss_family == AF_INET) {
        client = parse.source;
        length = sizeof(struct sockaddr_in);
      } else if (parse.source.ss_family == AF_INET6) {
        client = parse.source;
        length = sizeof(struct sockaddr_in6);
      }
      return true;  // no address in the header: the peer's own counts
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (ready <= 0 || fds[0].revents == 0) continue;
    // `need` is at most kMaxProxyHeader (1 for the text form, at most 552 for the binary one), so
    // the buffer holds whatever recv may write.
    char buffer[kMaxProxyHeader];
    // MSG_DONTWAIT because the accepted socket itself is blocking.
    const ssize_t n = ::recv(fd, buffer, parse.need, MSG_DONTWAIT);
    // 0 means the peer closed before the header ended.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace velmorin::server
