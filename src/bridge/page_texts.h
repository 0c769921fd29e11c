// The page's result texts: the one table that turns a TransferOutcome into
// the German text that UploadFile, DownloadFile and GetDownloadInfo hand the
// page (app_page_results.cc). The page tells success by the prefix
// "Erfolg!" and maps the other texts to its own messages, so every text is
// produced byte for byte as it is written in the table.
// Thread-safety: pure functions over a constant table.
#pragma once

#include <string>
#include <string_view>

#include "engine/transfer_outcome.h"

namespace velmorin {

// Shown when a 429 answer carries no text of its own.
inline constexpr char kRateLimitText[] =
    "Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.";

// Comes before a server's own words in a result text, so that they read as
// the server's and never as one of this program's results. The page shows
// them behind the same lead-in in its own language.
inline constexpr char kServerMessageLead[] = "Meldung des Servers: ";

// The page's text for `outcome`:
//  - kUploaded: "Erfolg! '<name>' wurde Ende-zu-Ende verschlüsselt hochgeladen.";
//  - kSaved: "Erfolg! '<name>' (<formatFileSize(size)>) sicher gespeichert.";
//  - kRateLimited: kServerMessageLead and the server's text when there is
//    one that does not read as one of our own results (ReadsAsOwnResult),
//    else the fixed rate-limit text;
//  - kOtherStatus: the upload's rejection or the download's server-error
//    text with the status number;
//  - everything else: the fixed text of the outcome for its kind.
// kPreviewed has no text of its own (the preview answers its metadata): "".
std::string PageText(const TransferOutcome& outcome);

// Whether a text from elsewhere (a server's 429 message) would read as one of
// our own results: it begins with "Erfolg" (any letter case), or it holds a
// text of the table, or a part of one around its name or number that is at
// least eight bytes long. Such a text is never shown as the server's.
bool ReadsAsOwnResult(std::string_view text);

}  // namespace velmorin
