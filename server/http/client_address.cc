/*
 * Turns socket addresses into text and into the keys used for per-client limits and blocking: IPv4
 * addresses stand alone, while IPv6 addresses are grouped by their /64 network.
 */
#include "server/http/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace velmorin::server {

namespace {

// "2001:db8:1:2::/64" for the /64 that `address` lies in.
std::string Network64(const struct in6_addr& address) {
  struct in6_addr network = {};
  // Only the first 64 bits are kept and the rest stays zero, so every address in one /64 yields
  // the same text.
  std::memcpy(network.s6_addr, address.s6_addr, 8);
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &network, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace

std::string FormatAddress(const struct sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  // A null or non-IP address gives an empty string.
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    // An IPv4-mapped IPv6 peer is shown as plain IPv4, so one client gets one address whichever
    // socket family it arrived on.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

std::string ClientKey(const std::string& address) {
  struct in6_addr in6 = {};
  // Text without a colon, or that does not parse as IPv6, is its own key; "2001:db8:1:2:aa::1"
  // becomes "2001:db8:1:2::/64".
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &in6) != 1) {
    return address;
  }
  return Network64(in6);
}

Result<std::string> BlockKey(const std::string& text) {
  struct in_addr in = {};
  struct in6_addr in6 = {};
  if (inet_pton(AF_INET, text.c_str(), &in) == 1) {
    char out[INET_ADDRSTRLEN] = "";
    // Printing the parsed address back gives the canonical form that FormatAddress produces, so
    // the block entry can match it.
    inet_ntop(AF_INET, &in, out, sizeof out);
    return std::string(out);
  }
  std::string address = text;
  if (address.size() > 3 && address.compare(address.size() - 3, 3, "/64") == 0) {
    address.resize(address.size() - 3);
  }
  if (inet_pton(AF_INET6, address.c_str(), &in6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      // An IPv4-mapped address is accepted only without a "/64" suffix.
      if (address.size() != text.size()) {
        return InvalidArgumentError("not an IP address: '" + text + "'");
      }
      char out[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &in6.s6_addr[12], out, sizeof out);
      return std::string(out);
    }
    // Any other IPv6 address, with or without "/64", blocks its whole /64, the same key ClientKey
    // gives its clients.
    return Network64(in6);
  }
  return InvalidArgumentError("not an IP address: '" + text + "'");
}

}  // namespace velmorin::server
