#include "cli/result_messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace velmorin::cli {
namespace {

TEST(ResultMessagesTest, EngineTextsBecomeTheirEnglishMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Erfolg! 'Fotos.zip' wurde Ende-zu-Ende verschlüsselt hochgeladen.",
       "Success! 'Fotos.zip' was uploaded end-to-end encrypted."},
      {"Erfolg!  'x'\twurde", "Success! 'x' was uploaded end-to-end encrypted."},
      {"Erfolg! '' wurde", "Erfolg! '' wurde"},
      {"Erfolg! 'a b.txt' (1.5 KB) sicher gespeichert.",
       "Success! 'a b.txt' (1.5 KB) saved securely."},
      // A placeholder inside a file name is taken over as it is.
      {"Erfolg! '{size}' (3 B) sicher gespeichert.", "Success! '{size}' (3 B) saved securely."},
      // An apostrophe in the name matches neither success text: shown as it is.
      {"Erfolg! 'it's.txt' (3 B) sicher gespeichert.",
       "Erfolg! 'it's.txt' (3 B) sicher gespeichert."},
      {"Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder "
       "abgelaufen)!",
       "Invalid pickup code or file not found (may be expired or already downloaded)!"},
      {"Falscher Abholcode! Entschlüsselung fehlgeschlagen.",
       "Incorrect pickup code! Decryption failed."},
      {"Server nicht erreichbar!", "Server unreachable!"},
      {"Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.",
       "Rate limit reached: Too many requests. Please wait 5 minutes."},
      // The server's own English rate-limit answer, passed on by the engine.
      {"Rate limit reached: Too many requests. Please wait 5 minutes.",
       "Rate limit reached: Too many requests. Please wait 5 minutes."},
      {"Upload fehlgeschlagen. Bitte erneut versuchen.", "Upload failed. Please try again."},
      {"Übertragung abgebrochen.", "Transfer canceled."},
      {"Download abgebrochen.", "Download canceled."},
      {"Keine Datei ausgewählt!", "No file selected!"},
      {"Fehler: Zugriff verweigert (403).", "Error: Access denied (403)."},
      {"Der Abholcode muss aus mindestens 6 Zeichen bestehen!",
       "The pickup code must be at least 6 characters long!"},
      {"Keinen Abholcode eingegeben!", "Please enter a pickup code!"},
      {"Abbruch.", "Operation cancelled."},
      // No mapping: the German text stays.
      {"Fehler beim Server (Status 500).", "Fehler beim Server (Status 500)."},
      {"Konnte Zieldatei nicht anlegen!", "Konnte Zieldatei nicht anlegen!"},
      {"Fehler bei der Übertragung oder Entschlüsselung!",
       "Fehler bei der Übertragung oder Entschlüsselung!"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EnglishResultText(text), want);
  }
}

TEST(ResultMessagesTest, ForTerminalDropsControlAndDirectionCharacters) {
  EXPECT_EQ(ForTerminal("plain Ünïcødé 名前"), "plain Ünïcødé 名前");
  EXPECT_EQ(ForTerminal("a\x1b]0;title\x07"
                        "b\x1b[2Jc\r\nd"),
            "a]0;titleb[2Jcd");
  EXPECT_EQ(ForTerminal("invoice\u202Efdp.exe\xc2\x9b"), "invoicefdp.exe");
  EXPECT_EQ(ForTerminal("bad\xff"), "bad\uFFFD");
}

// --- The texts above must stay those of the desktop page ---------------------

std::string ReadPageScript() {
  std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/src/frontend/assets/app.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The English text of `key` in the page's catalogue ("" when not found).
std::string PageEnglish(const std::string& script, const std::string& key) {
  const size_t en = script.find("\n    en: {");
  const size_t end = script.find("\n    },", en);
  if (en == std::string::npos || end == std::string::npos) return "";
  const std::string block = script.substr(en, end - en);
  size_t at = 0;
  while ((at = block.find(key + ":", at)) != std::string::npos) {
    const bool whole_key = at > 0 && std::isspace(static_cast<unsigned char>(block[at - 1]));
    at += key.size() + 1;
    if (!whole_key) continue;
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
  for (const ResultRule& rule : ResultRules()) {
    SCOPED_TRACE(std::string(rule.key));
    EXPECT_EQ(PageEnglish(script, std::string(rule.key)), rule.english);
  }
  EXPECT_EQ(PageEnglish(script, "statusUploadSuccess"), kUploadSuccessEnglish);
  EXPECT_EQ(PageEnglish(script, "statusDownloadSuccess"), kDownloadSuccessEnglish);
}

struct PageRow {
  std::vector<std::string> needles;
  std::string key;
};

// The rows of the page's RESULT_ROWS literal: [[needle, ...], key] each.
std::vector<PageRow> PageResultRows(const std::string& script) {
  const size_t begin = script.find("const RESULT_ROWS = [");
  const size_t end = script.find("\n];", begin);
  std::vector<PageRow> rows;
  if (begin == std::string::npos || end == std::string::npos) return rows;
  int depth = 0;
  for (size_t i = script.find('[', begin); i < end; ++i) {
    const char c = script[i];
    if (c == '[') {
      if (++depth == 2) rows.emplace_back();
    } else if (c == ']') {
      --depth;
    } else if (c == '"') {
      const size_t close = script.find('"', i + 1);
      std::string text = script.substr(i + 1, close - i - 1);
      if (depth == 3) rows.back().needles.push_back(text);
      if (depth == 2) rows.back().key = text;
      i = close;
    }
  }
  return rows;
}

TEST(ResultMessagesTest, RulesMatchThePagesResultMappingInOrder) {
  const std::vector<PageRow> rows = PageResultRows(ReadPageScript());
  // The page has ten rows; the rules after them cover texts the page never
  // maps (it checks the code itself, and it cannot cancel a preview).
  ASSERT_EQ(rows.size(), 10u);
  ASSERT_GE(ResultRules().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const ResultRule& rule = ResultRules()[i];
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(rows[i].key, rule.key);
    EXPECT_EQ(rows[i].needles, std::vector<std::string>(rule.needles.begin(), rule.needles.end()));
  }
}

}  // namespace
}  // namespace velmorin::cli
