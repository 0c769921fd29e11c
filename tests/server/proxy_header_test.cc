/*
 * Tests the PROXY header parser on text and binary headers, and the BalancerList that decides
 * which peers may send such headers. Feed reads a stream the way the acceptor does: it grows the
 * prefix by exactly the number of bytes each kNeedMore answer asks for. So the parse must complete
 * at the header's last byte without touching the request that follows. FormatAddress turns the
 * parsed source back into text for comparison. Address builds socket addresses from literals for
 * the BalancerList cases, which include IPv4-mapped IPv6 forms.
 */
#include "server/http/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "server/http/client_address.h"

namespace velmorin::server {
namespace {

using State = ProxyHeaderParse::State;

// The explicit length of 12 is needed because the literal contains a NUL byte, which would
// otherwise end the string early.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A binary header: version/command, family/protocol, then `block`.
std::string Binary(unsigned char command, unsigned char family, const std::string& block) {
  // The layout is the signature, one version/command byte, one family/protocol byte, then the
  // block length as two big-endian bytes. For example, a 12-byte block gives the length bytes 0x00
  // and 0x0C, and a 600-byte block gives 0x02 and 0x58.
  std::string header = kSignature;
  header += static_cast<char>(command);
  header += static_cast<char>(family);
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Feeds `data` the way the acceptor reads it, `need` bytes at a time, and
// answers the final parse and how many bytes it read.
ProxyHeaderParse Feed(const std::string& data, size_t& read) {
  // Starting from an empty prefix, the parser itself says how many bytes to add next. A parser
  // that asked for too much would show up as `read` ending past the header.
  read = 0;
  while (true) {
    ProxyHeaderParse parse = ParseProxyHeader(std::string_view(data).substr(0, read));
    if (parse.state != State::kNeedMore) return parse;
    EXPECT_GT(parse.need, 0u);
    // A request that runs past the data stands for a stream that has closed, and the kNeedMore
    // answer is returned as it is.
    if (read + parse.need > data.size()) return parse;  // the stream ends here
    read += parse.need;
  }
}

TEST(ProxyHeaderTest, ParsesHeadersWithoutReadingPastThem) {
  // The 12-byte IPv4 address block holds the source address, then the destination address, then
  // the two ports. The 36-byte IPv6 block below holds two 16-byte addresses followed by the same
  // ports.
  const std::string ipv4 = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0x9C, 0x40, 0x01, 0xBB});
  std::string ipv6(16, '\0');
  ipv6[0] = 0x20, ipv6[1] = 0x01, ipv6[2] = 0x0d, ipv6[3] = static_cast<char>(0xb8), ipv6[15] = 1;
  ipv6 += std::string(16, '\0') + Bytes({0x9C, 0x40, 0x01, 0xBB});
  struct Case {
    std::string header;
    const char* client;  // FormatAddress of the source; "" when it names none
  };
  const Case cases[] = {
      {"PROXY TCP4 192.0.2.7 10.0.0.1 40000 443\r\n", "192.0.2.7"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 40000 443\r\n", "2001:db8::1"},
      {"PROXY UNKNOWN\r\n", ""},
      {"PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", ""},
      {Binary(0x21, 0x11, ipv4), "192.0.2.7"},
      {Binary(0x21, 0x21, ipv6), "2001:db8::1"},
      {Binary(0x21, 0x11, ipv4 + Bytes({0x04, 0x00, 0x01, 0x00})), "192.0.2.7"},  // extension
      {Binary(0x20, 0x00, ""), ""},  // LOCAL: a health check
      {Binary(0x21, 0x00, ""), ""},  // unspecified family
  };
  // A request is appended after each header, so a parser that reads too far would consume part of
  // it and the read count would exceed the header size.
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  for (const Case& c : cases) {
    size_t read = 0;
    ProxyHeaderParse parse = Feed(c.header + request, read);
    ASSERT_EQ(parse.state, State::kComplete) << c.header;
    // Both the bytes fed and the length the parser reports must equal the header exactly.
    EXPECT_EQ(read, c.header.size()) << c.header;
    EXPECT_EQ(parse.length, c.header.size()) << c.header;
    EXPECT_EQ(FormatAddress(reinterpret_cast<const struct sockaddr*>(&parse.source)), c.client)
        << c.header;
  }
  size_t read = 0;
  ProxyHeaderParse parse = Feed(Binary(0x21, 0x11, ipv4), read);
  // The source port comes from the binary block in network byte order and is expected to be 40000.
  EXPECT_EQ(ntohs(reinterpret_cast<const struct sockaddr_in*>(&parse.source)->sin_port), 40000);
}

TEST(ProxyHeaderTest, RefusesWhatIsNoHeader) {
  const std::string ipv4 = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0x9C, 0x40, 0x01, 0xBB});
  // Each entry must end as kMalformed, not kNeedMore, even though a valid request follows it in
  // the stream.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n\r\n",                          // a plain request
      "PROXY\r\n",                                       //
      "proxy TCP4 192.0.2.7 10.0.0.1 40000 443\r\n",     // case matters
      "PROXY TCP4 192.0.2.7 10.0.0.1 40000\r\n",         // a field short
      "PROXY TCP4 192.0.2.7 10.0.0.1 40000 443 1\r\n",   // a field too many
      "PROXY TCP4 192.0.2.7  10.0.0.1 40000 443\r\n",    // two spaces
      "PROXY TCP4 2001:db8::1 10.0.0.1 40000 443\r\n",   // family mismatch
      "PROXY TCP6 192.0.2.7 2001:db8::2 40000 443\r\n",  //
      "PROXY TCP4 192.0.2.999 10.0.0.1 40000 443\r\n",   //
      "PROXY TCP4 192.0.2.7 10.0.0.1 65536 443\r\n",     // port range
      "PROXY TCP4 192.0.2.7 10.0.0.1 040000 443\r\n",    //
      "PROXY TCP4 192.0.2.7 10.0.0.1 -1 443\r\n",        //
      "PROXY UDP4 192.0.2.7 10.0.0.1 40000 443\r\n",     //
      "PROXY TCP4 192.0.2.7 10.0.0.1 40000 443\n",       // bare LF
      "PROXY " + std::string(200, 'A') + "\r\n",         // too long
      Binary(0x11, 0x11, ipv4),                          // version 1 in binary form
      Binary(0x22, 0x11, ipv4),                          // unknown command
      Binary(0x21, 0x11, ipv4.substr(0, 11)),            // short address block
      Binary(0x21, 0x21, ipv4),                          //
      Binary(0x21, 0x11, std::string(600, '\0')),        // too long
      std::string("\r\n\r\n\0\r\nquit\n", 12) + "xxxx",  // wrong signature
  };
  for (const std::string& c : cases) {
    size_t read = 0;
    EXPECT_EQ(Feed(c + "GET / HTTP/1.1\r\n\r\n", read).state, State::kMalformed) << c;
  }
  // A stream that ends inside a header still needs more.
  EXPECT_EQ(ParseProxyHeader("PROXY TCP4 192.0.2.7").state, State::kNeedMore);
  // A bare signature needs 4 more bytes: the version/command byte, the family byte and the two
  // length bytes.
  EXPECT_EQ(ParseProxyHeader(kSignature).state, State::kNeedMore);
  EXPECT_EQ(ParseProxyHeader(kSignature).need, 4u);
}

