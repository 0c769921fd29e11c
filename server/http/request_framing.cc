/*
 * Gathers every Content-Length value and Transfer-Encoding header, compares the lengths by their
 * digits with leading zeros dropped, then decides from the mix of the two. IsMultipartForm checks
 * the media type and looks for a boundary parameter in the lowercased parameters.
 */
#include "server/http/request_framing.h"

#include <algorithm>
#include <cctype>

namespace velmorin::server {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `text` without leading zeros ("0" stays).
std::string_view Canonical(std::string_view text) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text;
}

}  // namespace

int FramingError(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers) {
    if (SameIgnoringCase(name, "Content-Length")) {
      // "5, 7" in one header counts as two values.
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        // An empty piece, as from "5," or an empty header, fails the digit check below.
        lengths.push_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (SameIgnoringCase(name, "Transfer-Encoding")) {
      codings.push_back(Trim(value));
    }
  }
  for (std::string_view length : lengths) {
    // Each value must equal the first after Canonical: "007" and "7" pass, "7" and "8" give 400.
    if (!AllDigits(length) || Canonical(length) != Canonical(lengths.front())) return 400;
  }
  if (codings.empty()) return 0;
  // Both framings at once is 400, even when the coding is chunked.
  if (!lengths.empty()) return 400;
  // Two Transfer-Encoding headers, or one such as "gzip, chunked", give 501.
  if (codings.size() != 1 || !SameIgnoringCase(codings.front(), "chunked")) return 501;
  return 0;
}

bool IsMultipartForm(std::string_view content_type) {
  size_t semicolon = content_type.find(';');
  if (!SameIgnoringCase(Trim(content_type.substr(0, semicolon)), "multipart/form-data")) {
    return false;
  }
  // The media type alone, without parameters, carries no boundary.
  if (semicolon == std::string_view::npos) return false;
  std::string lower(content_type.substr(semicolon));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Searched anywhere in the lowercased parameters: "; Boundary=x" passes.
  return lower.find("boundary=") != std::string::npos;
}

}  // namespace velmorin::server
