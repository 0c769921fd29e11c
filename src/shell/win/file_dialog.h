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

namespace velmorin {

enum class DialogKind { kOpenFile, kSelectFolder, kSave };

struct DialogRequest {
  DialogKind kind = DialogKind::kOpenFile;
  std::string title;           // UTF-8
  std::string suggested_name;  // kSave only; "" for none
};

// Answers the chosen path in UTF-8, or "" when the user cancelled or the
// dialog failed.
using DialogPort = std::function<std::string(HWND owner, const DialogRequest& request)>;

std::string ShowSystemFileDialog(HWND owner, const DialogRequest& request);

}  // namespace velmorin
