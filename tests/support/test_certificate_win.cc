// No OpenSSL in the Windows build: no certificate, and no HTTPS test server.
#include "tests/support/loopback_http.h"

namespace velmorin {

const TestCertificate& TestCertificate::Shared() {
  static const TestCertificate* shared = new TestCertificate();
  return *shared;
}

TestCertificate::~TestCertificate() = default;

}  // namespace velmorin
