// Strict conversion between UTF-8 and UTF-16, for the places where text
// leaves or enters a UTF-16 interface (Windows' wide-character API). Inside
// the program every text is UTF-8.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace velmorin {

// `text` in UTF-16. Fails with kInvalidArgument when `text` is not valid
// UTF-8 (see DecodeUtf8At); nothing is replaced on the way.
Result<std::u16string> Utf8ToUtf16(std::string_view text);

// `text` in UTF-8. Fails with kInvalidArgument on an unpaired surrogate.
Result<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace velmorin
