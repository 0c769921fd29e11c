/*
 * Tests turning a listen setting and a port into a socket address, and opening a listening socket
 * on it. ParseListenAddress must accept numeric IPv4 and IPv6 addresses only, name the result
 * "<address> port <port>" and refuse anything else with an error that quotes the input. ListenOn
 * must fail as unavailable when the port is already taken.
 */
#include "server/http/listen_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace velmorin::server {
namespace {

TEST(ListenSocketTest, ParsesAddressesOfBothFamiliesAndRefusesNames) {
  struct Case {
    const char* listen;
    int family;  // 0: refused
  };
  // A family of 0 marks input that must be refused: a host name, an empty string, and an address
  // with its own port suffix.
  const Case cases[] = {
      {"127.0.0.1", AF_INET}, {"0.0.0.0", AF_INET}, {"::1", AF_INET6},
      {"::", AF_INET6},       {"localhost", 0},     {"", 0},
      {"127.0.0.1:80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    Result<ListenAddress> address = ParseListenAddress(c.listen, 8765);
    if (c.family == 0) {
      ASSERT_FALSE(address.ok());
      EXPECT_EQ(address.status().code(), StatusCode::kInvalidArgument);
      // The refusal message quotes the input, so an empty setting still shows up as ''.
      EXPECT_NE(address.status().message().find(std::string("'") + c.listen + "'"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(address.ok()) << address.status().message();
    EXPECT_EQ(address->get()->sa_family, c.family);
    EXPECT_EQ(address->ipv6(), c.family == AF_INET6);
    EXPECT_EQ(address->name, std::string(c.listen) + " port 8765");
    // The port is stored in network byte order, so it is converted with ntohs before being
    // compared with 8765.
    const uint16_t port = c.family == AF_INET
                              ? reinterpret_cast<const sockaddr_in*>(address->get())->sin_port
                              : reinterpret_cast<const sockaddr_in6*>(address->get())->sin6_port;
    EXPECT_EQ(ntohs(port), 8765);
  }
}

TEST(ListenSocketTest, ListensOnAFreePortAndNamesATakenOne) {
  // Port 0 lets the kernel pick a free port, and BoundPort reads that port back from the socket.
  Result<ListenAddress> any = ParseListenAddress("127.0.0.1", 0);
  ASSERT_TRUE(any.ok());
  Result<UniqueFd> first = ListenOn(*any);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const uint16_t port = BoundPort(first->get());
  ASSERT_NE(port, 0);

  Result<ListenAddress> taken = ParseListenAddress("127.0.0.1", port);
  ASSERT_TRUE(taken.ok());
  // Listening again on the port the first socket still holds must fail, and the message names the
  // address.
  Result<UniqueFd> second = ListenOn(*taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(second.status().message(), "cannot listen on 127.0.0.1 port " + std::to_string(port));
}

}  // namespace
}  // namespace velmorin::server
