// ScopeExit: runs a function when the scope ends, on every way out of it.
// The pipelines arrange each release (unregistering, closing, removing)
// right after the acquisition it undoes.
// Thread-safety: belongs to the thread whose scope it guards.
#pragma once

#include <utility>

namespace velmorin {

template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  Fn fn_;
};

}  // namespace velmorin
