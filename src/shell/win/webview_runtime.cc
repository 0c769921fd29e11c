/*
 * Loads WebView2Loader.dll from the program's own folder and wraps its two exported functions in a
 * WebViewRuntime: one answers the installed runtime's version as UTF-8, the other starts creating
 * an environment whose completion goes to a caller's handler. RuntimeVersionAtLeast compares
 * four-part dotted versions number by number, so callers can check the reported version against a
 * minimum.
 */
#include "shell/win/webview_runtime.h"

#include <memory>
#include <vector>

#include "base/utf16.h"

namespace velmorin {
namespace {

using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
using AvailableVersionFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

// The folder of the running executable, with a trailing backslash.
Result<std::wstring> ExecutableFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // When the path does not fit, GetModuleFileNameW fills the buffer and answers its size, so n
    // equal to the size means truncation and the buffer doubles: 260, 520 and so on.
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return InternalError("cannot find the program's own path");
    if (n < buffer.size()) {
      std::wstring path(buffer.data(), n);
      // The trailing separator stays, e.g. C:\app\v.exe gives C:\app\; with no separator npos + 1
      // is 0 and the result is empty.
      return path.substr(0, path.find_last_of(L"\\/") + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ToUtf8(const wchar_t* text) {
  Result<std::string> utf8 = Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
  // Text that does not convert becomes "".
  return utf8.ok() ? *utf8 : std::string();
}

// The four numbers of a version text, or false.
bool ParseVersion(std::string_view text, unsigned long long (&parts)[4]) {
  // Anything after the first space is ignored, e.g. "120.0.2210.91 beta" is read as
  // "120.0.2210.91".
  text = text.substr(0, text.find(' '));
  for (int i = 0; i < 4; ++i) {
    // The fourth part runs to the end of the text, so "1.2.3.4.5" fails on the '.' that is not a
    // digit.
    const size_t end = i < 3 ? text.find('.') : text.size();
    // Each part needs 1 to 9 digits, which keeps its value below 10^9; an empty part, as in
    // "1..2.3", fails.
    if (end == std::string_view::npos || end == 0 || end > 9) return false;
    unsigned long long value = 0;
    for (char c : text.substr(0, end)) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    parts[i] = value;
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return text.empty();
}

}  // namespace

bool RuntimeVersionAtLeast(std::string_view version, std::string_view minimum) {
  unsigned long long have[4];
  unsigned long long need[4];
  // If either text does not parse the answer is false, so an unreadable version never counts as
  // new enough.
  if (!ParseVersion(version, have) || !ParseVersion(minimum, need)) return false;
  for (int i = 0; i < 4; ++i) {
    if (have[i] != need[i]) return have[i] > need[i];
  }
  return true;
}

Result<WebViewRuntime> LoadWebViewRuntime() {
  Result<std::wstring> folder = ExecutableFolder();
  if (!folder.ok()) return folder.status();
  const std::wstring path = *folder + L"WebView2Loader.dll";
  // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the loader's own dependencies be
  // searched for in its folder.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return NotFoundError("WebView2Loader.dll is missing beside the program");
  // The loader stays loaded for the life of the process: the environment it
  // creates keeps using it.
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version = reinterpret_cast<AvailableVersionFn>(reinterpret_cast<void*>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (create == nullptr || version == nullptr) {
    return InternalError("WebView2Loader.dll lacks the functions this program needs");
  }
  WebViewRuntime runtime;
  runtime.available_version = [version]() -> Result<std::string> {
    LPWSTR text = nullptr;
    // A null browser folder asks about the installed runtime.
    HRESULT hr = version(nullptr, &text);
    // The returned text is freed with CoTaskMemFree whether or not the call succeeded.
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(text, &CoTaskMemFree);
    if (FAILED(hr) || text == nullptr) return NotFoundError("no WebView2 runtime is installed");
    return ToUtf8(text);
  };
  runtime.create_environment =
      [create](const std::wstring& user_data_dir,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        // An empty user data folder is passed as null, leaving the folder to WebView2's default;
        // no environment options are given.
        return create(nullptr, user_data_dir.empty() ? nullptr : user_data_dir.c_str(), nullptr,
                      done);
      };
  return runtime;
}

}  // namespace velmorin
