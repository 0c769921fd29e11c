#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "base/file_stream.h"
#include "base/system_error.h"
#include "base/wide_path.h"

namespace velmorin {

namespace {

// ReadFile and WriteFile move at most a DWORD's worth per call.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Opens `path` with CreateFileW and hands the handle to a C runtime
// descriptor, which owns it from then on.
Result<UniqueFd> OpenWide(const std::string& path, DWORD access, DWORD disposition, int crt_flags) {
  ASSIGN_OR_RETURN(std::wstring wide, ToWidePath(path));
  // CREATE_NEW fails on any existing name, a link's included.
  HANDLE handle =
      CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastSystemError("open");
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags | _O_BINARY);
  if (fd < 0) {
    Status st = ErrnoError("open");
    CloseHandle(handle);
    return st;
  }
  return UniqueFd(fd);
}

}  // namespace

Status UniqueFd::reset() {
  if (fd_ < 0) return Status::Ok();
  int rc = _close(fd_);
  fd_ = -1;
  return rc == 0 ? Status::Ok() : ErrnoError("close");
}

Result<FileSource> FileSource::Open(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueFd fd, OpenWide(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY));
  return FileSource(std::move(fd));
}

Result<size_t> FileSource::Read(std::span<uint8_t> buf) { return ReadFromFd(fd_.get(), buf); }

Result<size_t> ReadFromFd(int fd, std::span<uint8_t> buf) {
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
  if (!ReadFile(HandleOf(fd), buf.data(), want, &n, nullptr)) {
    // The writing end of a pipe closed: the end of the data.
    if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return LastSystemError("read");
  }
  return static_cast<size_t>(n);
}

Result<FileSink> FileSink::CreateNew(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueFd fd, OpenWide(path, GENERIC_WRITE, CREATE_NEW, _O_WRONLY));
  return FileSink(std::move(fd));
}

Status FileSink::Write(std::span<const uint8_t> data) {
  if (!fd_.valid()) return IoError("write: file closed");
  return WriteToFd(fd_.get(), data);
}

Status WriteToFd(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
    if (!WriteFile(HandleOf(fd), data.data(), want, &n, nullptr)) {
      return LastSystemError("write");
    }
    if (n == 0) return IoError("write: nothing written");
    data = data.subspan(n);
  }
  return Status::Ok();
}

Status FileSink::Close() {
  if (!fd_.valid()) return Status::Ok();
  HANDLE handle = HandleOf(fd_.get());
  // Only files on a disk have buffers to flush; pipes and consoles do not.
  if (GetFileType(handle) == FILE_TYPE_DISK && !FlushFileBuffers(handle)) {
    Status st = LastSystemError("fsync");
    (void)fd_.reset();
    return st;
  }
  return fd_.reset();
}

}  // namespace velmorin
