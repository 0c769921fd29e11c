/*
 * Checks how addresses become the keys that clients are grouped and blocked by. IPv4 stays as
 * written and IPv6 collapses to its /64 prefix. Block entries are normalised to that same form or
 * refused, and a socket address is written with IPv4-mapped IPv6 shown as plain IPv4.
 */
#include "server/http/client_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace velmorin::server {
namespace {

TEST(ClientAddressTest, IPv6ClientsCountByTheirSlash64) {
  EXPECT_EQ(ClientKey("203.0.113.7"), "203.0.113.7");
  // Everything after the first four groups is dropped, so this address and the next both land on
  // 2001:db8:1:2::/64.
  EXPECT_EQ(ClientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientKey("2001:db8:1:2:ffff:ffff:ffff:ffff"), "2001:db8:1:2::/64");
  EXPECT_NE(ClientKey("2001:db8:1:3::1"), ClientKey("2001:db8:1:2::1"));
  EXPECT_EQ(ClientKey("::1"), "::/64");
  EXPECT_EQ(ClientKey(""), "");
}

TEST(ClientAddressTest, BlockEntriesNameTheKeyTheyBlock) {
  struct Case {
    const char* entry;
    const char* key;  // nullptr: refused
  };
  // Block entries are refused when they name anything other than one key's range: IPv4 with a
  // prefix, a prefix other than /64, a name, or empty text. Accepted prefixes are lowercased.
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::/64", "2001:db8:1:2::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"10.1.2.3/64", nullptr},
      {"2001:db8::/48", nullptr},
      {"example.org", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> key = BlockKey(c.entry);
    if (c.key == nullptr) {
      EXPECT_FALSE(key.ok()) << c.entry;
    } else {
      ASSERT_TRUE(key.ok()) << c.entry;
      EXPECT_EQ(*key, c.key) << c.entry;
    }
  }
}

TEST(ClientAddressTest, MappedIPv4IsWrittenAsIPv4) {
  struct sockaddr_in6 in6 = {};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.2", &in6.sin6_addr), 1);
  EXPECT_EQ(FormatAddress(reinterpret_cast<struct sockaddr*>(&in6)), "127.0.0.2");
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &in6.sin6_addr), 1);
  EXPECT_EQ(FormatAddress(reinterpret_cast<struct sockaddr*>(&in6)), "2001:db8::5");
}

}  // namespace
}  // namespace velmorin::server
