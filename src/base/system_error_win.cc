/*
 * Formats the thread's last Win32 error as "<what>: <text>" with code kIoError, taking the text
 * from the system in UTF-16.
 */
#include <windows.h>

#include <string>

#include "base/system_error.h"
#include "base/utf16.h"

namespace velmorin {

Status LastSystemError(std::string_view what) {
  // Read first, before any other call can replace the thread's error.
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string_view wide;
  // When FormatMessageW fails, the view stays empty and the numeric fallback below is used.
  if (length > 0) wide = {reinterpret_cast<const char16_t*>(text), length};
  // Trailing line breaks, spaces and periods come off, so the text ends cleanly after the ": ".
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' ' ||
                           wide.back() == u'.')) {
    wide.remove_suffix(1);
  }
  Result<std::string> narrow = Utf16ToUtf8(wide);
  // Freed only after the conversion, because `wide` points into this buffer.
  if (text != nullptr) LocalFree(text);
  std::string message = std::string(what) + ": ";
  if (narrow.ok() && !narrow->empty()) {
    message += *narrow;
  } else {
    // Used when there is no text or it is not valid UTF-16, for example "GetTempPathW: error 5".
    message += "error " + std::to_string(code);
  }
  return IoError(std::move(message));
}

}  // namespace velmorin
