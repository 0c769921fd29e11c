// The transfer server's base URL: where it comes from and the cached value.
//
// getServerURL takes the first of: the environment variable VELMORIN_SERVER,
// the file "server.txt" in the executable's folder (both read anew on every
// call and normalised), the cached base URL, and a probe of the default
// server (https form first, then the http form), whose outcome is cached.
// Thread-safety: ServerUrlCache may be used from any thread; the functions
// are safe to call concurrently with the same cache.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_context.h"

namespace velmorin {

// Environment variable that names the transfer server.
inline constexpr char kServerEnvVar[] = "VELMORIN_SERVER";
// File beside the executable that names the transfer server.
inline constexpr char kServerFileName[] = "server.txt";

// The cached base URL: empty at start, then replaced whole. A reader sees
// either the old or the new text, never a mix.
class ServerUrlCache {
 public:
  ServerUrlCache() = default;
  ServerUrlCache(const ServerUrlCache&) = delete;
  ServerUrlCache& operator=(const ServerUrlCache&) = delete;

  std::string Load() const;
  void Store(std::string url);

 private:
  mutable std::mutex mutex_;
  std::string url_;  // guarded by mutex_
};

// Where base-URL resolution and the server probes look.
struct ServerSettings {
  // The default server's two forms, differing only in the scheme.
  std::string https_default;
  std::string http_default;
  // Folder searched for "server.txt"; empty when the executable's folder is
  // not known (the file is then skipped).
  std::string config_dir;
  // Certificates to trust instead of the system's (tests); see
  // HttpClientOptions::ca_file.
  std::string ca_file;
  // Time limit of each probe.
  std::chrono::milliseconds probe_timeout{8000};

  // The program's own settings: the default server host of the build and
  // the folder of the running executable.
  static ServerSettings FromBuild();
};

// A configured base URL made usable: white space trimmed at both ends, every
// trailing "/" removed, then every ":8080" removed wherever it stands.
// Nothing else is changed or checked.
std::string NormalizeServerURL(std::string_view configured);

// The base URL to use now. Never fails: see the top of this file. Probing
// the defaults (only with no configuration and an empty cache) takes up to
// twice the probe time limit; when neither form answers with a reachable
// status the https form is cached and returned.
// `cancel` (may be null) is the context of the transfer that asks: its
// cancel ends a probe of the defaults at once, and the https form is then
// returned without being cached, so that a later resolution probes again.
std::string getServerURL(const ServerSettings& settings, ServerUrlCache& cache,
                         const CancelContextPtr& cancel = nullptr);

}  // namespace velmorin
