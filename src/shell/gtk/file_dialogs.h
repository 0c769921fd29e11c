// Native open-file, folder and save dialogs (GtkFileChooserNative).
//
// ShowFileDialog opens the dialog without blocking the main loop and calls
// `done` once with the chosen path, or "" when the user cancelled, the
// dialog failed or it was closed by CloseAllFileDialogs.
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/common/file_dialog_request.h"

namespace velmorin {

void ShowFileDialog(GtkWindow* parent, const FileDialogRequest& request,
                    std::function<void(std::string path)> done);

// Closes every dialog still open; each answers "".
void CloseAllFileDialogs();

}  // namespace velmorin
