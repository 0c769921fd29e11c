// Strict checks of how a request's body is framed. Proxies and servers that
// read an ambiguous framing differently are how requests get smuggled, so
// anything but one plain Content-Length or "Transfer-Encoding: chunked" is
// refused before the body is read.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorin::server {

// The HTTP status that refuses a request with these headers (name, value;
// names in any letter case), or 0 when its framing is sound:
//   400  Content-Length that is not a plain number, several Content-Length
//        values that differ, or Content-Length together with
//        Transfer-Encoding;
//   501  a Transfer-Encoding other than exactly "chunked" (one header, any
//        letter case).
int FramingError(const std::vector<std::pair<std::string, std::string>>& headers);

// True when `content_type` is "multipart/form-data" (any letter case) with a
// boundary parameter.
bool IsMultipartForm(std::string_view content_type);

}  // namespace velmorin::server
