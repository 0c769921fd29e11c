// SharedString: a text that several threads read and replace whole.
// Readers get a copy; a writer replaces the value in one step, so a reader
// sees either the old or the new text, never a mix.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace velmorin {

class SharedString {
 public:
  SharedString() = default;
  SharedString(const SharedString&) = delete;
  SharedString& operator=(const SharedString&) = delete;

  // A copy of the current text.
  std::string Load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // Replaces the text.
  void Store(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(value);  // the old text is freed with `value`, after the unlock
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;  // guarded by mutex_
};

}  // namespace velmorin
