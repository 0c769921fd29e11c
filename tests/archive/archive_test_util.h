// Helpers for the archive tests: a scratch folder, file makers, and the
// independent readers (Python's zipfile via zip_inspect.py, Info-ZIP's
// unzip) run as child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tests/support/temp_folder.h"

namespace velmorin::testing_util {

// A fresh folder, removed with everything in it at the end.
class ScratchDir : public TempFolder {
 public:
  ScratchDir() : TempFolder("velmorin-zip-") {}
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

inline std::string TextBytes(size_t n) {
  static const char* kWords[] = {"archive ", "folder ", "transfer ",  "pickup ", "code ",
                                 "server ",  "bytes ",  "progress\n", "the ",    "of "};
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += kWords[(i * 7 + i / 3) % 10];
  s.resize(n);
  return s;
}

// Whether the readers below can run: they are Linux programs, which a
// Windows test cannot start.
#ifdef _WIN32
inline constexpr bool kArchiveReaders = false;
#else
inline constexpr bool kArchiveReaders = true;
#endif

// Runs a shell command; answers its exit status and standard output (-1
// without kArchiveReaders).
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
#ifdef _WIN32
  (void)cmd;
  if (out) out->clear();
  return -1;
#else
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

// The system's Python (a version manager's shim in PATH may take seconds
// to start).
inline std::string Python() {
#ifdef _WIN32
  return "python3";
#else
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
#endif
}

// Python's reading of the archive (see zip_inspect.py).
inline nlohmann::json Inspect(const std::string& archive) {
  std::string out;
  int rc = RunCommand(
      Python() + " '" VELMORIN_SOURCE_DIR "/tests/archive/zip_inspect.py' '" + archive + "' 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return nlohmann::json::object({{"entries", nlohmann::json::array()}});
  return nlohmann::json::parse(out);
}

// Info-ZIP's integrity test of every entry; answers its output on failure.
inline ::testing::AssertionResult UnzipTestsClean(const std::string& archive) {
  std::string out;
  int rc = RunCommand("unzip -tq '" + archive + "' 2>&1", &out);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unzip -t exit " << rc << ": " << out;
}

inline std::vector<std::string> Names(const nlohmann::json& inspected) {
  std::vector<std::string> names;
  for (const auto& e : inspected["entries"]) names.push_back(e["name"]);
  return names;
}

}  // namespace velmorin::testing_util
