#include "cli/save_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/safe_file_name.h"

namespace velmorin::cli {

namespace {

Status CannotWrite(const std::string& path, int err) {
  return IoError("cannot write '" + path + "': " + std::strerror(err));
}

}  // namespace

std::string DefaultSaveName(const std::string& sender_name) {
  std::string name = SafeFileName(sender_name);
  const size_t visible = name.find_first_not_of('.');
  if (visible == std::string::npos) return kFallbackFileName;
  return name.substr(visible);
}

std::string ChooseSavePath(const std::optional<std::string>& output,
                           const std::string& sender_name) {
  const std::string name = DefaultSaveName(sender_name);
  if (!output) return name;
  struct stat st {};
  if (::stat(output->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return (std::filesystem::path(*output) / name).string();
  }
  return *output;
}

Result<SaveTarget> SaveTarget::Reserve(const std::string& path, Overwrite overwrite) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return SaveTarget(path, /*created=*/true);
  }
  if (errno != EEXIST) return CannotWrite(path, errno);
  if (overwrite == Overwrite::kRefuse) {
    return IoError("'" + path + "' already exists; use --force to overwrite it");
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return CannotWrite(path, errno);
  ::close(fd);
  return SaveTarget(path, /*created=*/false);
}

SaveTarget::SaveTarget(SaveTarget&& other) noexcept
    : path_(std::move(other.path_)), created_(other.created_) {
  other.created_ = false;
}

SaveTarget::~SaveTarget() {
  if (created_) ::unlink(path_.c_str());
}

}  // namespace velmorin::cli
