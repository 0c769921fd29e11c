// Text at the Windows seam: the program's UTF-8 texts for the wide-character
// API (window titles, dialog texts, command lines) and back. Unlike
// Utf8ToUtf16, these never fail: text that cannot be converted becomes
// empty, which the callers show or pass on as nothing. Windows only; for
// paths, see wide_path.h.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmorin {

// `utf8` as UTF-16; empty when it is not valid UTF-8.
std::wstring Wide(std::string_view utf8);

// `text` as UTF-8; empty for a null pointer and for an unpaired surrogate.
std::string Narrow(const wchar_t* text);
std::string Narrow(std::wstring_view text);

}  // namespace velmorin
