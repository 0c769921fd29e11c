/*
 * Carries out the same operations on Windows with the wide-character Win32 API: each path goes
 * through ToWidePath, each file opened for a caller is shared for reading, writing and deletion,
 * and Adopt turns each such handle into a C runtime descriptor owned by a UniqueFd. Failures come
 * from LastSystemError, and SystemErrorAt additionally maps file-not-found and path-not-found to
 * NotFoundError. Some POSIX behaviour is mapped onto Windows terms: mode 0600 becomes an
 * owner-only security descriptor, a replacing rename keeps the target's security and streams, and
 * permission copying does nothing.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <memory>

#include "base/file_ops.h"
#include "base/system_error.h"
#include "base/wide_path.h"

namespace velmorin {

namespace {

// Lets other processes read, write, rename and delete a file while it is open here, as on POSIX
// systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool IsNotFound(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// The last error is read before LastSystemError builds its status; file-not-found and
// path-not-found then turn that status into a NotFoundError with the same message.
Status SystemErrorAt(std::string_view what, const std::string& path) {
  const bool not_found = IsNotFound(GetLastError());
  Status st = LastSystemError(std::string(what) + " " + path);
  return not_found ? NotFoundError(st.message()) : st;
}

// Hands `handle` to a C runtime descriptor, which owns it from then on.
Result<UniqueFd> Adopt(HANDLE handle, int crt_flags) {
  // _O_BINARY keeps the C runtime from translating line endings. On failure no descriptor owns the
  // handle, so it is closed here.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags | _O_BINARY);
  if (fd < 0) {
    Status st = ErrnoError("open");
    CloseHandle(handle);
    return st;
  }
  return UniqueFd(fd);
}

// Deleter for memory that Win32 calls hand to the caller to free with LocalFree, such as the SID
// string and the security descriptor below.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// A security descriptor that lets the user this process runs as, and no one
// else, at the file: "D:P(A;;FA;;;<user's SID>)".
Result<std::unique_ptr<void, LocalFreer>> OwnerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return LastSystemError("OpenProcessToken");
  }
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto user = std::make_unique<unsigned char[]>(size);
  const bool got = GetTokenInformation(token, TokenUser, user.get(), size, &size);
  // The token is closed before the result is checked, so it is closed on both paths.
  CloseHandle(token);
  if (!got) return LastSystemError("GetTokenInformation");
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &sid_text)) {
    return LastSystemError("ConvertSidToStringSidW");
  }
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return LastSystemError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

}  // namespace

Result<UniqueFd> CreateNewFile(const std::string& path, uint32_t mode, bool* name_taken) {
  // name_taken starts false, so it stays false on every failure but an existing name, a failed
  // path conversion included.
  if (name_taken != nullptr) *name_taken = false;
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // bInheritHandle FALSE keeps the handle out of child processes.
  SECURITY_ATTRIBUTES security{.nLength = sizeof(SECURITY_ATTRIBUTES),
                               .lpSecurityDescriptor = nullptr,
                               .bInheritHandle = FALSE};
  // Declared at this scope so the descriptor outlives the CreateFileW call that reads it.
  std::unique_ptr<void, LocalFreer> descriptor;
  // Only mode 0600 gets the owner-only descriptor; any other mode leaves it null, giving the file
  // the default security.
  if (mode == 0600) {
    ASSIGN_OR_RETURN(descriptor, OwnerOnlyDescriptor());
    security.lpSecurityDescriptor = descriptor.get();
  }
  // CREATE_NEW fails on any existing name, a link's included.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, &security,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (name_taken != nullptr)
      *name_taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return LastSystemError("create " + path);
  }
  return Adopt(handle, _O_RDWR);
}

Result<UniqueFd> OpenForUpdate(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemErrorAt("open", path);
  // A read-only file is never written, by administrators neither. Windows
  // refuses the open itself; asked again here so that the rule holds where
  // the file system below does not enforce the attribute.
  BY_HANDLE_FILE_INFORMATION info;
  // If the attributes cannot be read, the open goes ahead.
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(handle);
    // So that LastSystemError reports access denied rather than whatever the last call left.
    SetLastError(ERROR_ACCESS_DENIED);
    return LastSystemError("open " + path);
  }
  return Adopt(handle, _O_RDWR);
}

Result<UniqueFd> OpenNonBlockingForReading(const std::string& path, bool no_follow) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // no_follow opens a reparse point, such as a symbolic link, itself rather than its target.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemErrorAt("open", path);
  return Adopt(handle, _O_RDONLY);
}

Status CreateFolder(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  if (!CreateDirectoryW(wide.c_str(), nullptr)) return LastSystemError("create folder " + path);
  return Status::Ok();
}

Status RemoveFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  if (DeleteFileW(wide.c_str())) return Status::Ok();
  // A link to a folder (a junction too) is removed as a folder, which
  // leaves its target alone.
  const DWORD err = GetLastError();
  // The DeleteFileW error is saved first, since GetFileAttributesW may change the last error.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (RemoveDirectoryW(wide.c_str())) return Status::Ok();
  } else {
    // Restores the DeleteFileW error for SystemErrorAt; when RemoveDirectoryW fails instead, its
    // own error is the one reported.
    SetLastError(err);
  }
  return SystemErrorAt("remove", path);
}

Status RemoveEmptyFolder(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  if (RemoveDirectoryW(wide.c_str())) return Status::Ok();
  return SystemErrorAt("remove", path);
}

Status RenameNoReplace(const std::string& from, const std::string& to, bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  ASSIGN_OR_RETURN(std::wstring wide_from, ToWidePath(from));
  ASSIGN_OR_RETURN(std::wstring wide_to, ToWidePath(to));
  // With no flags, MoveFileExW fails when to exists and does not copy between volumes.
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), 0)) {
    const DWORD err = GetLastError();
    if (name_taken != nullptr) {
      *name_taken = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
    }
    return LastSystemError("rename " + from);
  }
  return Status::Ok();
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::wstring wide_from, ToWidePath(from));
  ASSIGN_OR_RETURN(std::wstring wide_to, ToWidePath(to));
  // ReplaceFileW gives the content of `from` to the file `to` and keeps
  // that file's access list, attributes and alternate streams, which a
  // rename over it would take from `from` instead.
  if (ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr,
                   REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                   nullptr)) {
    return Status::Ok();
  }
  // A not-found error, as when to does not exist yet, falls through to a plain replacing move; any
  // other error is reported as is.
  if (!IsNotFound(GetLastError())) return LastSystemError("replace " + to);
  // Nothing to replace.
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return LastSystemError("rename " + from);
  }
  return Status::Ok();
}

Result<UniqueFd> OpenForWritingOnly(const std::string& path, bool* no_reader) {
  // no_reader is never set true here.
  if (no_reader != nullptr) *no_reader = false;
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemErrorAt("open", path);
  return Adopt(handle, _O_WRONLY);
}

Status MarkAsFromElsewhere(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // The suffix names an alternate data stream of the file rather than a file of its own.
  wide += L":Zone.Identifier";
  // CREATE_ALWAYS replaces any mark already there; others may only read the stream while it is
  // written.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastSystemError("mark " + path);
  static constexpr char kZone[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
  DWORD written = 0;
  // sizeof counts the terminating null, which is not written; a short write counts as a failure.
  const bool ok = WriteFile(handle, kZone, sizeof(kZone) - 1, &written, nullptr) &&
                  written == sizeof(kZone) - 1;
  // The status is taken before CloseHandle so the close cannot change the error it reports.
  Status st = ok ? Status::Ok() : LastSystemError("mark " + path);
  CloseHandle(handle);
  return st;
}

Status TruncateToEmpty(int fd) {
  // Unlike SetEndOfFile, this leaves the file position alone, as
  // ftruncate does.
  FILE_END_OF_FILE_INFO end{};
  // The zero-initialized info sets the end of file at offset 0.
  if (!SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof(end))) {
    return LastSystemError("truncate");
  }
  return Status::Ok();
}

Status SeekToStart(int fd) {
  if (!SetFilePointerEx(HandleOf(fd), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return LastSystemError("seek");
  }
  return Status::Ok();
}

Status SeekTo(int fd, int64_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = offset;
  if (!SetFilePointerEx(HandleOf(fd), position, nullptr, FILE_BEGIN)) {
    return LastSystemError("seek");
  }
  return Status::Ok();
}

Result<UniqueFd> DuplicateFd(int fd) {
  HANDLE copy = nullptr;
  // DUPLICATE_SAME_ACCESS and FALSE give a copy with the same rights that child processes do not
  // inherit; Adopt then gives it a descriptor of its own.
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(fd), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastSystemError("dup");
  }
  return Adopt(copy, _O_RDWR);
}

void CopyPermissions(int /*fd*/, uint32_t /*mode*/) {}

Result<std::string> ResolvePath(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too, and attribute access is all
  // GetFinalPathNameByHandleW needs.
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemErrorAt("resolve", path);
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Windows answers the size it needs. Wine fails with ERROR_MORE_DATA
    // instead, for every buffer once the path is longer than MAX_PATH: then
    // the full path by the Win32 rules (links unresolved) has to do.
    if (n == 0 && GetLastError() == ERROR_MORE_DATA) {
      CloseHandle(handle);
      return FromWidePath(wide);
    }
    if (n == 0) {
      Status st = LastSystemError("resolve " + path);
      CloseHandle(handle);
      return st;
    }
    // A count below the buffer size is the length written, without the null; otherwise it is the
    // size needed, null included. A 300-character path first answers 301 for the MAX_PATH buffer,
    // the buffer grows to 301, and the next call answers 300.
    if (n < final_path.size()) {
      final_path.resize(n);
      break;
    }
    final_path.assign(n, L'\0');
  }
  CloseHandle(handle);
  return FromWidePath(final_path);
}

}  // namespace velmorin
