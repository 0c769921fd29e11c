/*
 * Records every Shell call under the one mutex_ and wakes waiters through the one condition
 * variable changed_, which is notified when an event or dialog is recorded and when dialogs are
 * released; each waiter re-checks its own condition when woken. A dialog is recorded, may block
 * while dialogs are held, and then takes the oldest queued answer. The drop callback and the
 * before-close hook are copied under the lock and run after it is released. Quit and RequestClose
 * share PassCloseHook, so both end the run only when the hook allows it.
 */
#include "tests/support/fake_shell.h"

#include <stdexcept>
#include <utility>

namespace velmorin {

void FakeShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({name, args});
  // Wakes WaitForEvents callers, which recount the events matching their name.
  changed_.notify_all();
}

std::string FakeShell::OpenFileDialog(const std::string& title) {
  return ShowDialog(DialogKind::kOpenFile, title, "");
}

std::string FakeShell::OpenFolderDialog(const std::string& title) {
  return ShowDialog(DialogKind::kOpenFolder, title, "");
}

std::string FakeShell::SaveFileDialog(const std::string& title, const std::string& suggested_name) {
  return ShowDialog(DialogKind::kSave, title, suggested_name);
}

// The request is recorded and announced before any hold, so WaitForDialogs already counts a held
// dialog; the wait releases mutex_, which lets ReleaseDialogs take it and wake this thread.
std::string FakeShell::ShowDialog(DialogKind kind, const std::string& title,
                                  const std::string& suggested_name) {
  std::unique_lock<std::mutex> lock(mutex_);
  dialogs_.push_back({kind, title, suggested_name});
  changed_.notify_all();
  changed_.wait(lock, [this] { return !hold_dialogs_; });
  // An empty queue plays a cancelled dialog; answers are used oldest first, one per dialog.
  if (answers_.empty()) return "";
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  // The answer is popped before throwing, so the next dialog takes the next queued answer.
  if (answer.throws) throw std::runtime_error("dialog exploded");
  return answer.path;
}

void FakeShell::OpenExternal(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  opened_uris_.push_back(uri);
}

void FakeShell::SetFileDropCallback(FileDropCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_callback_ = std::move(callback);
}

void FakeShell::KeepAwake(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_awake_calls_.push_back(on);
}

// The count goes up even when the hook keeps the window open; the lock is released before
// PassCloseHook, which locks mutex_ again and runs the hook.
void FakeShell::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++quit_calls_;
  }
  PassCloseHook();
}

void FakeShell::QueueDialogAnswer(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back({std::move(path), false});
}

void FakeShell::QueueDialogThrow() {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back({"", true});
}

void FakeShell::HoldDialogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_dialogs_ = true;
}

void FakeShell::ReleaseDialogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_dialogs_ = false;
  changed_.notify_all();
}

bool FakeShell::DropFiles(std::vector<std::string> paths, int x, int y) {
  FileDropCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is called outside the lock, so the callback may call members of this fake without
    // blocking on mutex_.
    callback = drop_callback_;
  }
  if (!callback) return false;
  callback(x, y, std::move(paths));
  return true;
}

void FakeShell::SetBeforeCloseHook(std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  before_close_ = std::move(hook);
}

bool FakeShell::RequestClose() { return PassCloseHook(); }

bool FakeShell::PassCloseHook() {
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = before_close_;
  }
  // With no hook the close is allowed; a hook answering true keeps the window open and leaves
  // run_ended_ as it was.
  const bool keep_open = hook ? hook() : false;
  if (keep_open) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  run_ended_ = true;
  return true;
}

// Answers a copy, so the caller may read it while other threads keep recording.
std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<FakeShell::Event> FakeShell::EventsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<FakeShell::DialogRequest> FakeShell::dialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialogs_;
}

std::vector<std::string> FakeShell::opened_uris() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_uris_;
}

std::vector<bool> FakeShell::keep_awake_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keep_awake_calls_;
}

int FakeShell::quit_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_calls_;
}

bool FakeShell::run_ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_ended_;
}

bool FakeShell::WaitForEvents(const std::string& name, size_t count,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The events are recounted on every wake; a count of 0 is met at once, and on time-out the
  // answer is the last check's result.
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const Event& e : events_) n += e.name == name ? 1 : 0;
    return n >= count;
  });
}

bool FakeShell::WaitForDialogs(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return dialogs_.size() >= count; });
}

}  // namespace velmorin
