// Shell: the App's port to its host, what the engine asks of the program
// that hosts it (the desktop shell around the page, or the command-line
// client).
//
// The App holds a Shell* once the start-up hook has run and uses it to emit
// events to the page, show native dialogs, open addresses with the system's
// handler, forward file drops, keep the session awake during a transfer and
// quit. The GTK implementation lives in shell/gtk, the command-line one in
// cli/console_shell.h; tests use tests/support/fake_shell.h. Other platforms
// implement this interface in a file of their own.
// Thread-safety: every member may be called from any thread; dialogs block
// the calling (worker) thread until the user has answered.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmorin {

class Shell {
 public:
  using FileDropCallback = std::function<void(int x, int y, std::vector<std::string> paths)>;

  virtual ~Shell() = default;

  // Delivers an event to every page listener of `name`; the elements of
  // `args` (a JSON array) become the listener's arguments.
  virtual void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) = 0;

  // Native dialogs. Each answers the chosen path, or "" when the user
  // cancelled or the dialog failed.
  virtual std::string OpenFileDialog(const std::string& title) = 0;
  virtual std::string OpenFolderDialog(const std::string& title) = 0;
  virtual std::string SaveFileDialog(const std::string& title,
                                     const std::string& suggested_name) = 0;

  // Hands an address to the system's default browser or mail handler.
  virtual void OpenExternal(const std::string& uri) = 0;

  // Registers the callback that receives files dropped onto the window with
  // their full local paths. It runs on a worker thread.
  virtual void SetFileDropCallback(FileDropCallback callback) = 0;

  // Asks the desktop session not to suspend or idle while `on` is true.
  virtual void KeepAwake(bool on) = 0;

  // A quit request; it passes the before-close hook like a close request.
  virtual void Quit() = 0;
};

}  // namespace velmorin
