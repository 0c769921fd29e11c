/*
 * Produces Signature Version 4 Authorization values. CanonicalRequest joins the method, encoded
 * path, sorted encoded query and lowercased, trimmed headers into one string. StringToSign hashes
 * it under the day's scope, and Authorization signs that with a key chained through HMACs of day,
 * region and service. The free helpers supply percent-encoding, hex SHA-256 digests and the
 * timestamp.
 */
#include "server/store/s3_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace velmorin::server {
namespace {

std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // Each byte becomes two lowercase digits, high nibble first: 0x3a gives "3a".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Returns the raw digest, 32 bytes for SHA-256, because each step of the key chain uses it
  // directly as the next key.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Leading and trailing blanks removed, inner runs of blanks folded to one.
std::string TrimValue(const std::string& value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    // Only spaces and tabs count as blanks; a run sets the flag, and one space goes out before the
    // next other character once out is nonempty, so "  a  b  " gives "a b".
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string S3UriEncode(const std::string& text, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters stay; every other byte, space and non-ASCII bytes included, becomes
    // %XX in uppercase hex, e.g. space as %20, and '/' as %2F unless kept.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string HexSha256(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string HexSha256(const std::string& text) {
  return HexSha256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string AmzDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters plus the terminator fit in 20 bytes.
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

S3Signer::S3Signer(S3Credentials credentials) : credentials_(std::move(credentials)) {}

std::string S3Signer::CanonicalRequest(const S3SigningInput& input, std::string* signed_headers) {
  std::string query;
  // Keys are sorted after encoding, and a '/' in a value becomes %2F; an empty value still yields
  // "uploads=".
  std::map<std::string, std::string> encoded;
  for (const auto& [key, value] : input.query) {
    encoded[S3UriEncode(key, false)] = S3UriEncode(value, false);
  }
  for (const auto& [key, value] : encoded) {
    if (!query.empty()) query += '&';
    query += key + "=" + value;
  }
  std::map<std::string, std::string> headers;
  // Lowercasing merges names that differ only in case; the later one in the map's order wins.
  for (const auto& [name, value] : input.headers) headers[Lower(name)] = TrimValue(value);
  std::string canonical_headers;
  signed_headers->clear();
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers->empty()) *signed_headers += ';';
    *signed_headers += name;
  }
  // canonical_headers ends with its own newline, so an empty line separates it from the signed
  // header list.
  return input.method + "\n" + S3UriEncode(input.path, true) + "\n" + query + "\n" +
         canonical_headers + "\n" + *signed_headers + "\n" + input.payload_sha256;
}

std::string S3Signer::Scope(const std::string& amz_date) const {
  // The first eight characters of amz_date are the day: "20130524T000000Z" gives
  // "20130524/<region>/s3/aws4_request".
  return amz_date.substr(0, 8) + "/" + credentials_.region + "/s3/aws4_request";
}

std::string S3Signer::StringToSign(const S3SigningInput& input,
                                   const std::string& canonical) const {
  return "AWS4-HMAC-SHA256\n" + input.amz_date + "\n" + Scope(input.amz_date) + "\n" +
         HexSha256(canonical);
}

std::string S3Signer::Authorization(const S3SigningInput& input) const {
  std::string signed_headers;
  const std::string canonical = CanonicalRequest(input, &signed_headers);
  // Each HMAC's raw result keys the next, starting from "AWS4" plus the secret; only the final
  // signature is hex-encoded.
  std::string key = Hmac("AWS4" + credentials_.secret_key, input.amz_date.substr(0, 8));
  key = Hmac(key, credentials_.region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  const std::string signature = Hmac(key, StringToSign(input, canonical));
  return "AWS4-HMAC-SHA256 Credential=" + credentials_.access_key + "/" + Scope(input.amz_date) +
         ", SignedHeaders=" + signed_headers +
         ", Signature=" + Hex(reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
}

}  // namespace velmorin::server
