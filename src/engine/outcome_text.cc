/*
 * Turns a transfer outcome into text from a table the caller supplies. FindOutcomeRow picks the
 * first row matching the outcome's code and kind, FillOutcomeText fills in that row's
 * placeholders, and OutcomeText chains the two, answering an empty string when no row matches.
 */
#include "engine/outcome_text.h"

#include "base/format_size.h"

namespace velmorin {

const OutcomeRow* FindOutcomeRow(std::span<const OutcomeRow> rows, const TransferOutcome& outcome) {
  for (const OutcomeRow& row : rows) {
    if (row.code == outcome.code && (row.kinds & KindBit(outcome.kind)) != 0) return &row;
  }
  return nullptr;
}

std::string FillOutcomeText(std::string_view text, const TransferOutcome& outcome) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    std::string_view rest = text.substr(pos);
    if (rest.starts_with("{file}")) {
      out += outcome.name;
      // Skips the six characters of "{file}". The name is appended and never rescanned, so a name
      // that contains "{size}" stays as written.
      pos += 6;
    } else if (rest.starts_with("{size}")) {
      out += formatFileSize(outcome.size);
      pos += 6;
    } else if (rest.starts_with("{status}")) {
      out += std::to_string(outcome.status);
      pos += 8;
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

std::string OutcomeText(std::span<const OutcomeRow> rows, const TransferOutcome& outcome) {
  const OutcomeRow* row = FindOutcomeRow(rows, outcome);
  return row == nullptr ? std::string() : FillOutcomeText(row->text, outcome);
}

}  // namespace velmorin
