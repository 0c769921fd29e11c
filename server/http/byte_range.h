// The one form of the Range request header that downloads honour: an
// open-ended "bytes=N-", which asks for the rest of a transfer from byte N
// on, as a client sends it to go on with a download that broke off.
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmorin::server {

// N of a Range header "bytes=N-" with N > 0 (blanks around the parts
// allowed). nullopt for every other value: no range, "bytes=0-" (the whole
// transfer), closed or suffix ranges, several ranges, other units and
// malformed values. The download then answers whole, as HTTP allows a server
// that does not serve such a range to do.
std::optional<int64_t> OpenEndedRangeStart(std::string_view header);

}  // namespace velmorin::server
