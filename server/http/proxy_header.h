// The address header a load balancer puts in front of a connection it
// forwards (text form "PROXY TCP4 SRC DST SPORT DPORT\r\n", or the binary
// form that starts with a 12-byte signature), and the list of balancer
// networks whose connections carry one.
// Thread-safety: pure functions; a BalancerList is immutable once parsed.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace velmorin::server {

// What the bytes read so far from a balancer's connection amount to.
struct ProxyHeaderParse {
  enum class State {
    kNeedMore,   // read `need` more bytes (never more than the header holds)
    kMalformed,  // not a valid header: close the connection
    kComplete,   // the header is the first `length` bytes
  };
  State state = State::kNeedMore;
  size_t need = 0;
  size_t length = 0;
  // For kComplete: the client's address, or AF_UNSPEC when the header names
  // none (a balancer's own health check); the connection's peer counts then.
  struct sockaddr_storage source = {};
};

// The longest header accepted (the text form is at most 107 bytes; the
// binary form's address block is capped here).
inline constexpr size_t kMaxProxyHeader = 16 + 536;

// Parses the start of a connection. `data` holds exactly the bytes read so
// far; a caller that reads only `need` more bytes at a time never reads past
// the header into the request.
ProxyHeaderParse ParseProxyHeader(std::string_view data);

// Addresses and networks ("10.0.0.0/8", "2001:db8::/32", "192.0.2.7") that
// load balancers connect from. An IPv4 address mapped into IPv6 matches as
// IPv4.
class BalancerList {
 public:
  static Result<BalancerList> Parse(const std::vector<std::string>& entries);

  bool empty() const { return networks_.empty(); }
  bool Contains(const struct sockaddr* peer) const;

 private:
  struct Network {
    int family;  // AF_INET or AF_INET6
    unsigned char bytes[16];
    int prefix;  // bits
  };
  std::vector<Network> networks_;
};

}  // namespace velmorin::server
