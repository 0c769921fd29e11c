// S3Signer: signs S3 requests with Signature Version 4 (HMAC-SHA256 over a
// canonical form of the request, with a key derived per day, region and
// service). Requests use path-style addresses (/<bucket>/<key>).
// Thread-safety: immutable after construction; Sign may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace velmorin::server {

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
};

// What the signature covers. Header names are matched case-insensitively;
// `host` must be among the headers. `payload_sha256` is the hex SHA-256 of
// the body, or "UNSIGNED-PAYLOAD".
struct S3SigningInput {
  std::string method;
  std::string path;  // not yet percent-encoded, e.g. "/bucket/transfers/ab12"
  std::map<std::string, std::string> query;  // not yet percent-encoded
  std::map<std::string, std::string> headers;
  std::string payload_sha256;
  std::string amz_date;  // "20130524T000000Z"
};

class S3Signer {
 public:
  explicit S3Signer(S3Credentials credentials);

  // The value of the Authorization header for `input`.
  std::string Authorization(const S3SigningInput& input) const;

  // The parts, exposed for tests.
  static std::string CanonicalRequest(const S3SigningInput& input, std::string* signed_headers);
  std::string StringToSign(const S3SigningInput& input, const std::string& canonical) const;

 private:
  std::string Scope(const std::string& amz_date) const;

  const S3Credentials credentials_;
};

// RFC 3986 percent-encoding as S3 expects it; '/' is kept when `keep_slash`.
std::string S3UriEncode(const std::string& text, bool keep_slash);
std::string HexSha256(std::span<const uint8_t> data);
std::string HexSha256(const std::string& text);
// "YYYYMMDDTHHMMSSZ" for `unix_seconds`.
std::string AmzDate(int64_t unix_seconds);

}  // namespace velmorin::server
