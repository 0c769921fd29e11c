/*
 * Turns page addresses into paths and answers them from the embedded file table. PagePathFromUri
 * extracts and decodes the path, FileHandler looks it up, and NoCacheMiddleware overwrites caching
 * headers on whatever the wrapped handler returns.
 */
#include "shell/common/asset_server.h"

#include <algorithm>

namespace velmorin {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after '%'; otherwise the '%' is copied, so "%zz" stays "%zz"
    // while "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

void AssetResponse::SetHeader(std::string_view name, std::string_view value) {
  // Removing first and appending afterwards moves a replaced header to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(name, value);
}

std::string AssetResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return "";
}

AssetHandler FileHandler(EmbeddedFiles files) {
  // The lookup is an exact, case-sensitive linear comparison; the path is not percent-decoded
  // here.
  return [files](const std::string& request_path) {
    std::string_view path = request_path;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    AssetResponse response;
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const EmbeddedFile& f) { return f.path == path; });
    if (it == files.end()) {
      response.status = 404;
      response.mime = "text/plain; charset=utf-8";
      return response;
    }
    response.mime = it->mime;
    response.body = it->data;
    return response;
  };
}

AssetHandler NoCacheMiddleware(AssetHandler next) {
  return [next = std::move(next)](const std::string& path) {
    AssetResponse response = next(path);
    response.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    response.SetHeader("Pragma", "no-cache");
    response.SetHeader("Expires", "0");
    return response;
  };
}

bool PagePathFromUri(std::string_view uri, std::string* path) {
  return PagePathFromUri(kPageOrigin, uri, path);
}

bool PagePathFromUri(std::string_view origin, std::string_view uri, std::string* path) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return false;
  rest = rest.substr(0, rest.find_first_of("?#"));
  *path = PercentDecode(rest);
  return true;
}

}  // namespace velmorin
