// FakeShell: a recording Shell for tests. It records every event, dialog,
// opened address, keep-awake change and quit; answers dialogs from a script;
// lets a test drop files onto the "window" and request a close; and can hold
// dialogs open so a test can make a bound operation block.
//
// The close path mirrors a real shell: RequestClose() and Quit() ask the
// before-close hook (set with SetBeforeCloseHook) and end the "run" when it
// answers false or no hook is set.
// Thread-safety: every member may be called from any thread. Callbacks (the
// drop callback, the before-close hook) run on the calling thread, outside
// the fake's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/shell_port.h"

namespace velmorin {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json args;
  };

  enum class DialogKind { kOpenFile, kOpenFolder, kSave };

  struct DialogRequest {
    DialogKind kind;
    std::string title;
    std::string suggested_name;  // save dialogs only
  };

  // ---- Shell ---------------------------------------------------------------
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) override;
  std::string OpenFileDialog(const std::string& title) override;
  std::string OpenFolderDialog(const std::string& title) override;
  std::string SaveFileDialog(const std::string& title, const std::string& suggested_name) override;
  void OpenExternal(const std::string& uri) override;
  void SetFileDropCallback(FileDropCallback callback) override;
  void KeepAwake(bool on) override;
  void Quit() override;

  // ---- Script ----------------------------------------------------------------

  // The next dialog answers `path` ("" plays a cancelled dialog). Without a
  // queued answer a dialog answers "".
  void QueueDialogAnswer(std::string path);
  // The next dialog throws std::runtime_error (a shell that misbehaves).
  void QueueDialogThrow();
  // While held, every dialog blocks after it has been recorded, until
  // ReleaseDialogs().
  void HoldDialogs();
  void ReleaseDialogs();

  // Calls the registered drop callback with the paths; false when none is
  // registered.
  bool DropFiles(std::vector<std::string> paths, int x = 10, int y = 20);

  // The hook a real shell calls before closing.
  void SetBeforeCloseHook(std::function<bool()> hook);
  // A close request (the window's close button). Answers true when the
  // window closed, i.e. the hook allowed it.
  bool RequestClose();

  // ---- Records -------------------------------------------------------------
  std::vector<Event> events() const;
  std::vector<Event> EventsNamed(const std::string& name) const;
  std::vector<DialogRequest> dialogs() const;
  std::vector<std::string> opened_uris() const;
  // Every KeepAwake call, in order.
  std::vector<bool> keep_awake_calls() const;
  int quit_calls() const;
  // Whether a close or quit request has ended the run.
  bool run_ended() const;

  // ---- Waiting -------------------------------------------------------------
  // Waits until at least `count` events named `name` have been recorded.
  bool WaitForEvents(const std::string& name, size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until at least `count` dialogs have been shown.
  bool WaitForDialogs(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::string ShowDialog(DialogKind kind, const std::string& title,
                         const std::string& suggested_name);
  // Runs the before-close hook; ends the run when it allows the close.
  bool PassCloseHook();

  struct Answer {
    std::string path;
    bool throws = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<DialogRequest> dialogs_;
  std::deque<Answer> answers_;
  bool hold_dialogs_ = false;
  std::vector<std::string> opened_uris_;
  std::vector<bool> keep_awake_calls_;
  int quit_calls_ = 0;
  bool run_ended_ = false;
  FileDropCallback drop_callback_;
  std::function<bool()> before_close_;
};

}  // namespace velmorin
