/*
 * Parses the two forms of balancer address header incrementally: ParseProxyHeader picks the form
 * by the first byte and returns kNeedMore with an exact byte count, kMalformed, or kComplete with
 * the source address in a sockaddr_storage. BalancerList turns configured addresses and networks
 * into family, bytes and prefix, and Contains matches a peer against them bit by bit. Normalize
 * turns IPv4-mapped IPv6 addresses into plain IPv4 on both sides, so a balancer listed as IPv4
 * matches when a dual-stack socket reports it mapped.
 */
#include "server/http/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace velmorin::server {

namespace {

constexpr std::string_view kTextPrefix = "PROXY ";
// A line still without CRLF at this size is refused.
constexpr size_t kMaxTextHeader = 107;  // CRLF included
constexpr std::string_view kBinarySignature("\r\n\r\n\0\r\nQUIT\n", 12);
// Signature, version and command byte, family byte, then a two-byte length.
constexpr size_t kBinaryFixed = 16;

ProxyHeaderParse Malformed() {
  ProxyHeaderParse parse;
  parse.state = ProxyHeaderParse::State::kMalformed;
  return parse;
}

ProxyHeaderParse NeedMore(size_t need) {
  ProxyHeaderParse parse;
  parse.need = need;
  return parse;
}

// Compares only as far as both go, so a short `data` that matches so far counts as a prefix.
bool IsPrefixOf(std::string_view data, std::string_view whole) {
  size_t n = std::min(data.size(), whole.size());
  return data.substr(0, n) == whole.substr(0, n);
}

bool ParsePort(std::string_view text, uint16_t& port) {
  // Rejects leading zeros and more than five digits: "080" fails, "0" and "65535" pass, "65536"
  // fails below.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

void SetSource4(ProxyHeaderParse& parse, const void* address, uint16_t port_host_order) {
  auto* in = reinterpret_cast<struct sockaddr_in*>(&parse.source);
  in->sin_family = AF_INET;
  std::memcpy(&in->sin_addr, address, 4);
  in->sin_port = htons(port_host_order);
}

void SetSource6(ProxyHeaderParse& parse, const void* address, uint16_t port_host_order) {
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&parse.source);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, address, 16);
  in6->sin6_port = htons(port_host_order);
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n" or "PROXY UNKNOWN ...\r\n".
ProxyHeaderParse ParseText(std::string_view data) {
  size_t end = data.find("\r\n");
  if (end == std::string_view::npos) {
    if (data.size() >= kMaxTextHeader) return Malformed();
    return NeedMore(1);  // one byte at a time: the request follows at once
  }
  // CRLF must end the data: bytes past it mean the caller read beyond the header.
  if (end + 2 != data.size()) return Malformed();
  std::vector<std::string_view> fields;
  std::string_view line = data.substr(kTextPrefix.size(), end - kTextPrefix.size());
  while (true) {
    size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  ProxyHeaderParse parse;
  parse.state = ProxyHeaderParse::State::kComplete;
  parse.length = data.size();
  if (!fields.empty() && fields[0] == "UNKNOWN") return parse;  // the rest is ignored
  if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) return Malformed();
  const int family = fields[0] == "TCP4" ? AF_INET : AF_INET6;
  unsigned char source[16];
  unsigned char destination[16];
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  if (inet_pton(family, std::string(fields[1]).c_str(), source) != 1 ||
      inet_pton(family, std::string(fields[2]).c_str(), destination) != 1 ||
      !ParsePort(fields[3], source_port) || !ParsePort(fields[4], destination_port)) {
    return Malformed();
  }
  if (family == AF_INET) {
    SetSource4(parse, source, source_port);
  } else {
    SetSource6(parse, source, source_port);
  }
  return parse;
}

// The 12-byte signature, version and command, family and protocol, the
// length of what follows, then the addresses and optional extensions.
ProxyHeaderParse ParseBinary(std::string_view data) {
  // Before the fixed part is whole, asks for exactly the rest of it: with 5 bytes, 11 more.
  if (data.size() < kBinaryFixed) return NeedMore(kBinaryFixed - data.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned version = bytes[12] >> 4;
  const unsigned command = bytes[12] & 0x0F;
  const unsigned family = bytes[13];
  // Big-endian length of what follows the fixed part: bytes 0x00 0x0C give 12, a 28-byte header.
  const size_t rest = (size_t{bytes[14]} << 8) | bytes[15];
  // The version must be 2 and the command 0 or 1; the whole header may be at most kMaxProxyHeader,
  // so this length at most 536.
  if (version != 2 || command > 1 || kBinaryFixed + rest > kMaxProxyHeader) return Malformed();
  if (data.size() < kBinaryFixed + rest) return NeedMore(kBinaryFixed + rest - data.size());
  // Bytes past the declared length mean the caller read into the request.
  if (data.size() > kBinaryFixed + rest) return Malformed();
  ProxyHeaderParse parse;
  parse.state = ProxyHeaderParse::State::kComplete;
  parse.length = data.size();
  if (command == 0) return parse;  // LOCAL: the balancer's own connection
  const unsigned char* block = bytes + kBinaryFixed;
  switch (family) {
    case 0x11:  // TCP over IPv4
    case 0x12:  // UDP over IPv4
      if (rest < 12) return Malformed();
      // IPv4 block: source address at 0, destination at 4, source port big-endian at 8, so at
      // least 12 bytes are needed.
      SetSource4(parse, block, static_cast<uint16_t>((block[8] << 8) | block[9]));
      return parse;
    case 0x21:  // TCP over IPv6
    case 0x22:  // UDP over IPv6
      if (rest < 36) return Malformed();
      // IPv6 block: two 16-byte addresses, then the source port at 32; 36 bytes in all.
      SetSource6(parse, block, static_cast<uint16_t>((block[32] << 8) | block[33]));
      return parse;
    default:  // unspecified or local sockets: no client address to use
      return parse;
  }
}

// An IPv4 address mapped into IPv6 becomes plain IPv4.
void Normalize(int& family, unsigned char (&bytes)[16]) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (family == AF_INET6 && std::memcmp(bytes, kMapped, 12) == 0) {
    std::memmove(bytes, bytes + 12, 4);
    std::memset(bytes + 4, 0, 12);
    family = AF_INET;
  }
}

}  // namespace

