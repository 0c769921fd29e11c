// The CLI's English message for every outcome of the engine's transfer
// operations, and a filter that makes text from elsewhere (a sender's file
// name, a server's answer) safe to print on a terminal.
//
// Where the desktop page shows a message of its catalogue for an outcome,
// the English text here is that catalogue's English text, byte for byte.
// Thread-safety: pure functions over a constant table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/outcome_text.h"

namespace velmorin::cli {

// The message table: the English text of each outcome code for the kinds
// of operation it applies to. A row's `key` names the page catalogue's entry
// with the same text, or is empty.
const std::vector<OutcomeRow>& MessageRows();

// Comes before a server's own words, so that they read as the server's and
// never as one of this program's messages.
inline constexpr char kServerSaysLead[] = "Too many requests (status 429). The server says: ";

// The English message for `outcome`, from MessageRows(). A rate-limited
// outcome that carries the server's own message gives that message behind
// kServerSaysLead, unless it reads as one of the window's results. The preview's success has no message of its own: "".
std::string EnglishMessage(const TransferOutcome& outcome);

// `text` without control characters (U+0000..U+001F, U+007F..U+009F, which
// include the terminal's escape sequences) and without the bidirectional
// marks, overrides and isolates; bytes that are not UTF-8 become U+FFFD.
std::string ForTerminal(std::string_view text);

}  // namespace velmorin::cli
