/*
 * Turns the --listen text and port into a socket address, and opens a listening socket on it.
 */
#include "server/http/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace velmorin::server {

Result<ListenAddress> ParseListenAddress(const std::string& listen, int port) {
  ListenAddress address;
  address.name = listen + " port " + std::to_string(port);
  auto* in = reinterpret_cast<struct sockaddr_in*>(&address.storage);
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&address.storage);
  // IPv4 is tried first; the zeroed storage leaves the unused fields zero.
  if (inet_pton(AF_INET, listen.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof *in;
  } else if (inet_pton(AF_INET6, listen.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof *in6;
  } else {
    return InvalidArgumentError("--listen: not an IP address: '" + listen + "'");
  }
  return address;
}

Result<UniqueFd> ListenOn(const ListenAddress& address) {
  UniqueFd fd(::socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UnavailableError("cannot create a socket");
  int on = 1;
  int off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With V6ONLY off, an IPv6 socket on "::" also accepts IPv4 clients, as mapped addresses.
  if (address.ipv6()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), address.get(), address.length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return UnavailableError("cannot listen on " + address.name);
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  struct sockaddr_storage bound = {};
  socklen_t length = sizeof bound;
  // Zero stands for "unknown".
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
  }
  // Any family other than AF_INET is read as IPv6.
  return ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port);
}

}  // namespace velmorin::server
