// ProxyAcceptor: accepts the server's connections itself when load
// balancers sit in front of it. A connection from a configured balancer
// must start with the address header (see proxy_header.h); the header is
// read off and the connection handed on under the client address it names.
// Any other peer is handed on under its own address, its bytes untouched,
// so a header it sends is just a malformed request.
// A balancer sends the header with its first packet; one that has not
// within `header_timeout`, sends a malformed one, or closes first, is
// closed. The header is read on the accepting thread.
// Thread-safety: Start and the destructor from one thread; `handoff` runs on
// the acceptor's own thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/status.h"
#include "server/http/proxy_header.h"

namespace velmorin::server {

class ProxyAcceptor {
 public:
  // Receives an accepted socket (ownership passes) and the client address.
  using Handoff = std::function<void(int fd, const struct sockaddr* address, socklen_t length)>;

  // Takes ownership of the listening socket `listener` and starts accepting.
  static Result<std::unique_ptr<ProxyAcceptor>> Start(int listener, BalancerList balancers,
                                                      std::chrono::milliseconds header_timeout,
                                                      Handoff handoff);
  // Stops accepting and closes the listening socket.
  ~ProxyAcceptor();

  ProxyAcceptor(const ProxyAcceptor&) = delete;
  ProxyAcceptor& operator=(const ProxyAcceptor&) = delete;

 private:
  ProxyAcceptor(int listener, int wake, BalancerList balancers,
                std::chrono::milliseconds header_timeout, Handoff handoff);
  void Run();
  // Reads the header off `fd`; false when the connection is to be closed.
  bool ReadHeader(int fd, struct sockaddr_storage& client, socklen_t& length) const;

  const int listener_;
  const int wake_;  // eventfd that ends Run
  const BalancerList balancers_;
  const std::chrono::milliseconds header_timeout_;
  const Handoff handoff_;
  std::thread thread_;
};

}  // namespace velmorin::server
