/*
 * Fills FileInfo on Windows by opening a handle with attribute access only, then reading
 * BY_HANDLE_FILE_INFORMATION and the reparse tag. Folders are listed with FindFirstFileExW.
 * Windows has no mode bits, so InfoOfHandle derives them from the entry's type and read-only flag.
 * Paths go in through ToWidePath and names come back through FromWidePath. A name with no UTF-8
 * form fails the listing or is skipped, as the caller asks.
 */
#include <io.h>
#include <windows.h>

#include <memory>

#include "base/file_info.h"
#include "base/system_error.h"
#include "base/wide_path.h"

namespace velmorin {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// FILETIME counts 100-ns ticks. Five ticks before 1970 gives ticks -5 and -((5 + 9999999) /
// 10000000) = -1, so the answer is -1 rather than 0.
int64_t UnixSeconds(FILETIME ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      kUnixEpochAsFileTime;
  // Rounds towards the earlier second, like st_mtime, also before 1970.
  return ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
}

// Malformed names and unreachable network paths also count as missing, so callers see kNotFound
// for them.
bool IsNotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH;
}

// A symbolic link or a junction: a reparse point that names another entry.
// Other reparse points (cloud placeholders, deduplicated files) are the
// entries themselves.
bool IsLinkTag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

Result<FileInfo> InfoOfHandle(HANDLE handle, const std::string& what) {
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!GetFileInformationByHandle(handle, &by_handle)) {
    return LastSystemError("cannot examine " + what);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // A failed tag query counts as no reparse tag, and the entry is then classed by its other
  // attributes.
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))) {
    tag.ReparseTag = 0;
  }
  FileInfo info;
  const DWORD attrs = by_handle.dwFileAttributes;
  // Tested before the folder bit because a junction carries the folder attribute as well.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(tag.ReparseTag)) {
    info.type = FileType::kLink;
    info.mode = 0120777;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::kFolder;
    info.mode = 040755;
  } else if (GetFileType(handle) == FILE_TYPE_DISK) {
    info.type = FileType::kRegular;
    info.mode = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0100444 : 0100644;
  } else {
    info.type = FileType::kOther;
  }
  info.size = static_cast<int64_t>((static_cast<uint64_t>(by_handle.nFileSizeHigh) << 32) |
                                   by_handle.nFileSizeLow);
  info.mtime = UnixSeconds(by_handle.ftLastWriteTime);
  info.device = by_handle.dwVolumeSerialNumber;
  info.file_id = (static_cast<uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  return info;
}

}  // namespace

Result<FileInfo> GetFileInfo(const std::string& path, bool follow_links) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // Reading attributes is never refused for sharing reasons, so a file that
  // another program holds open exclusively can still be examined.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened at all. FILE_FLAG_OPEN_REPARSE_POINT opens
  // a link itself instead of its target.
  UniqueHandle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    (void)handle.release();
    if (IsNotFound(GetLastError())) {
      Status st = LastSystemError("cannot examine " + path);
      // Keeps the system's text but gives the error the kNotFound code.
      return NotFoundError(std::string(st.message()));
    }
    return LastSystemError("cannot examine " + path);
  }
  ASSIGN_OR_RETURN(FileInfo info, InfoOfHandle(handle.get(), path));
  // Opened without following, a reparse point that is no link answers for
  // itself: examine it the ordinary way.
  if (!follow_links && info.type != FileType::kLink) {
    DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return GetFileInfo(path, true);
    }
  }
  return info;
}

Result<FileInfo> GetFileInfo(int fd) {
  // _get_osfhandle maps a C runtime descriptor to its Windows handle and answers
  // INVALID_HANDLE_VALUE for a bad descriptor.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return IoError("cannot examine open file: bad descriptor");
  return InfoOfHandle(handle, "open file");
}

Result<std::vector<std::string>> ListFolder(const std::string& path, UnreadableNames unreadable) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // Appends a backslash and a star so the search matches every entry in the folder.
  if (wide.back() != L'\\') wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // not even "." (a drive's root)
    return LastSystemError("cannot list " + path);
  }
  Status failed;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    Result<std::string> narrow = FromWidePath(name);
    // Under kSkip a bad name is left out and the loop goes on; under kFail it ends the listing
    // with an error.
    if (!narrow.ok() && unreadable == UnreadableNames::kSkip) continue;
    if (!narrow.ok()) {
      failed = IoError("cannot list " + path + ": a name is no valid UTF-16");
      break;
    }
    names.push_back(std::move(narrow).value());
  } while (FindNextFileW(find, &data));
  // When the loop ends on its own, FindNextFileW's last error tells a normal end
  // (ERROR_NO_MORE_FILES) from a failure.
  if (failed.ok() && GetLastError() != ERROR_NO_MORE_FILES) {
    failed = LastSystemError("cannot list " + path);
  }
  // The search handle is closed before either result returns.
  FindClose(find);
  if (!failed.ok()) return failed;
  return names;
}

}  // namespace velmorin
