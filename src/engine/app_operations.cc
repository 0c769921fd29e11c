// The App's small bound operations: version, dialogs, path information and
// opening addresses.

#include <string_view>

#include "base/build_config.h"
#include "base/file_info.h"
#include "base/format_size.h"
#include "base/path_element.h"
#include "base/utf8.h"
#include "engine/app.h"
#include "engine/external_address.h"
#include "engine/safe_file_name.h"

namespace velmorin {

namespace {

constexpr char kSelectFileTitle[] = "Wähle eine Datei";
constexpr char kSelectFolderTitle[] = "Wähle einen Ordner";
constexpr char kSaveTitle[] = "Speichern unter...";

std::string TitleOrDefault(const std::string& title, const char* fallback) {
  return IsBlank(title) ? std::string(fallback) : title;
}

}  // namespace

std::string App::GetAppVersion() { return build::kAppVersion; }

std::string App::GetAdURL() { return ""; }

void App::OpenURL(const std::string& address) {
  if (address.empty() || !IsOpenableAddress(address)) return;
  if (std::optional<ShellContext> ctx = context()) ctx->shell->OpenExternal(address);
}

void App::OpenEmail(const std::string& subject, const std::string& body) {
  OpenURL(MailtoAddress(subject, body));
}

std::string App::SelectFile(const std::string& title) {
  std::optional<ShellContext> ctx = context();
  if (!ctx) return "";
  return ctx->shell->OpenFileDialog(TitleOrDefault(title, kSelectFileTitle));
}

std::string App::SelectFolder(const std::string& title) {
  std::optional<ShellContext> ctx = context();
  if (!ctx) return "";
  return ctx->shell->OpenFolderDialog(TitleOrDefault(title, kSelectFolderTitle));
}

std::string App::SelectSavePath(const std::string& suggested_name) {
  std::optional<ShellContext> ctx = context();
  if (!ctx) return "";
  return ctx->shell->SaveFileDialog(kSaveTitle, SafeFileName(suggested_name));
}

PathInfo App::GetPathInfo(const std::string& path) {
  PathInfo info;
  info.Name = LastPathElement(path);
  // A path with a NUL byte would name a different file at the system call.
  if (path.empty() || path.find('\0') != std::string::npos) return info;
  Result<FileInfo> st = GetFileInfo(path, /*follow_links=*/true);
  if (!st.ok()) return info;
  info.IsDir = st->is_folder();
  if (!info.IsDir) info.SizeStr = formatFileSize(st->size);
  return info;
}

}  // namespace velmorin
