#include "shell/win/runtime_prompt.h"

// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <string>

#include "base/temp_dir.h"
#include "base/utf16.h"

namespace velmorin {
namespace {

std::wstring Wide(const std::string& utf8) {
  Result<std::u16string> wide = Utf8ToUtf16(utf8);
  return wide.ok() ? std::wstring(wide->begin(), wide->end()) : std::wstring();
}

std::string HresultText(const char* what, HRESULT hr) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s (0x%08lX)", what, static_cast<unsigned long>(hr));
  return buffer;
}

// A file removed when it goes out of scope.
struct RemoveOnExit {
  std::wstring path;
  ~RemoveOnExit() {
    if (!path.empty()) DeleteFileW(path.c_str());
  }
};

// The signature of `file` verifies (chain to a trusted root, not revoked
// as far as the system knows) and its signer is Microsoft Corporation.
Status CheckMicrosoftSignature(const std::wstring& file) {
  WINTRUST_FILE_INFO file_info = {};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();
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
  if (Status signature = CheckMicrosoftSignature(installer.path); !signature.ok()) {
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
  std::unique_ptr<void, decltype(&CloseHandle)> thread(process.hThread, &CloseHandle);
  std::unique_ptr<void, decltype(&CloseHandle)> handle(process.hProcess, &CloseHandle);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  if (code != 0)
    return InternalError(HresultText("the installer failed", static_cast<HRESULT>(code)));
  return Status::Ok();
}

}  // namespace

RuntimeInstaller SystemRuntimeInstaller(std::wstring window_title) {
  RuntimeInstaller installer;
  installer.ask = [window_title] {
    return MessageBoxW(nullptr, kRuntimeMissingText, window_title.c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES;
  };
  installer.install = [] { return DownloadAndInstall(); };
  installer.report_failure = [window_title](const std::string& reason) {
    std::wstring text = Wide(kRuntimeFailedText + reason);
    MessageBoxW(nullptr, text.c_str(), window_title.c_str(), MB_OK | MB_ICONERROR);
  };
  return installer;
}

}  // namespace velmorin
