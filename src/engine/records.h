// The records that bound operations hand to the page, and their JSON form.
// Each becomes a JSON object with exactly these keys, in this order
// (ordered_json keeps insertion order).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace velmorin {

struct PathInfo {
  std::string Name;
  std::string SizeStr;
  bool IsDir = false;
};

struct ServerConnectionInfo {
  bool Connected = false;
  bool SSL = false;
  std::string ServerURL;
};

struct DownloadMetadata {
  std::string Filename;
  int64_t Size = 0;
  bool IsDir = false;
  std::string SizeStr;
};

struct UpdateInfo {
  bool UpdateAvailable = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string Changelog;
};

inline nlohmann::ordered_json ToJson(const PathInfo& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["size_str"] = r.SizeStr;
  j["is_dir"] = r.IsDir;
  return j;
}

inline nlohmann::ordered_json ToJson(const ServerConnectionInfo& r) {
  nlohmann::ordered_json j;
  j["connected"] = r.Connected;
  j["ssl"] = r.SSL;
  j["server_url"] = r.ServerURL;
  return j;
}

inline nlohmann::ordered_json ToJson(const DownloadMetadata& r) {
  nlohmann::ordered_json j;
  j["filename"] = r.Filename;
  j["size"] = r.Size;
  j["is_dir"] = r.IsDir;
  j["size_str"] = r.SizeStr;
  return j;
}

inline nlohmann::ordered_json ToJson(const UpdateInfo& r) {
  nlohmann::ordered_json j;
  j["update_available"] = r.UpdateAvailable;
  j["current_version"] = r.CurrentVersion;
  j["latest_version"] = r.LatestVersion;
  j["download_url"] = r.DownloadURL;
  j["changelog"] = r.Changelog;
  return j;
}

}  // namespace velmorin
