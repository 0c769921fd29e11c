// The App's server address, connection check and update check: thin
// bindings of the network layer to the App's settings and cached base URL.
#include "engine/app.h"
#include "engine/network_records.h"
#include "net/server_url.h"
#include "net/transfer_api_client.h"
#include "net/update_check.h"

namespace velmorin {

void App::setNetworkSettings(NetworkSettings settings) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  settings_ = std::move(settings);
}

NetworkSettings App::networkSettings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_;
}

std::string App::getServerURL() {
  return velmorin::getServerURL(networkSettings().server, serverURL_);
}

ServerConnectionInfo ToRecord(const ConnectionCheck& check) {
  return {.Connected = check.connected, .SSL = check.tls, .ServerURL = check.server_url};
}

UpdateInfo ToRecord(const UpdateCheck& check) {
  UpdateInfo info;
  info.UpdateAvailable = check.update_available;
  info.CurrentVersion = check.current_version;
  info.LatestVersion = check.latest_version;
  info.DownloadURL = check.download_url;
  return info;
}

ServerConnectionInfo App::CheckServerConnection() {
  return ToRecord(velmorin::CheckServerConnection(networkSettings().server, serverURL_));
}

UpdateInfo App::CheckForUpdates() {
  return ToRecord(velmorin::CheckForUpdates(networkSettings().update));
}

}  // namespace velmorin
