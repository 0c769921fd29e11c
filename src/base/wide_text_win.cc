/*
 * Wraps Utf8ToUtf16 and Utf16ToUtf8 so that a failed conversion becomes an empty string instead of
 * an error.
 */
#include "base/wide_text.h"

#include "base/utf16.h"

namespace velmorin {

std::wstring Wide(std::string_view utf8) {
  Result<std::u16string> wide = Utf8ToUtf16(utf8);
  return wide.ok() ? std::wstring(wide->begin(), wide->end()) : std::wstring();
}

std::string Narrow(std::wstring_view text) {
  Result<std::string> utf8 =
      Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
  return utf8.ok() ? *utf8 : std::string();
}

std::string Narrow(const wchar_t* text) {
  // A null pointer is checked here, because building a wstring_view from it would read through it.
  return text == nullptr ? std::string() : Narrow(std::wstring_view(text));
}

}  // namespace velmorin
