// English messages for the engine's German result texts, and a filter that
// makes text from elsewhere (a sender's file name, a server's answer) safe to
// print on a terminal.
//
// The English texts are the page catalogue's English texts for the same
// keys, byte for byte; the desktop page maps the result texts the same way.
// A text that no rule knows is printed as it is (in German).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmorin::cli {

// One mapping rule: if any of `needles` occurs in a result text, the message
// is `english`. `key` names the catalogue entry the text comes from.
struct ResultRule {
  std::vector<std::string_view> needles;
  std::string_view key;
  std::string_view english;
};

// The rules in the order they are tried.
const std::vector<ResultRule>& ResultRules();

// English text of the success messages ({file} and {size} are filled in).
inline constexpr std::string_view kUploadSuccessEnglish =
    "Success! '{file}' was uploaded end-to-end encrypted.";
inline constexpr std::string_view kDownloadSuccessEnglish =
    "Success! '{file}' ({size}) saved securely.";

// The English message for one of the engine's result texts (UploadFile,
// DownloadFile, GetDownloadInfo's error text):
//  1. "" gives "".
//  2. The upload success text "Erfolg! '<name>' wurde ..." and the download
//     success text "Erfolg! '<name>' (<size>) sicher gespeichert." give the
//     English success messages with the name (and size) taken over.
//  3. Otherwise the first rule whose needle occurs in the text gives its
//     English text.
//  4. Otherwise the text itself.
std::string EnglishResultText(std::string_view text);

// `text` without control characters (U+0000..U+001F, U+007F..U+009F, which
// include the terminal's escape sequences) and without the bidirectional
// marks, overrides and isolates; bytes that are not UTF-8 become U+FFFD.
std::string ForTerminal(std::string_view text);

}  // namespace velmorin::cli
