/*
 * Tests the request-body framing rules and the multipart form check. FramingError returns 0 when
 * the headers give one plain framing, 400 when the Content-Length values conflict or are malformed
 * or sit beside chunked, and 501 for any transfer coding other than a single chunked.
 */
#include "server/http/request_framing.h"

#include <gtest/gtest.h>

namespace velmorin::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(RequestFramingTest, OnlyOnePlainFramingPasses) {
  struct Case {
    const char* name;
    Headers headers;
    int expected;
  };
  const Case cases[] = {
      {"no body", {{"Host", "x"}}, 0},
      {"length", {{"Content-Length", "12"}}, 0},
      {"same length twice", {{"Content-Length", "12"}, {"content-length", "012"}}, 0},
      {"chunked", {{"Transfer-Encoding", " Chunked "}}, 0},
      {"two lengths", {{"Content-Length", "12"}, {"Content-Length", "13"}}, 400},
      {"two lengths in one header", {{"Content-Length", "12, 13"}}, 400},
      {"signed length", {{"Content-Length", "+12"}}, 400},
      {"empty length", {{"Content-Length", ""}}, 400},
      {"length and chunked", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"unknown coding", {{"Transfer-Encoding", "gzip"}}, 501},
      {"coding list", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"two coding headers",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       501},
  };
  for (const Case& c : cases) EXPECT_EQ(FramingError(c.headers), c.expected) << c.name;
}

TEST(RequestFramingTest, MultipartFormNeedsItsTypeAndABoundary) {
  // The media type is compared without regard to case and must match as a whole token. A boundary
  // parameter, quoted or not, is required.
  EXPECT_TRUE(IsMultipartForm("multipart/form-data; boundary=abc"));
  EXPECT_TRUE(IsMultipartForm("Multipart/Form-Data ;charset=x; BOUNDARY=\"abc\""));
  EXPECT_FALSE(IsMultipartForm("multipart/form-data"));
  EXPECT_FALSE(IsMultipartForm("application/x-www-form-urlencoded"));
  EXPECT_FALSE(IsMultipartForm("multipart/form-datax; boundary=abc"));
  EXPECT_FALSE(IsMultipartForm(""));
}

}  // namespace
}  // namespace velmorin::server
