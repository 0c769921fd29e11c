#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/loopback_http.h"

namespace velmorin {

namespace {

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("loopback_http: " + what);
}

}  // namespace

const TestCertificate& TestCertificate::Shared() {
  static const TestCertificate* shared = [] {
    auto* c = new TestCertificate();
    c->key_ = EVP_EC_gen("P-256");
    if (c->key_ == nullptr) Die("EVP_EC_gen");
    c->cert_ = X509_new();
    X509* x = c->cert_;
    // The value 2 is the zero-based encoding of X.509 v3, which the extensions added below
    // require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The start is an hour back so that small clock differences don't make the certificate not yet
    // valid. It stays valid for a week.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, c->key_);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate is self-signed and ca.pem can act as its own trust
    // anchor.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The subject alternative name covers both the IP and the host name, and CA:TRUE lets the
    // certificate be used as a CA.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) Die("X509V3_EXT_conf_nid");
      X509_add_ext(x, ext, -1);
      // X509_add_ext keeps its own copy, so the local extension is freed on each pass.
      X509_EXTENSION_free(ext);
    }
    // Signing must come last because the signature covers every field and extension set above.
    if (X509_sign(x, c->key_, EVP_sha256()) == 0) Die("X509_sign");

    std::string templ = (std::filesystem::temp_directory_path() / "velmorin_ca_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so afterwards templ holds the name of the directory it
    // created.
    if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
    c->dir_ = templ;
    c->ca_file_ = c->dir_ + "/ca.pem";
    FILE* f = std::fopen(c->ca_file_.c_str(), "w");
    if (f == nullptr) Die("fopen");
    bool written = PEM_write_X509(f, x) == 1;
    std::fclose(f);
    if (!written) Die("PEM_write_X509");
    // Removed when the process ends normally.
    static struct Remover {
      std::string dir;
      // Runs at static destruction. The error_code overload keeps a failed removal from throwing
      // out of a destructor.
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } remover{c->dir_};
    return c;
  }();
  return *shared;
}

TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace velmorin
