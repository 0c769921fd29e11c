/*
 * Shows the system open, folder or save dialog for a request and answers the chosen path in UTF-8,
 * or "" on cancel or any failure. The dialog is created, given its options, title and suggested
 * name, shown modally over the owner, and its result converted from UTF-16.
 */
#include "shell/win/file_dialog.h"

#include <shobjidl.h>

#include <memory>

#include "base/utf16.h"
#include "base/wide_text.h"
#include "shell/win/com_ptr.h"

namespace velmorin {
std::string ShowSystemFileDialog(HWND owner, const FileDialogRequest& request) {
  ComPtr<IFileDialog> dialog;
  const bool save = request.kind == FileDialogKind::kSave;
  // Only kSave uses the save dialog; folder picking uses the open dialog with FOS_PICKFOLDERS set
  // below.
  HRESULT hr = CoCreateInstance(
      save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
      save ? IID_IFileSaveDialog : IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) return "";
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // FOS_FORCEFILESYSTEM limits choices to file-system items, so SIGDN_FILESYSPATH yields a path;
  // FOS_NOCHANGEDIR leaves the process's current directory unchanged.
  options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  if (request.kind == FileDialogKind::kSelectFolder) options |= FOS_PICKFOLDERS;
  if (request.kind == FileDialogKind::kOpenFile) options |= FOS_FILEMUSTEXIST;
  if (save) options |= FOS_OVERWRITEPROMPT;
  dialog->SetOptions(options);
  if (!request.title.empty()) dialog->SetTitle(Wide(request.title).c_str());
  if (save && !request.suggested_name.empty()) {
    dialog->SetFileName(Wide(request.suggested_name).c_str());
  }
  if (FAILED(dialog->Show(owner))) return "";  // cancelled or failed
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put()))) return "";
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return "";
  // The string from GetDisplayName is freed with CoTaskMemFree on every path out.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
  Result<std::string> utf8 = Utf16ToUtf8(reinterpret_cast<const char16_t*>(path));
  // A path that does not convert to UTF-8 is answered as "" as well.
  return utf8.ok() ? *utf8 : std::string();
}

}  // namespace velmorin
