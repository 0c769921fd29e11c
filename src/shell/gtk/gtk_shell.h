// GtkShell: the desktop shell on GTK 3 and WebKitGTK.
//
// One window with one web view that shows the embedded page, served on the
// custom scheme "velmorin://app/" with no-cache headers. Before the page's own
// script runs, the page-side runtime (page_runtime.h) is injected; the page's
// calls reach the message handler, whose replies, like events, are carried
// back on the main loop. Every close request and every Quit() passes the
// before-close hook. The web view never leaves the embedded page, does not
// reload it and opens no windows; addresses go out only through OpenExternal.
// Thread-safety: Run() on the main thread (the thread that runs GTK); the
// Shell members from any thread (dialogs block the calling thread and must
// not be called on the main thread while it waits for them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "engine/shell_port.h"
#include "shell/common/embedded_file.h"

namespace velmorin {

struct GtkShellConfig {
  std::string title = "Velmorin";
  // Also names the .desktop entry that carries the icon and menu entry.
  std::string application_id = "org.velmorin.Velmorin";
  int width = 640;
  int height = 860;
  int min_width = 540;
  int min_height = 720;
  uint8_t background_red = 15;
  uint8_t background_green = 31;
  uint8_t background_blue = 26;
  // The page: served at velmorin://app/<path>; the start page is index.html.
  EmbeddedFiles files;
  // A file in `files` that becomes the window's icon when present.
  std::string icon_path = "assets/logo.png";
  // The web view's data and cache live below this folder; "" keeps the web
  // view's default location.
  std::string profile_dir;
  // Called once on a worker thread of the shell when the window and the web
  // view have been set up (the page may still be loading).
  std::function<void(Shell& shell)> on_startup;
  // Called on the main thread for every close request and quit request;
  // true keeps the window open.
  std::function<bool()> before_close;
};

class GtkShell final : public Shell {
 public:
  // `reply(id, ok, json)` is the bridge's reply: see bridge/bridge.h.
  using Reply = std::function<void(int64_t id, bool ok, const std::string& json)>;
  using MessageHandler = std::function<void(const std::string& message, Reply reply)>;

  explicit GtkShell(GtkShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Connects the page to a bridge: `methods` become velmorin.app.<name>,
  // and each call the page posts is handed to `handler` (on the main thread;
  // the handler must not block). Every reply must be made before the shell
  // is destroyed. Call before Run().
  void SetMessageHandler(std::vector<std::string> methods, MessageHandler handler);

  // Opens the window and runs the main loop until the window has gone.
  // Answers an error when the display cannot be opened or the loop fails.
  // Runs once per object; several objects may run one after the other.
  Status Run();

  // Shell:
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) override;
  std::string OpenFileDialog(const std::string& title) override;
  std::string OpenFolderDialog(const std::string& title) override;
  std::string SaveFileDialog(const std::string& title, const std::string& suggested_name) override;
  void OpenExternal(const std::string& uri) override;
  void SetFileDropCallback(FileDropCallback callback) override;
  void KeepAwake(bool on) override;
  void Quit() override;

  // Runs `fn` on the main loop; false when the loop has ended.
  bool Dispatch(std::function<void()> fn);

  struct Impl;  // opaque; defined in gtk_shell.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin
