// The program's start and exit around WinShell with the real WebView2
// loader, for the test of the runtime prompt (runtime_prompt_test.sh): it
// makes a web-view profile folder in the temporary folder, runs the shell,
// removes the folder afterwards, reports a failed run as one "Error: " line
// on stderr and exits with status 0, as the program does. It prints the
// folder's path first, so that the test can look for it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/temp_dir.h"
#include "base/utf16.h"
#include "shell/win/win_shell.h"

int main() {
  using namespace velmorin;
  std::string profile;
  if (Result<std::string> temp = TempDir(); temp.ok()) {
    std::string path = *temp + "\\velmorin_wv2_probe" + std::to_string(GetCurrentProcessId());
    Result<std::u16string> wide = Utf8ToUtf16(path);
    if (wide.ok() && CreateDirectoryW(reinterpret_cast<const wchar_t*>(wide->c_str()), nullptr)) {
      profile = path;
    }
  }
  std::printf("profile: %s\n", profile.c_str());
  std::fflush(stdout);

  WinShellConfig config;
  config.profile_dir = profile;
  WinShell shell(std::move(config));
  Status status = shell.Run();

  if (!profile.empty()) {
    Result<std::u16string> wide = Utf8ToUtf16(profile);
    if (wide.ok()) RemoveDirectoryW(reinterpret_cast<const wchar_t*>(wide->c_str()));
  }
  if (!status.ok()) std::fprintf(stderr, "Error: %s\n", status.message().c_str());
  return 0;
}