ProxyHeaderParse ParseProxyHeader(std::string_view data) {
  if (data.empty()) return NeedMore(1);
  if (data[0] == kTextPrefix[0]) {
    if (!IsPrefixOf(data, kTextPrefix)) return Malformed();
    // The text form is read one byte at a time until its prefix is whole.
    if (data.size() < kTextPrefix.size()) return NeedMore(1);
    return ParseText(data);
  }
  // Any other first byte must start the binary signature; all 12 bytes of it are checked as they
  // arrive.
  if (!IsPrefixOf(data, kBinarySignature)) return Malformed();
  return ParseBinary(data);
}

// Any bad entry fails the whole list; an empty `entries` gives an empty list.
Result<BalancerList> BalancerList::Parse(const std::vector<std::string>& entries) {
  BalancerList list;
  for (const std::string& entry : entries) {
    auto fail = [&] {
      return InvalidArgumentError("not an IP address or network: '" + entry + "'");
    };
    std::string address = entry;
    unsigned prefix = 0;
    bool whole_address = true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      address = entry.substr(0, slash);
      whole_address = false;
      std::string_view bits = std::string_view(entry).substr(slash + 1);
      auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (bits.empty() || error != std::errc() || end != bits.data() + bits.size()) return fail();
    }
    Network network = {};
    if (inet_pton(AF_INET, address.c_str(), network.bytes) == 1) {
      network.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), network.bytes) == 1) {
      network.family = AF_INET6;
    } else {
      return fail();
    }
    const unsigned width = network.family == AF_INET ? 32 : 128;
    // A bare address matches only itself: /32 or /128.
    if (whole_address) prefix = width;
    if (prefix > width) return fail();
    if (network.family == AF_INET6 && prefix >= 96) {
      int family = network.family;
      Normalize(family, network.bytes);
      if (family == AF_INET) prefix -= 96;
      network.family = family;
    }
    network.prefix = static_cast<int>(prefix);
    list.networks_.push_back(network);
  }
  return list;
}

// Peers of other families never match. Compares whole bytes first, then the leading bits of the
// next byte: prefix 20 compares two bytes, then byte 2 under mask 0xF0.
bool BalancerList::Contains(const struct sockaddr* peer) const {
  if (peer == nullptr) return false;
  int family = peer->sa_family;
  unsigned char bytes[16] = {};
  if (family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const struct sockaddr_in*>(peer)->sin_addr, 4);
  } else if (family == AF_INET6) {
    std::memcpy(bytes, &reinterpret_cast<const struct sockaddr_in6*>(peer)->sin6_addr, 16);
    Normalize(family, bytes);
  } else {
    return false;
  }
  for (const Network& network : networks_) {
    if (network.family != family) continue;
    const int whole = network.prefix / 8;
    const int bits = network.prefix % 8;
    if (std::memcmp(bytes, network.bytes, static_cast<size_t>(whole)) != 0) continue;
    if (bits != 0) {
      const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
      if ((bytes[whole] & mask) != (network.bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace velmorin::server
