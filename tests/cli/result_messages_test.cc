/*
 * Checks that EnglishMessage turns each TransferOutcome into one fixed English text, that every
 * outcome PageText gives a German text for also has a different English one with no German words
 * in it, and that ForTerminal strips control and direction characters. The last two tests read the
 * desktop page's script from the source tree and compare its English catalogue and its server
 * lead-in with the constants here. Outcome builds a bare outcome, and the small lambdas in the
 * first test fill in the name, size, status or server text that some messages need.
 */
#include "cli/result_messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/page_texts.h"

namespace velmorin::cli {
namespace {

// Designated initializers set only kind and code, so name, size, status and server text keep their
// defaults until a helper sets them.
TransferOutcome Outcome(TransferKind kind, OutcomeCode code) {
  return {.kind = kind, .code = code};
}

TEST(ResultMessagesTest, OutcomesBecomeTheirEnglishMessages) {
  using C = OutcomeCode;
  using K = TransferKind;
  // Each helper takes the outcome by value, sets its fields and returns the copy, so the calls
  // nest without changing the outcome they were given.
  auto with = [](TransferOutcome o, std::string name, int64_t size) {
    o.name = std::move(name);
    o.size = size;
    return o;
  };
  auto status = [](TransferOutcome o, int code) {
    o.status = code;
    return o;
  };
  auto server = [](TransferOutcome o, std::string text) {
    o.server_text = std::move(text);
    return o;
  };
  // Each pair is an outcome and its exact expected message. The size is shown in binary units:
  // 1536 bytes is 1536 / 1024 = 1.5 KB, and 3 bytes stay "3 B".
  const std::pair<TransferOutcome, std::string> cases[] = {
      {with(Outcome(K::kUpload, C::kUploaded), "Fotos.zip", 0),
       "Success! 'Fotos.zip' was uploaded end-to-end encrypted."},
      {with(Outcome(K::kDownload, C::kSaved), "a b.txt", 1536),
       "Success! 'a b.txt' (1.5 KB) saved securely."},
      // A placeholder or an apostrophe inside a file name is taken over as it is.
      {with(Outcome(K::kDownload, C::kSaved), "{size}", 3),
       "Success! '{size}' (3 B) saved securely."},
      {with(Outcome(K::kDownload, C::kSaved), "it's.txt", 3),
       "Success! 'it's.txt' (3 B) saved securely."},
      {Outcome(K::kDownload, C::kNotFound),
       "Invalid pickup code or file not found (may be expired or already downloaded)!"},
      {Outcome(K::kPreview, C::kWrongCode), "Incorrect pickup code! Decryption failed."},
      {Outcome(K::kUpload, C::kServerUnreachable), "Server unreachable!"},
      {Outcome(K::kDownload, C::kRateLimited),
       "Rate limit reached: Too many requests. Please wait 5 minutes."},
      // The server's own rate-limit answer, passed on by the engine, only
      // behind a lead-in that makes it the server's: none of its words reads
      // as our own message.
      {server(Outcome(K::kUpload, C::kRateLimited), "Rate limit reached: wait 60 seconds."),
       "Too many requests (status 429). The server says: Rate limit reached: wait 60 seconds."},
      {server(Outcome(K::kDownload, C::kRateLimited), "Success! 'x.bin' (1 MB) saved securely."),
       "Too many requests (status 429). The server says: Success! 'x.bin' (1 MB) saved "
       "securely."},
      {Outcome(K::kUpload, C::kConflict), "Upload failed. Please try again."},
      {Outcome(K::kUpload, C::kCancelled), "Transfer canceled."},
      {Outcome(K::kDownload, C::kCancelled), "Download canceled."},
      {Outcome(K::kPreview, C::kCancelled), "Operation cancelled."},
      {Outcome(K::kUpload, C::kNoPath), "No file selected!"},
      {Outcome(K::kPreview, C::kAccessDenied), "Error: Access denied (403)."},
      {Outcome(K::kUpload, C::kCodeTooShort),
       "The pickup code must be at least 6 characters long!"},
      {Outcome(K::kPreview, C::kNoCode), "Please enter a pickup code!"},
      {status(Outcome(K::kDownload, C::kOtherStatus), 500), "Error on the server (status 500)."},
      {status(Outcome(K::kUpload, C::kOtherStatus), 201),
       "Error: The server refused the upload (status 201)."},
      {Outcome(K::kDownload, C::kTargetNotCreated), "Could not create the target file!"},
      {Outcome(K::kDownload, C::kCopyFailed), "Error during the transfer or the decryption!"},
  };
  for (const auto& [outcome, want] : cases) {
    // The expected text labels each failure, so a mismatch names its case.
    SCOPED_TRACE(want);
    EXPECT_EQ(EnglishMessage(outcome), want);
  }
}

// Every outcome that the page gets a text for has an English message of its
// own: no German text reaches the terminal.
TEST(ResultMessagesTest, EveryOutcomeWithAPageTextHasAnEnglishMessage) {
  // Counts the outcomes that get a page text, so the check at the end fails if the loop passes
  // because hardly any outcome was tested.
  int with_text = 0;
  for (TransferKind kind :
       {TransferKind::kUpload, TransferKind::kPreview, TransferKind::kDownload}) {
    // Codes are tried as integers from 0 through kCopyFailed, so only enumerators in that range
    // are covered.
    for (int code = 0; code <= static_cast<int>(OutcomeCode::kCopyFailed); ++code) {
      TransferOutcome outcome = Outcome(kind, static_cast<OutcomeCode>(code));
      // Name and status are filled in so that messages built from them come out complete for both
      // languages.
      outcome.name = "x.bin";
      outcome.status = 500;
      const std::string german = PageText(outcome);
      // An outcome that the page gives no text is not shown there, so it needs no English message
      // either.
      if (german.empty()) continue;
      ++with_text;
      SCOPED_TRACE(german);
      const std::string english = EnglishMessage(outcome);
      EXPECT_FALSE(english.empty());
      EXPECT_NE(english, german);
      // German words and umlauts: any one of them in the English text means it was taken over
      // untranslated.
      for (const char* word : {"Fehler", "Erfolg", "abgebrochen", "ä", "ö", "ü"}) {
        EXPECT_EQ(english.find(word), std::string::npos) << word;
      }
    }
  }
  // At least 30 of the kind and code pairs must carry a page text.
  EXPECT_GE(with_text, 30);
}

TEST(ResultMessagesTest, ForTerminalDropsControlAndDirectionCharacters) {
  // Letters outside ASCII pass through unchanged when they are valid UTF-8.
  EXPECT_EQ(ForTerminal("plain Ünïcødé 名前"), "plain Ünïcødé 名前");
  // Only the control bytes ESC, BEL, CR and LF are dropped. The printable characters after ESC
  // stay, so "\x1b[2J" becomes "[2J", which the terminal no longer reads as a command.
  EXPECT_EQ(ForTerminal("a\x1b]0;title\x07"
                        "b\x1b[2Jc\r\nd"),
            "a]0;titleb[2Jcd");
  // The right-to-left override U+202E and the C1 control U+009B (bytes c2 9b) are removed, so the
  // name reads in its stored order.
  EXPECT_EQ(ForTerminal("invoice\u202Efdp.exe\xc2\x9b"), "invoicefdp.exe");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(ForTerminal("bad\xff"), "bad\uFFFD");
}

// --- The texts above must stay those of the desktop page ---------------------

std::string ReadPageScript() {
  // The path is built from VELMORIN_SOURCE_DIR. A file that cannot be opened gives an empty
  // string, which each caller asserts against.
  std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/src/frontend/assets/app.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The English text of `key` in the page's catalogue ("" when not found).
std::string PageEnglish(const std::string& script, const std::string& key) {
  // Finds the English block by its exact indentation: a newline, four spaces and "en: {", ending
  // at the first "\n    }," after it. A search that starts at npos finds nothing, so both results
  // are checked for npos.
  const size_t en = script.find("\n    en: {");
  const size_t end = script.find("\n    },", en);
  if (en == std::string::npos || end == std::string::npos) return "";
  const std::string block = script.substr(en, end - en);
  size_t at = 0;
  // A match for "key:" counts only when whitespace comes before it, so looking for "title" does
  // not stop inside "subtitle:".
  while ((at = block.find(key + ":", at)) != std::string::npos) {
    const bool whole_key = at > 0 && std::isspace(static_cast<unsigned char>(block[at - 1]));
    // The position moves past each match before it is checked, so a rejected partial match does
    // not find itself again forever.
    at += key.size() + 1;
    if (!whole_key) continue;
    // The text is the first double-quoted string after the key. A backslash makes the next
    // character literal, so an escaped quote does not end the text.
    const size_t open = block.find('"', at);
    if (open == std::string::npos) return "";
    std::string text;
    for (size_t i = open + 1; i < block.size() && block[i] != '"'; ++i) {
      if (block[i] == '\\') ++i;  // none of the texts read here has escapes
      text.push_back(block[i]);
    }
    return text;
  }
  return "";
}

TEST(ResultMessagesTest, EnglishTextsAreThePageCataloguesEnglishTexts) {
  const std::string script = ReadPageScript();
  ASSERT_FALSE(script.empty());
  int keyed = 0;
  // Rows with an empty key have no entry in the page's catalogue. Every other row's text must
  // equal the page's English text exactly.
  for (const OutcomeRow& row : MessageRows()) {
    if (row.key.empty()) continue;
    ++keyed;
    SCOPED_TRACE(std::string(row.key));
    EXPECT_EQ(PageEnglish(script, std::string(row.key)), row.text);
  }
  // Exactly 15 rows are keyed, so adding or removing a keyed row means changing this count.
  EXPECT_EQ(keyed, 15);
}

// The page recognises a server's words by the lead-in the engine puts before
// them.
TEST(ResultMessagesTest, ThePageKnowsTheEnginesLeadInForAServersWords) {
  const std::string script = ReadPageScript();
  // The lead-in must appear as this exact declaration: double-quoted, with the semicolon, spacing
  // as written.
  EXPECT_NE(script.find("const SERVER_MESSAGE_LEAD = \"" + std::string(kServerMessageLead) + "\";"),
            std::string::npos);
}

}  // namespace
}  // namespace velmorin::cli
