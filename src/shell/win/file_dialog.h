// Native open-file, folder and save dialogs (the common item dialogs).
//
// DialogPort is how the shell shows them, so that tests can answer in the
// user's place; ShowSystemFileDialog is the real one.
// Thread-safety: called on the window's thread (a COM single-threaded
// apartment); blocks it in the dialog's own modal loop, which keeps
// dispatching the window's messages.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "shell/common/file_dialog_request.h"

namespace velmorin {

// Answers the chosen path in UTF-8, or "" when the user cancelled or the
// dialog failed.
using DialogPort = std::function<std::string(HWND owner, const FileDialogRequest& request)>;

std::string ShowSystemFileDialog(HWND owner, const FileDialogRequest& request);

}  // namespace velmorin
