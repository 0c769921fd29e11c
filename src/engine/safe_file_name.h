// SafeFileName: turns a file name chosen by someone else (the sender, through
// a container's metadata) into a name that is safe to show and to create in a
// folder the user picked.
//
// The name follows Windows' rules on every system: a name that Windows
// accepts is accepted by the other systems' file systems too (and by the
// FAT, exFAT, NTFS and SMB volumes they mount), and a received file keeps
// its name when it is copied on to a Windows machine later.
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
//  3. replaces each character that Windows forbids in a name
//     (< > : " | ? *) with "_";
//  4. removes trailing dots and spaces;
//  5. answers kFallbackFileName when nothing is left;
//  6. appends "_" to a reserved device name (CON, PRN, AUX, NUL, COM0..COM9,
//     LPT0..LPT9, also with superscript digits 1 to 3), which Windows
//     reserves in any letter case, with an extension too and with spaces
//     before it: "con.txt" becomes "con_.txt";
//  7. shortens a name longer than kMaxFileNameBytes at a character boundary,
//     keeping its extension when that is short, and applies 4 to 6 again
//     to what the cut left.
std::string SafeFileName(std::string_view name);

}  // namespace velmorin
