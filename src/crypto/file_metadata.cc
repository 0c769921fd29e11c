/*
 * Writes a FileMetadata record as compact JSON by hand, with the keys in the fixed order filename,
 * size, is_dir and the name passed through its own escaper. It reads such JSON back with
 * nlohmann's non-throwing parser, where each key is optional and may come in any order.
 */
#include "crypto/file_metadata.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace velmorin {

namespace {

// Walks the name one decoded code point at a time, so an invalid byte is written as U+FFFD and
// never copied raw; an empty name gives "".
void AppendEscapedName(std::string_view name, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!name.empty()) {
    const Utf8Step rune = DecodeUtf8At(name, 0);
    name.remove_prefix(rune.length);
    const char32_t c = rune.code_point;  // U+FFFD for an invalid byte
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          AppendUtf8(out, c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string MarshalFileMetadata(const FileMetadata& metadata) {
  std::string out = "{\"filename\":";
  // Only a hint: escapes in the name or a long size can still grow the string beyond it.
  out.reserve(metadata.Filename.size() + 48);
  AppendEscapedName(metadata.Filename, out);
  out += ",\"size\":";
  out += std::to_string(metadata.Size);
  out += ",\"is_dir\":";
  out += metadata.IsDir ? "true" : "false";
  out += "}";
  return out;
}

std::optional<FileMetadata> ParseFileMetadata(std::string_view json) {
  const nlohmann::json doc =
      nlohmann::json::parse(json, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // also the parser's "discarded" on malformed input

  FileMetadata metadata;
  if (auto it = doc.find("filename"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    metadata.Filename = it->get_ref<const std::string&>();
  }
  if (auto it = doc.find("size"); it != doc.end()) {
    // An unsigned number above INT64_MAX, e.g. 9223372036854775808, is refused rather than wrapped
    // negative.
    if (it->is_number_unsigned()) {
      const uint64_t size = it->get<uint64_t>();
      if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      metadata.Size = static_cast<int64_t>(size);
    } else if (it->is_number_integer()) {
      metadata.Size = it->get<int64_t>();
    } else {
      // Floating-point values such as 1.0, strings and null all fail here.
      return std::nullopt;
    }
  }
  if (auto it = doc.find("is_dir"); it != doc.end()) {
    if (!it->is_boolean()) return std::nullopt;
    metadata.IsDir = it->get<bool>();
  }
  return metadata;
}

}  // namespace velmorin
