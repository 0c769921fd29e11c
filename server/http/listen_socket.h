// Where the server listens: the configured address parsed into a socket
// address, and a listening socket of our own on it (used when connections
// come through balancers, whose address header is read before the HTTP
// library sees the connection; otherwise the library binds the address).
// Thread-safety: plain values and functions.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin::server {

struct ListenAddress {
  struct sockaddr_storage storage = {};
  socklen_t length = 0;
  std::string name;  // "<address> port <port>", for messages

  const struct sockaddr* get() const { return reinterpret_cast<const struct sockaddr*>(&storage); }
  bool ipv6() const { return storage.ss_family == AF_INET6; }
};

// `listen` (an IPv4 or IPv6 address) and `port`; InvalidArgument naming
// --listen when `listen` is not an IP address.
Result<ListenAddress> ParseListenAddress(const std::string& listen, int port);

// A listening TCP socket on `address`; "::" takes IPv4 clients too.
Result<UniqueFd> ListenOn(const ListenAddress& address);

// The port the socket `fd` is bound to; 0 when it cannot be learnt.
uint16_t BoundPort(int fd);

}  // namespace velmorin::server
