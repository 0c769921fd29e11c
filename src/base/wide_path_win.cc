/*
 * Converts the program's UTF-8 paths into absolute, long-prefixed wide paths for the Windows file
 * API, and converts such wide paths back to UTF-8. ToWidePath converts the text to UTF-16 and lets
 * GetFullPathNameW resolve it. It then adds the prefix that fits the resolved form. FromWidePath
 * strips that prefix again.
 */
#include <windows.h>

#include "base/system_error.h"
#include "base/utf16.h"
#include "base/wide_path.h"

namespace velmorin {

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
// FromWidePath checks this before kLongPrefix, because every path with this prefix also starts
// with kLongPrefix.
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

// Copies each UTF-16 unit into one wchar_t. The static_assert in ToWidePath holds the two types to
// the same size, so no unit is changed.
std::wstring Widen(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

Result<std::wstring> ToWidePath(std::string_view path) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16");
  if (path.empty()) return InvalidArgumentError("empty path");
  ASSIGN_OR_RETURN(std::u16string utf16, Utf8ToUtf16(path));
  std::wstring wide = Widen(utf16);
  // Win32 rules do not apply to an already prefixed path, so it is not resolved again.
  if (wide.starts_with(kLongPrefix)) return wide;

  // GetFullPathNameW applies the Win32 rules (separators, ".", "..", the
  // current folder and drive); the prefix then turns them off.
  std::wstring full(MAX_PATH, L'\0');
  // When the buffer fits, GetFullPathNameW answers the length without the terminator. When it does
  // not fit, it answers the size needed including the terminator. So needed < size means done.
  // Example: a 300-character result in the 260-character buffer answers 301; the buffer grows to
  // 301 and the second call answers 300.
  for (;;) {
    const DWORD needed =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (needed == 0) return LastSystemError("GetFullPathNameW");
    if (needed < full.size()) {
      full.resize(needed);
      break;
    }
    full.assign(needed, L'\0');
  }
  // A device path, or a resolved path that already carries the long prefix, is returned without a
  // second prefix.
  if (full.starts_with(kDevicePrefix) || full.starts_with(kLongPrefix)) return full;
  // The two leading backslashes give way to the UNC prefix: `\\server\share\x` becomes
  // `\\?\UNC\server\share\x`.
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + full.substr(2);
  return std::wstring(kLongPrefix) + full;
}

Result<std::string> FromWidePath(std::wstring_view path) {
  if (path.starts_with(kLongUncPrefix)) {
    // Restores the two backslashes that ToWidePath replaced: `\\?\UNC\srv\s` gives `\\srv\s`.
    std::wstring unc = L"\\\\" + std::wstring(path.substr(kLongUncPrefix.size()));
    return Utf16ToUtf8({reinterpret_cast<const char16_t*>(unc.data()), unc.size()});
  }
  if (path.starts_with(kLongPrefix)) path.remove_prefix(kLongPrefix.size());
  return Utf16ToUtf8({reinterpret_cast<const char16_t*>(path.data()), path.size()});
}

}  // namespace velmorin
