// The update check: fetches the vendor's update manifest, compares the
// version it names with the program's own and answers an UpdateCheck.
//
// Manifest: a JSON object with the optional text members "version" and
// "download_url" and an optional object "client" with the same two members;
// a non-empty text inside "client" wins over the top-level one. Member names
// match in any letter case, an exact match first.
// Thread-safety: every function may be called from any thread; nothing is
// shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin {

// What the check found: whether `latest_version` is newer than the
// program's own `current_version`, and the page to download it from.
struct UpdateCheck {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::string download_url;
};

struct UpdateCheckSettings {
  // https://<vendor host>/velmorin/version.json
  std::string manifest_url;
  // The program's own version text ("v3.1.0").
  std::string current_version;
  // The product download page, answered when there is no update to name.
  std::string download_page;
  // Bound of the whole exchange: connection, redirects and body.
  std::chrono::milliseconds timeout{5000};
  // Certificates to trust instead of the system's (tests).
  std::string ca_file;

  static UpdateCheckSettings FromBuild();
};

// The largest manifest that is read; a longer body counts as a failed read.
inline constexpr size_t kManifestSizeLimit = 1 << 20;

// The record answered whenever the check finds nothing or fails: no update,
// both versions the program's own, the download page.
UpdateCheck InitialUpdateCheck(const UpdateCheckSettings& settings);

// Fetches the manifest (GET with "Cache-Control: no-cache" and
// "Pragma: no-cache", no cancellation, `settings.timeout` overall) and
// answers what it says. Never fails: every failure (no response, a status
// other than 200, a failed or oversized read, no JSON object, a member of
// the wrong type, no version) answers InitialUpdateCheck().
UpdateCheck CheckForUpdates(const UpdateCheckSettings& settings);

// The update record for a manifest body that arrived with status 200 (a
// leading UTF-8 byte-order mark is skipped). Same failure rules as above.
UpdateCheck UpdateCheckFromManifest(const UpdateCheckSettings& settings, std::string_view body);

// One signed 64-bit integer per dot-separated part of `version`: a leading
// "v", then a leading "V", is dropped, white space is trimmed, and each part
// reads the decimal number at its start (after white space other than a line
// break, with one optional sign); a part without a number, or whose number
// does not fit, reads as 0.
std::vector<int64_t> parseVersionNumbers(std::string_view version);

// Whether `latest` denotes a higher version than `current`, comparing the
// numbers from the left with a missing part counting as 0.
bool isNewerVersion(std::string_view current, std::string_view latest);

}  // namespace velmorin
