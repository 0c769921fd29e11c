// ScopedEnv: sets or removes an environment variable for one scope and
// restores what was there before.
// Thread-safety: the environment is the process's; use it only where no
// other thread reads the variable meanwhile.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace velmorin {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(name, value);
  }
  ~ScopedEnv() { Set(name_.c_str(), old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable (and there are no empty ones).
    ::_putenv_s(name, value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velmorin
