// Texts for transfer outcomes, as the program's edges write them (the page's
// German result texts, the CLI's English messages): a table of rows, each
// the text of one outcome code for some kinds of operation, with
// placeholders that are filled from the outcome.
// Thread-safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/transfer_outcome.h"

namespace velmorin {

// The bit of `kind` in a row's set of kinds.
constexpr unsigned KindBit(TransferKind kind) { return 1u << static_cast<unsigned>(kind); }
inline constexpr unsigned kUploadOnly = KindBit(TransferKind::kUpload);
inline constexpr unsigned kPreviewOnly = KindBit(TransferKind::kPreview);
inline constexpr unsigned kDownloadOnly = KindBit(TransferKind::kDownload);
inline constexpr unsigned kReceiving = kPreviewOnly | kDownloadOnly;
inline constexpr unsigned kEveryKind = kUploadOnly | kReceiving;

// The text of `code` for the kinds in the bit set `kinds`. "{file}",
// "{size}" and "{status}" stand for the outcome's name, its formatted size
// and its HTTP status. `key` may name an entry of the page's catalogue with
// the same text (empty: none).
struct OutcomeRow {
  OutcomeCode code;
  unsigned kinds;
  std::string_view key;
  std::string_view text;
};

// The first row of `rows` for the outcome's code and kind; null when none.
const OutcomeRow* FindOutcomeRow(std::span<const OutcomeRow> rows, const TransferOutcome& outcome);

// `text` with its placeholders filled in from `outcome`, in one pass, so
// that a value that itself looks like a placeholder stays as it is.
std::string FillOutcomeText(std::string_view text, const TransferOutcome& outcome);

// The filled text of the outcome's row in `rows`; "" when it has none.
std::string OutcomeText(std::span<const OutcomeRow> rows, const TransferOutcome& outcome);

}  // namespace velmorin
