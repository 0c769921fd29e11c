#include "shell/win/runtime_prompt.h"

// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <softpub.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/temp_dir.h"
#include "base/utf16.h"
#include "base/wide_text.h"
#include "shell/win/hresult_text.h"

namespace velmorin {
namespace {

// A file removed when it goes out of scope.
struct RemoveOnExit {
  std::wstring path;
  ~RemoveOnExit() {
    if (!path.empty()) DeleteFileW(path.c_str());
  }
};

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The signature of the file open as `handle` (at `file`) verifies (chain to
// a trusted root, not revoked as far as the system knows) and its signer is
// Microsoft Corporation.
Status CheckMicrosoftSignature(const std::wstring& file, HANDLE handle) {
  WINTRUST_FILE_INFO file_info = {};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();
  file_info.hFile = handle;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG trust = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::string signer;
  if (trust == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
    wchar_t name[256] = {};
    if (cert != nullptr &&
        CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256) > 1) {
      Result<std::string> utf8 = Utf16ToUtf8(reinterpret_cast<const char16_t*>(name));
      if (utf8.ok()) signer = *utf8;
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (trust != ERROR_SUCCESS) {
    return InternalError(HresultText("the installer's signature does not verify", trust));
  }
  if (signer != "Microsoft Corporation") {
    return InternalError("the installer is not signed by Microsoft (" + signer + ")");
  }
  return Status::Ok();
}

Status DownloadAndInstall() {
  Result<std::string> temp = TempDir();
  if (!temp.ok()) return temp.status();
  wchar_t name[MAX_PATH] = {};
  std::wstring folder = Wide(*temp);
  if (folder.empty() || GetTempFileNameW(folder.c_str(), L"vwv", 0, name) == 0) {
    return IoError("cannot make a file for the installer in the temporary folder");
  }
  // GetTempFileName made the file; the bootstrapper runs only as an .exe.
  RemoveOnExit placeholder{name};
  RemoveOnExit installer{std::wstring(name) + L".exe"};
  HRESULT hr =
      URLDownloadToFileW(nullptr, kWebViewBootstrapperUrl, installer.path.c_str(), 0, nullptr);
  if (FAILED(hr)) return UnavailableError(HresultText("the download failed", hr));
  // Held open, sharing only reading, from before the check until the
  // process has started: what starts is what was checked, since nobody can
  // write, replace or remove the file meanwhile.
  UniqueHandle held(CreateFileW(installer.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (held.get() == INVALID_HANDLE_VALUE) {
    (void)held.release();
    return IoError(HresultText("the downloaded installer cannot be opened",
                               HRESULT_FROM_WIN32(GetLastError())));
  }
  if (Status signature = CheckMicrosoftSignature(installer.path, held.get()); !signature.ok()) {
    return signature;
  }

  std::wstring command = L"\"" + installer.path + L"\" /silent /install";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(installer.path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return InternalError(
        HresultText("the installer did not start", HRESULT_FROM_WIN32(GetLastError())));
  }
  UniqueHandle thread(process.hThread);
  UniqueHandle handle(process.hProcess);
  held.reset();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  if (code != 0)
    return InternalError(HresultText("the installer failed", static_cast<HRESULT>(code)));
  return Status::Ok();
}

// Runs DownloadAndInstall on a thread of its own (with its COM apartment,
// which the download needs) while this thread shows that it is under way,
// in a task dialog with a moving bar; it closes when the work is done. Where
// the task dialog is missing (common controls before version 6) the work is
// only waited for.
Status InstallShowingProgress(const std::wstring& title) {
  std::atomic<bool> done{false};
  Status result;
  std::thread worker([&] {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    try {
      result = DownloadAndInstall();
    } catch (...) {
      result = InternalError("the installation failed unexpectedly");
    }
    if (SUCCEEDED(com)) CoUninitialize();
    done = true;
  });

  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  auto task_dialog = controls == nullptr ? nullptr
                                         : reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(
                                               GetProcAddress(controls, "TaskDialogIndirect")));
  if (task_dialog != nullptr) {
    TASKDIALOGCONFIG config = {};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_SHOW_MARQUEE_PROGRESS_BAR | TDF_CALLBACK_TIMER;
    config.pszWindowTitle = title.c_str();
    config.pszMainInstruction = kRuntimeInstallingText;
    config.dwCommonButtons = TDCBF_OK_BUTTON;  // pressed by the timer when done
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&done);
    config.pfCallback = [](HWND dialog, UINT note, WPARAM, LPARAM, LONG_PTR data) -> HRESULT {
      auto* finished = reinterpret_cast<std::atomic<bool>*>(data);
      if (note == TDN_CREATED) SendMessageW(dialog, TDM_SET_PROGRESS_BAR_MARQUEE, TRUE, 0);
      if (note == TDN_TIMER && finished->load()) SendMessageW(dialog, TDM_CLICK_BUTTON, IDOK, 0);
      // Closing it early stops nothing: the installer runs on.
      if (note == TDN_BUTTON_CLICKED && !finished->load()) return S_FALSE;
      return S_OK;
    };
    task_dialog(&config, nullptr, nullptr, nullptr);
  }
  worker.join();
  if (controls != nullptr) FreeLibrary(controls);
  return result;
}

}  // namespace

RuntimeInstaller SystemRuntimeInstaller(std::wstring window_title) {
  RuntimeInstaller installer;
  installer.ask = [window_title] {
    return MessageBoxW(nullptr, kRuntimeMissingText, window_title.c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES;
  };
  installer.install = [window_title] { return InstallShowingProgress(window_title); };
  installer.report_failure = [window_title](const std::string& reason) {
    std::wstring text = Wide(kRuntimeFailedText + reason);
    MessageBoxW(nullptr, text.c_str(), window_title.c_str(), MB_OK | MB_ICONERROR);
  };
  return installer;
}

}  // namespace velmorin
