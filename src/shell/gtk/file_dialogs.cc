/*
 * Shows GTK native file choosers without blocking, keeping each unanswered dialog in a main-thread
 * list that owns it. The response signal carries the chosen local path, or "" for any other
 * response, into Finish. Finish removes the entry, disconnects and hides the dialog, then calls
 * done. CloseAllFileDialogs answers "" for each entry still in the list.
 */
#include "shell/gtk/file_dialogs.h"

#include <list>
#include <memory>

#include "shell/gtk/glib_ptr.h"

namespace velmorin {
namespace {

struct OpenDialog {
  glib::ObjectPtr<GtkFileChooserNative> native;
  std::function<void(std::string)> done;
  gulong handler = 0;
};

// Dialogs that have not answered yet. Main thread only.
std::list<std::unique_ptr<OpenDialog>>& OpenDialogs() {
  // Allocated and never freed, so the list is never destroyed at exit.
  static auto* dialogs = new std::list<std::unique_ptr<OpenDialog>>();
  return *dialogs;
}

// Answers and forgets `dialog`.
void Finish(OpenDialog* dialog, std::string path) {
  auto& dialogs = OpenDialogs();
  // An unknown pointer matches nothing, so a second Finish for the same dialog does nothing.
  for (auto it = dialogs.begin(); it != dialogs.end(); ++it) {
    if (it->get() != dialog) continue;
    // Taken out of the list before done runs, so done may show a new dialog without meeting a
    // stale entry.
    std::unique_ptr<OpenDialog> owned = std::move(*it);
    dialogs.erase(it);
    // Disconnected before hiding, so no later response can reach this entry after it is freed when
    // owned goes out of scope.
    g_signal_handler_disconnect(owned->native.get(), owned->handler);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(owned->native.get()));
    owned->done(std::move(path));
    return;
  }
}

void OnResponse(GtkNativeDialog* native, int response, gpointer data) {
  std::string path;
  // Cancel, close and every other response leave path empty, which means "".
  if (response == GTK_RESPONSE_ACCEPT) {
    glib::CharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native)));
    if (file) path = file.get();
  }
  Finish(static_cast<OpenDialog*>(data), std::move(path));
}

}  // namespace

void ShowFileDialog(GtkWindow* parent, const FileDialogRequest& request,
                    std::function<void(std::string path)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == FileDialogKind::kSelectFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (request.kind == FileDialogKind::kSave) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  auto dialog = std::make_unique<OpenDialog>();
  dialog->native = glib::Adopt(
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "_Cancel"));
  dialog->done = std::move(done);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->native.get());
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.kind == FileDialogKind::kSave) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog->native.get()), TRUE);
  OpenDialog* raw = dialog.get();
  raw->handler = g_signal_connect(raw->native.get(), "response", G_CALLBACK(OnResponse), raw);
  // Listed before it is shown, so a response that arrives during show still finds its entry.
  OpenDialogs().push_back(std::move(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->native.get()));
}

void CloseAllFileDialogs() {
  while (!OpenDialogs().empty()) Finish(OpenDialogs().front().get(), "");
}

}  // namespace velmorin
