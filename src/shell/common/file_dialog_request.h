// What the shell asks of a native open-file, folder or save dialog.
#pragma once

#include <string>

namespace velmorin {

enum class FileDialogKind { kOpenFile, kSelectFolder, kSave };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::kOpenFile;
  std::string title;           // UTF-8
  std::string suggested_name;  // kSave only; "" for none
};

}  // namespace velmorin