// The function tries IPv4 first, then IPv6. Text that is neither leaves zeroed storage, so the
// family is 0.
struct sockaddr_storage Address(const char* text) {
  struct sockaddr_storage storage = {};
  auto* in = reinterpret_cast<struct sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  }
  return storage;
}

TEST(BalancerListTest, MatchesAddressesAndNetworks) {
  Result<BalancerList> list =
      BalancerList::Parse({"10.1.0.0/16", "192.0.2.7", "2001:db8:aa::/48", "172.16.0.0/12"});
  ASSERT_TRUE(list.ok()) << list.status().message();
  const std::pair<const char*, bool> cases[] = {
      {"10.1.200.3", true},       {"10.2.0.1", false},
      {"192.0.2.7", true},        {"192.0.2.8", false},
      {"::ffff:10.1.0.9", true},  {"2001:db8:aa:1::5", true},
      {"2001:db8:ab::5", false},  {"172.31.255.255", true},
      {"172.32.0.0", false},      {"::1", false},
      {"::ffff:192.0.2.7", true},
  };
  for (const auto& [address, inside] : cases) {
    struct sockaddr_storage peer = Address(address);
    EXPECT_EQ(list->Contains(reinterpret_cast<struct sockaddr*>(&peer)), inside) << address;
  }
  Result<BalancerList> mapped = BalancerList::Parse({"::ffff:127.0.0.0/104"});
  ASSERT_TRUE(mapped.ok());
  struct sockaddr_storage loopback = Address("127.3.2.1");
  EXPECT_TRUE(mapped->Contains(reinterpret_cast<struct sockaddr*>(&loopback)));
  EXPECT_TRUE(BalancerList::Parse({})->empty());
}

TEST(BalancerListTest, RefusesWhatIsNoNetwork) {
  // The refused entries are a name, a prefix above 32 or 128, an empty or signed prefix, trailing
  // text, and a second slash.
  for (const char* entry : {"", "example.org", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                            "2001:db8::/129", "10.0.0.1/8x", "10.0.0.0/08/1"}) {
    EXPECT_FALSE(BalancerList::Parse({entry}).ok()) << entry;
  }
}

}  // namespace
}  // namespace velmorin::server
