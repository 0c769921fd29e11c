// Bridge: carries the page's calls to the App and their results back.
//
// Wire format (what the page-side runtime posts): a JSON object
//   {"id": <number>, "method": "<Operation>", "params": [<args>...]}
// The reply is `reply(id, ok, json)`: with ok, `json` is the JSON-encoded
// result ("null" for an operation without one); without ok, `json` is a JSON
// string holding the error text the page's promise rejects with.
// A wrong argument count or JSON type is refused with the bridge's own error
// text and the operation does not run. Every call runs on a worker thread
// of its own; exceptions never leave it.
// Thread-safety: Handle may be called from any thread. The destructor waits
// for running calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmorin {

class App;

class Bridge {
 public:
  using Reply = std::function<void(int64_t id, bool ok, const std::string& json)>;

  explicit Bridge(App& app);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts one call; `reply` runs exactly once, on the call's worker thread
  // (on the calling thread, with an error, when no thread can be started).
  // A message that is not a JSON object with an integral id is dropped.
  // A missing "params" counts as no arguments; an unknown "method" is
  // refused with "unknown operation: <method>". An exception escaping an
  // operation is refused with "internal error in <method>".
  void Handle(const std::string& message, Reply reply);

  // Names of every bound operation, for building the page-side runtime.
  std::vector<std::string> Methods() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin
