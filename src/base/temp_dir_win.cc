#include <windows.h>

#include "base/system_error.h"
#include "base/temp_dir.h"
#include "base/wide_path.h"

namespace velmorin {

Result<std::string> TempDir() {
  // GetTempPathW answers at most MAX_PATH + 1 characters.
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return LastSystemError("GetTempPathW");
  std::wstring_view dir(buffer, length);
  // "C:\" keeps its separator; "C:\Users\x\Temp\" loses it.
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.remove_suffix(1);
  return FromWidePath(dir);
}

}  // namespace velmorin
