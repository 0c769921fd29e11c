#include "engine/safe_file_name.h"

#include <algorithm>

#include "base/utf8.h"

namespace velmorin {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsRemoved(char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                    (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi;
}

std::string_view LastElement(std::string_view name) {
  while (!name.empty() && IsSeparator(name.back())) name.remove_suffix(1);
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string Clean(std::string_view text) { return CleanUtf8(text, IsRemoved); }

// Characters Windows refuses in a name, besides the separators and the
// control characters, which are gone already.
bool IsForbidden(char c) { return std::string_view("<>:\"|?*").find(c) != std::string_view::npos; }

void ReplaceForbidden(std::string& name) {
  for (char& c : name) {
    if (IsForbidden(c)) c = '_';
  }
}

void RemoveTrailingDotsAndSpaces(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsLowerAscii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

// Whether `stem` (a name's part before its first dot, trailing spaces
// removed) names a device on Windows.
bool IsDeviceName(std::string_view stem) {
  for (std::string_view device : {"con", "prn", "aux", "nul"}) {
    if (EqualsLowerAscii(stem, device)) return true;
  }
  for (std::string_view prefix : {"com", "lpt"}) {
    if (stem.size() < 4 || !EqualsLowerAscii(stem.substr(0, 3), prefix)) continue;
    std::string_view digit = stem.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Superscript one, two and three.
    if (digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3") return true;
  }
  return false;
}

// Appends "_" to a device name at the start of `name`.
void DisarmDeviceName(std::string& name) {
  size_t end = std::min(name.find('.'), name.size());
  while (end > 0 && name[end - 1] == ' ') --end;
  if (IsDeviceName(std::string_view(name).substr(0, end))) name.insert(end, "_");
}

// Shortens a valid UTF-8 name to kMaxFileNameBytes, keeping a short extension.
std::string Shorten(const std::string& name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  std::string extension;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    extension = name.substr(dot);
  }
  const size_t budget = kMaxFileNameBytes - extension.size();
  size_t cut = budget;  // the stem is longer than the budget, so name[cut] exists
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + extension;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  std::string cleaned = Clean(LastElement(name));
  ReplaceForbidden(cleaned);
  RemoveTrailingDotsAndSpaces(cleaned);  // "." and ".." too
  if (cleaned.empty()) return kFallbackFileName;
  DisarmDeviceName(cleaned);
  // The cut may end the name in dots or spaces, and what is left without
  // them may be a device name ("con" and 300 spaces and "x"); such a name is
  // short, so the "_" fits.
  std::string shortened = Shorten(cleaned);
  RemoveTrailingDotsAndSpaces(shortened);
  if (shortened.empty()) return kFallbackFileName;
  DisarmDeviceName(shortened);
  return shortened;
}

}  // namespace velmorin
