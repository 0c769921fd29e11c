/*
 * Console Shell: of the engine's requests, only progress events and keep-awake calls do anything,
 * dialogs answer an empty path, and the rest are no-ops.
 */
#include "cli/console_shell.h"

#include "base/keep_awake.h"

namespace velmorin::cli {

bool IsProgressEvent(const std::string& name) {
  return name == "zip-progress" || name == "encrypt-progress" || name == "upload-progress" ||
         name == "download-progress";
}

void ConsoleShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  // Only the first argument reaches the bar; a non-array or empty argument list is dropped just
  // like a non-progress event.
  if (!IsProgressEvent(name) || !args.is_array() || args.empty()) return;
  progress_.Show(args[0]);
}

std::string ConsoleShell::OpenFileDialog(const std::string& /*title*/) { return ""; }

std::string ConsoleShell::OpenFolderDialog(const std::string& /*title*/) { return ""; }

std::string ConsoleShell::SaveFileDialog(const std::string& /*title*/,
                                         const std::string& /*suggested_name*/) {
  return "";
}

void ConsoleShell::OpenExternal(const std::string& /*uri*/) {}

void ConsoleShell::SetFileDropCallback(FileDropCallback /*callback*/) {}

void ConsoleShell::KeepAwake(bool on) { RequestKeepAwake(on); }

void ConsoleShell::Quit() {}

}  // namespace velmorin::cli
