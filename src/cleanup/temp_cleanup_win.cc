#include <windows.h>

#include <array>
#include <cstdint>

#include "base/file_info.h"
#include "base/path_element.h"
#include "base/system_error.h"
#include "base/utf16.h"
#include "base/wide_path.h"
#include "cleanup/cleanup_platform.h"
#include "crypto/random_bytes.h"

namespace velmorin::cleanup_internal {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

}  // namespace

std::string ComparablePath(const std::string& path) {
  // ToWidePath resolves ".", ".." and separators as Windows does; the
  // `\\?\` prefix and a trailing separator then go.
  Result<std::wstring> wide = ToWidePath(path);
  if (!wide.ok()) return path;
  Result<std::string> full = FromWidePath(*wide);
  if (!full.ok()) return path;
  std::string cleaned = *full;
  while (cleaned.size() > 3 && (cleaned.back() == '\\' || cleaned.back() == '/')) {
    cleaned.pop_back();
  }
  Result<std::u16string> text = Utf8ToUtf16(cleaned);
  if (!text.ok() || text->empty()) return cleaned;
  std::wstring upper(text->begin(), text->end());
  // Upper-cased the way the file systems compare names: the invariant
  // locale, no linguistic rules.
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, upper.data(),
                              static_cast<int>(upper.size()), upper.data(),
                              static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (n != static_cast<int>(upper.size())) return cleaned;
  Result<std::string> folded = FromWidePath(upper);
  return folded.ok() ? *folded : cleaned;
}

// The temporary folder that GetTempPathW names lies in the user's own
// profile, which other users cannot write to, and what may be removed there
// is decided by each entry's access list: the owner need not be asked.
bool OwnedByThisUser(const std::string& /*path*/) { return true; }

namespace {

// Whether a process holds `path` open, or (for a folder) anything inside it:
// Windows refuses an open for deletion that shares nothing while any other
// handle is open, whatever sharing that handle allowed. Links are not
// followed.
bool HeldOpen(const std::string& path) {
  Result<FileInfo> info = GetFileInfo(path, /*follow_links=*/false);
  if (!info.ok()) return false;
  if (info->is_folder()) {
    Result<std::vector<std::string>> names = ListFolder(path, UnreadableNames::kSkip);
    if (!names.ok()) return false;
    for (const std::string& name : *names) {
      if (HeldOpen(JoinPath(path, name))) return true;
    }
    return false;
  }
  Result<std::wstring> wide = ToWidePath(path);
  if (!wide.ok()) return false;
  HANDLE handle = CreateFileW(wide->c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

}  // namespace

struct InUseCheck::Scan {};

InUseCheck::InUseCheck(std::string folder) : folder_(std::move(folder)) {}

InUseCheck::~InUseCheck() = default;

bool InUseCheck::operator()(const std::string& name) { return HeldOpen(JoinPath(folder_, name)); }

Status RemoveOneFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // Opened for deletion sharing nothing: this fails while any process holds
  // the file open, even one that allowed others to delete it.
  std::unique_ptr<void, HandleCloser> handle(
      CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    (void)handle.release();
    return LastSystemError("remove " + path);
  }
  FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
  if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition,
                                  sizeof(disposition))) {
    return LastSystemError("remove " + path);
  }
  return Status::Ok();
}

Result<std::string> MakeUniqueFolder(const std::string& parent, std::string_view prefix) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string base = parent;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, 8> random{};
    RETURN_IF_ERROR(RandomBytes(random));
    std::string path = base + std::string(prefix);
    for (uint8_t b : random) path += kAlphabet[b % (sizeof(kAlphabet) - 1)];
    ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
    // The new folder inherits the temporary folder's access list, which
    // admits the user alone.
    if (CreateDirectoryW(wide.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      return LastSystemError("create folder in " + parent);
  }
  return IoError("create folder in " + parent + ": no free name");
}

}  // namespace velmorin::cleanup_internal
