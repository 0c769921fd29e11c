// DesktopShellConfig: what the program tells its window, whichever web-view
// engine shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/shell_port.h"
#include "shell/common/embedded_file.h"

namespace velmorin {

struct DesktopShellConfig {
  std::string title = "Velmorin";
  // Sizes of the window's content in logical pixels (96 per inch), scaled to
  // the monitor where the system does so.
  int width = 640;
  int height = 860;
  int min_width = 540;
  int min_height = 720;
  uint8_t background_red = 15;
  uint8_t background_green = 31;
  uint8_t background_blue = 26;
  // The page; the start page is index.html.
  EmbeddedFiles files;
  // The web view's data and cache live below this folder; "" keeps the web
  // view's default location.
  std::string profile_dir;
  // Called once on a worker thread of the shell when the window and the web
  // view have been set up (the page may still be loading).
  std::function<void(Shell& shell)> on_startup;
  // Called on the window's thread for every close request and quit request;
  // true keeps the window open.
  std::function<bool()> before_close;

  // Where the desktop takes the program's name and icon from its entry
  // (GTK): the application id names the .desktop entry, and `icon_path`, a
  // file in `files`, becomes the window's icon when present. Windows takes
  // both from the executable.
  std::string application_id = "org.velmorin.Velmorin";
  std::string icon_path = "assets/logo.png";
};

}  // namespace velmorin
