#include "bridge/bindings.h"

#include "engine/app.h"

namespace velmorin {

namespace {

template <typename Method>
void Add(BindingTable& table, const std::string& name, Method method) {
  table.emplace(name, bridge::Bind(name, method));
}

}  // namespace

BindingTable MakeBindings() {
  BindingTable table;
  // One line per operation the page may call, under the page's name. The
  // lifecycle hooks and the registry's internal operations stay out.
  Add(table, "GetAppVersion", &App::GetAppVersion);
  Add(table, "GetAdURL", &App::GetAdURL);
  Add(table, "OpenURL", &App::OpenURL);
  Add(table, "OpenEmail", &App::OpenEmail);
  Add(table, "SelectFile", &App::SelectFile);
  Add(table, "SelectFolder", &App::SelectFolder);
  Add(table, "GetPathInfo", &App::GetPathInfo);
  Add(table, "SelectSavePath", &App::SelectSavePath);
  Add(table, "CancelTransfer", &App::CancelTransfer);
  Add(table, "IsTransferActive", &App::IsTransferActive);
  Add(table, "ConfirmQuit", &App::ConfirmQuit);
  Add(table, "UploadFile", &App::UploadFile);
  Add(table, "GetDownloadInfo", &App::GetDownloadInfo);  // refused with the error's text
  Add(table, "DownloadFile", &App::DownloadFile);
  Add(table, "CheckServerConnection", &App::CheckServerConnection);
  Add(table, "CheckForUpdates", &App::CheckForUpdates);
  return table;
}

}  // namespace velmorin
