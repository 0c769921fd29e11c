/*
 * Checks the two address helpers. MailtoAddress percent-encodes the subject and body byte by byte
 * and leaves only letters, digits and -_.~ as they are. IsOpenableAddress accepts http, https and
 * mailto schemes in any letter case, and only when the scheme starts the text.
 */
#include "engine/external_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorin {
namespace {

TEST(ExternalAddressTest, MailtoEncodesEveryByteButUnreservedOnes) {
  struct Case {
    std::string subject, body, want;
  };
  // Each case pins one rule: a space becomes %20, not +. Non-ASCII text is encoded as its UTF-8
  // bytes, and CR LF become %0D%0A. Empty parts still give both keys, and NUL, 0xFF and 0x7F are
  // escaped too.
  const Case cases[] = {
      {"a b+c", "x&y", "mailto:?subject=a%20b%2Bc&body=x%26y"},
      {"Grüße", "ü", "mailto:?subject=Gr%C3%BC%C3%9Fe&body=%C3%BC"},
      {"Line", "one\r\ntwo", "mailto:?subject=Line&body=one%0D%0Atwo"},
      {"", "", "mailto:?subject=&body="},
      {"-_.~AZaz09", "?=&#%/:", "mailto:?subject=-_.~AZaz09&body=%3F%3D%26%23%25%2F%3A"},
      {std::string("\0\xff", 2), "\x7f", "mailto:?subject=%00%FF&body=%7F"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the expected address, so a failing case in the table can be told
    // apart.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MailtoAddress(c.subject, c.body), c.want);
  }
}

TEST(ExternalAddressTest, OnlyWebAndMailSchemesAreOpenable) {
  for (const char* ok : {"https://example.org/download", "http://x", "HTTPS://X", "HtTp://x",
                         "mailto:a@b.example", "MAILTO:?subject=x"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsOpenableAddress(ok));
  }
  // The rejected inputs cover other schemes, bare paths and hosts, a scheme that only begins like
  // http, a scheme with no colon and a leading space. So the scheme must match whole and at the
  // very start.
  for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://x",
                          "smb://host/share", "/usr/bin/xterm", "example.org", "httpx://x", "https",
                          " https://x", "data:text/html,<b>", "vscode://open"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsOpenableAddress(bad));
  }
}

}  // namespace
}  // namespace velmorin
