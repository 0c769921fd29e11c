// TempFolder: a fresh, empty folder for one test below the temporary folder
// (TMPDIR, else /tmp), removed with everything in it when it goes out of
// scope, folders a test left without write or search permission included.
// Thread-safety: none; one test owns it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace velmorin {

class TempFolder {
 public:
  // Makes "<temporary folder>/<prefix>XXXXXX". A folder that cannot be made
  // fails the running test; path() is then "".
  explicit TempFolder(std::string_view prefix = "velmorin_test_") {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).generic_string();
    if (!MakeUnique(pattern)) {
      ADD_FAILURE() << "cannot make a temporary folder " << pattern << ": " << std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~TempFolder() {
    if (!path_.empty()) RemoveAll(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  // The path of `name` (which may hold slashes) below the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` to the file `name` below the folder, making the folders
  // on its way.
  void WriteFile(std::string_view name, std::string_view content = "x") const {
    const std::filesystem::path file = *this / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // Makes the folder `name` below the folder, with the folders on its way.
  void MakeFolder(std::string_view name) const {
    std::filesystem::create_directories(*this / name);
  }

  // Whether anything, a dangling link included, has the name `name`.
  bool Has(std::string_view name) const {
    std::error_code ec;
    return std::filesystem::symlink_status(*this / name, ec).type() !=
           std::filesystem::file_type::not_found;
  }

  // Removes `path` with everything below it, giving its owner the rights to
  // do so first. Answers quietly; what cannot be removed stays.
  static void RemoveAll(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        RemoveAll(it->path());
      }
    }
    fs::remove_all(path, ec);
  }

 private:
  // Replaces the trailing XXXXXX of `pattern` and makes that folder, only
  // for its owner where the system has such rights.
  static bool MakeUnique(std::string& pattern) {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = pattern.substr(0, pattern.size() - 6);
      for (int i = 0; i < 6; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
      std::error_code ec;
      if (std::filesystem::create_directory(name, ec)) {
        pattern = name;
        return true;
      }
      if (ec) return false;
    }
    return false;
#else
    return ::mkdtemp(pattern.data()) != nullptr;
#endif
  }

  std::string path_;
};

}  // namespace velmorin
