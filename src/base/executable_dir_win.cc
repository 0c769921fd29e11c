/*
 * Asks Windows for the executable's path, doubling the buffer until the path fits. It then cuts
 * the path at the last separator and converts it to UTF-8.
 */
#include <windows.h>

#include <string>

#include "base/executable_dir.h"
#include "base/wide_path.h"

namespace velmorin {

std::optional<std::string> ExecutableDir() {
  // The module path may exceed MAX_PATH (a `\\?\` start): grow until it fits.
  std::wstring exe(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut short. Growth stops at 32768
    // characters.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    if (exe.size() >= 32768) return std::nullopt;
    exe.resize(exe.size() * 2);
  }
  size_t slash = exe.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::nullopt;
  exe.resize(slash);
  Result<std::string> dir = FromWidePath(exe);
  if (!dir.ok()) return std::nullopt;
  return *dir;
}

}  // namespace velmorin
