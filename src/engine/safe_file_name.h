// SafeFileName: turns a file name chosen by someone else (the sender, through
// a container's metadata) into a name that is safe to show and to create in a
// folder the user picked.
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorin {

// Answered for a name that is empty, "." or ".." after cleaning.
inline constexpr char kFallbackFileName[] = "download";

// The longest name, in bytes, that SafeFileName answers.
inline constexpr size_t kMaxFileNameBytes = 255;

// An extension (from the last ".") of at most this many bytes survives the
// shortening of a long name.
inline constexpr size_t kMaxKeptExtensionBytes = 32;

// Cleans `name`:
//  1. keeps only its last path element (separators "/" and "\"; trailing
//     separators are ignored, so "photos/" gives "photos");
//  2. removes control characters (U+0000..U+001F, U+007F..U+009F) and the
//     bidirectional marks, overrides and isolates (U+061C, U+200E, U+200F,
//     U+202A..U+202E, U+2066..U+2069); bytes that are not UTF-8 become U+FFFD;
//  3. answers kFallbackFileName when nothing, "." or ".." is left;
//  4. shortens a name longer than kMaxFileNameBytes at a character boundary,
//     keeping its extension when that is short.
std::string SafeFileName(std::string_view name);

}  // namespace velmorin
