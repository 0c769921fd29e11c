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

#include "engine/transfer_outcome.h"

namespace velmorin::cli {

// One row of the message table: the English text of `code` for the kinds in
// the bit set `kinds` (bit n is TransferKind n). "{file}", "{size}" and
// "{status}" stand for the outcome's name, its formatted size and its HTTP
// status. `key` names the page catalogue's entry with the same text, or is
// empty.
struct MessageRow {
  OutcomeCode code;
  unsigned kinds;
  std::string_view key;
  std::string_view english;
};

const std::vector<MessageRow>& MessageRows();

// Comes before a server's own words, so that they read as the server's and
// never as one of this program's messages.
inline constexpr char kServerSaysLead[] = "Too many requests (status 429). The server says: ";

// The English message for `outcome`, from MessageRows(). A rate-limited
// outcome that carries the server's own message gives that message behind
// kServerSaysLead. The preview's success has no message of its own: "".
std::string EnglishMessage(const TransferOutcome& outcome);

// `text` without control characters (U+0000..U+001F, U+007F..U+009F, which
// include the terminal's escape sequences) and without the bidirectional
// marks, overrides and isolates; bytes that are not UTF-8 become U+FFFD.
std::string ForTerminal(std::string_view text);

}  // namespace velmorin::cli
