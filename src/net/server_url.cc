#include "net/server_url.h"

#include <cstdint>
#include <cstdlib>

#include "base/build_config.h"
#include "base/executable_dir.h"
#include "base/file_stream.h"
#include "base/text_util.h"
#include "net/http_client.h"
#include "net/transfer_api_client.h"

namespace velmorin {

std::string ServerUrlCache::Load() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

void ServerUrlCache::Store(std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_.swap(url);  // the old text is freed after the unlock
}

ServerSettings ServerSettings::FromBuild() {
  ServerSettings settings;
  settings.https_default = std::string("https://") + build::kDefaultServerHost;
  settings.http_default = std::string("http://") + build::kDefaultServerHost;
  settings.config_dir = ExecutableDir().value_or("");
  return settings;
}

std::string NormalizeServerURL(std::string_view configured) {
  std::string_view url = TrimSpace(configured);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return ReplaceAll(url, ":8080", "");
}

namespace {

// The whole content of `path` (UTF-8, on Windows too), or nullopt when it
// cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  Result<FileSource> file = FileSource::Open(path);
  if (!file.ok()) return std::nullopt;
  std::string content;
  uint8_t buffer[4096];
  for (;;) {
    Result<size_t> n = file->Read(buffer);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

}  // namespace

std::string getServerURL(const ServerSettings& settings, ServerUrlCache& cache,
                         const CancelContextPtr& cancel) {
  if (const char* env = std::getenv(kServerEnvVar); env != nullptr && !TrimSpace(env).empty()) {
    return NormalizeServerURL(env);
  }
  if (!settings.config_dir.empty()) {
    // Joined as text: a std::filesystem::path would take a UTF-8 folder in
    // the ANSI code page on Windows.
    std::string path = settings.config_dir + "/" + kServerFileName;
    if (std::optional<std::string> content = ReadWholeFile(path);
        content && !TrimSpace(*content).empty()) {
      return NormalizeServerURL(*content);
    }
  }
  if (std::string cached = cache.Load(); !cached.empty()) return cached;

  HttpClient client(ProbeClientOptions(settings, settings.probe_timeout));
  for (const std::string& candidate : {settings.https_default, settings.http_default}) {
    if (Probe(client, candidate, cancel).reachable) {
      cache.Store(candidate);
      return candidate;
    }
    if (cancel && cancel->IsCancelled()) return settings.https_default;
  }
  cache.Store(settings.https_default);
  return settings.https_default;
}

}  // namespace velmorin
