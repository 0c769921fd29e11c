// ConsoleShell: the Shell that hosts the App in velmorin-cli. It has no
// window and no page: progress events become progress bars, everything else
// the App may ask of a shell is answered as a shell without a user would
// (dialogs cancelled, addresses not opened, nothing kept awake, no quit).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <string>

#include "cli/progress_bar.h"
#include "engine/shell_port.h"

namespace velmorin::cli {

class ConsoleShell : public Shell {
 public:
  // `progress` must outlive the shell.
  explicit ConsoleShell(ProgressBar& progress) : progress_(progress) {}

  // The four progress events (their one argument is the payload object)
  // go to the progress bar; other events are dropped.
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) override;

  std::string OpenFileDialog(const std::string& title) override;
  std::string OpenFolderDialog(const std::string& title) override;
  std::string SaveFileDialog(const std::string& title, const std::string& suggested_name) override;
  void OpenExternal(const std::string& uri) override;
  void SetFileDropCallback(FileDropCallback callback) override;
  void KeepAwake(bool on) override;
  void Quit() override;

 private:
  ProgressBar& progress_;
};

// Whether `name` is one of the progress events.
bool IsProgressEvent(const std::string& name);

}  // namespace velmorin::cli
