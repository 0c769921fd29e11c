// Serves the embedded page files to the web view.
//
// A request is reduced to a path inside the embedded folder; a handler
// answers it with a status, a content type, the body and response headers.
// Handlers compose: NoCacheMiddleware wraps the file handler so that every
// response carries headers that forbid caching.
// Thread-safety: handlers are immutable after creation and may be called
// from any thread; bodies point into static data.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/common/embedded_file.h"

namespace velmorin {

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::span<const unsigned char> body;
  // Header names are unique (case-insensitively); order is kept.
  std::vector<std::pair<std::string, std::string>> headers;

  // Sets a header, replacing every earlier value of the same name.
  void SetHeader(std::string_view name, std::string_view value);
  // The value of a header, or "" when it is absent.
  std::string Header(std::string_view name) const;
};

using AssetHandler = std::function<AssetResponse(const std::string& path)>;

// The scheme and host under which the page is served, e.g.
// "velmorin://app/index.html".
inline constexpr std::string_view kPageScheme = "velmorin";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "velmorin://app";
inline constexpr std::string_view kPageStartUri = "velmorin://app/index.html";

// Answers each embedded file by its path ("" and "/" mean "index.html"; a
// leading "/" is ignored); 404 with an empty body for anything else.
AssetHandler FileHandler(EmbeddedFiles files);

// Wraps `next`: each response gets "Cache-Control: no-cache, no-store,
// must-revalidate", "Pragma: no-cache" and "Expires: 0", replacing any
// earlier values.
AssetHandler NoCacheMiddleware(AssetHandler next);

// The path inside the embedded folder that an address of the page names:
// percent-decoded, without query and fragment. Answers false for an address
// outside kPageOrigin.
bool PagePathFromUri(std::string_view uri, std::string* path);
// The same for the page served under `origin` (scheme and host, no "/").
bool PagePathFromUri(std::string_view origin, std::string_view uri, std::string* path);

}  // namespace velmorin
