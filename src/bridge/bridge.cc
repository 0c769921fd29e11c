/*
 * Runs each page call on a thread of its own. Handle parses the message and starts a worker. The
 * worker looks the operation up in the binding table, runs it, replies and then records its key as
 * finished. Workers live in a map guarded by one mutex. Each later Handle joins the finished ones,
 * and the destructor joins all that remain. Every failure along the way ends in a reply or a
 * dropped message, never an exception.
 */
#include "bridge/bridge.h"

#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bindings.h"
#include "engine/app.h"

namespace velmorin {

struct Bridge::Impl {
  explicit Impl(App& a) : app(a), table(MakeBindings()) {}

  // Runs one call and replies; never throws.
  void Run(int64_t id, const nlohmann::json& method, const nlohmann::json& params,
           const Reply& reply) noexcept;

  // Joins the workers that have finished.
  void ReapFinished();

  App& app;
  // Built once in the constructor and never changed, so workers read it without taking the mutex.
  const BindingTable table;

  std::mutex mutex;
  std::map<uint64_t, std::thread> workers;  // guarded by mutex
  std::vector<uint64_t> finished;           // guarded by mutex
  // Each Handle takes the next value, so keys in the map stay distinct.
  uint64_t next_worker = 0;                 // guarded by mutex
};

namespace {

bridge::Outcome Dispatch(App& app, const BindingTable& table, const nlohmann::json& method,
                         const nlohmann::json& params) {
  if (!method.is_string()) return bridge::Reject("call without an operation name");
  const std::string name = method.get<std::string>();
  auto it = table.find(name);
  if (it == table.end()) return bridge::Reject("unknown operation: " + name);
  // A call without "params" has no arguments.
  return it->second(app, params.is_null() ? nlohmann::json::array() : params);
}

}  // namespace

void Bridge::Impl::Run(int64_t id, const nlohmann::json& method, const nlohmann::json& params,
                       const Reply& reply) noexcept {
  bridge::Outcome outcome;
  try {
    outcome = Dispatch(app, table, method, params);
  } catch (...) {
    try {
      // Uses the operation's name when there is one, else "call". Building the text can itself
      // throw, hence the inner fallback.
      std::string name = method.is_string() ? method.get<std::string>() : "call";
      outcome = bridge::Reject("internal error in " + name);
    } catch (...) {
      // Already JSON text, a quoted string, so nothing here can throw again.
      outcome = {false, "\"internal error\""};
    }
  }
  try {
    reply(id, outcome.ok, outcome.json);
  } catch (...) {
    // The page's side is gone or broken; nothing is left to tell.
  }
}

void Bridge::Impl::ReapFinished() {
  // Threads are moved out under the lock and joined after it. Workers finishing meanwhile still
  // need the mutex to record their keys.
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (uint64_t key : finished) {
      auto it = workers.find(key);
      done.push_back(std::move(it->second));
      workers.erase(it);
    }
    finished.clear();
  }
  for (std::thread& t : done) t.join();  // each has only its exit left
}

Bridge::Bridge(App& app) : impl_(std::make_unique<Impl>(app)) {}

Bridge::~Bridge() {
  // The map is swapped out and joined outside the lock, since each worker takes the mutex to
  // record its finish. The loop repeats until no worker is left.
  for (;;) {
    std::map<uint64_t, std::thread> running;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      running.swap(impl_->workers);
      // Keys of swapped-out workers are dropped, so a later ReapFinished never looks for a key the
      // map no longer holds.
      impl_->finished.clear();
    }
    if (running.empty()) break;
    for (auto& [key, t] : running) t.join();
  }
}

void Bridge::Handle(const std::string& message, Reply reply) {
  // Invalid JSON parses to a discarded value, which is not an object, so the message is dropped.
  nlohmann::json call = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object()) return;
  auto id_it = call.find("id");
  if (id_it == call.end() || !id_it->is_number_integer()) return;
  // A positive id above INT64_MAX is stored unsigned and cannot be a reply id. 2^63 is dropped;
  // 2^63-1 is kept.
  if (id_it->is_number_unsigned() &&
      id_it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return;
  }
  const int64_t id = id_it->get<int64_t>();
  // Absent fields become null. Dispatch refuses a null method and treats null params as no
  // arguments.
  nlohmann::json method = call.contains("method") ? std::move(call["method"]) : nullptr;
  nlohmann::json params = call.contains("params") ? std::move(call["params"]) : nullptr;

  // Reaping before each new call keeps threads that have exited from piling up in the map.
  impl_->ReapFinished();
  // Shared, so the worker can keep the reply alive after Handle returns, and this thread can still
  // reach it if no worker starts.
  auto shared_reply = std::make_shared<const Reply>(std::move(reply));
  Impl* impl = impl_.get();
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    const uint64_t key = impl->next_worker++;
    try {
      std::thread worker(
          [impl, key, id, method = std::move(method), params = std::move(params), shared_reply] {
            impl->Run(id, method, params, *shared_reply);
            std::lock_guard<std::mutex> done_lock(impl->mutex);
            // The key is recorded only after Run has replied, so a reaped thread has nothing left
            // but its exit.
            impl->finished.push_back(key);
          });
      impl->workers.emplace(key, std::move(worker));
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (!started) {
    // No worker could be started: refuse the call rather than leave the
    // page's promise open.
    try {
      (*shared_reply)(id, false, "\"no worker thread available\"");
    } catch (...) {
    }
  }
}

std::vector<std::string> Bridge::Methods() const {
  std::vector<std::string> names;
  names.reserve(impl_->table.size());
  // The table is a std::map, so names come out sorted.
  for (const auto& [name, handler] : impl_->table) names.push_back(name);
  return names;
}

}  // namespace velmorin
