#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "base/system_error.h"
#include "base/utf16.h"
#include "base/wide_text.h"
#include "cli/console_platform.h"

namespace velmorin::cli {

void PrepareProcess() {
  // The program's texts, file names included, are UTF-8.
  SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view arg(wide[i]);
    Result<std::string> narrow =
        Utf16ToUtf8({reinterpret_cast<const char16_t*>(arg.data()), arg.size()});
    // An unpaired surrogate cannot be UTF-8; such an argument stays as the
    // C runtime passed it and names nothing that exists.
    args.push_back(narrow.ok() ? *narrow : (i < argc ? std::string(argv[i]) : std::string()));
  }
  LocalFree(wide);
  return args;
}

Status SetEnvironment(const std::string& name, const std::string& value) {
  // The C runtime keeps its own copy of the environment, which getenv
  // reads: set both.
  if (!SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str())) {
    return LastSystemError("SetEnvironmentVariableW");
  }
  if (_wputenv_s(Wide(name).c_str(), Wide(value).c_str()) != 0) return ErrnoError("putenv");
  return Status::Ok();
}

int StandardErrorFd() { return 2; }

bool IsTerminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

int TerminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace velmorin::cli
