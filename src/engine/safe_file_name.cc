#include "engine/safe_file_name.h"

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
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return kFallbackFileName;
  return Shorten(cleaned);
}

}  // namespace velmorin
