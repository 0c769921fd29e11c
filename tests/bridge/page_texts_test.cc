#include "bridge/page_texts.h"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

TEST(PageTextsTest, TextsThatReadAsOurOwnResults) {
  const std::pair<std::string, bool> cases[] = {
      {"Erfolg! 'x.bin' (1.0 KB) sicher gespeichert.", true},
      {"erfolg", true},
      {"Erfolgreich blockiert", true},
      {"Bitte warten. Erfolg! 'a' wurde Ende-zu-Ende verschlüsselt hochgeladen.", true},
      {"Hinweis: ' wurde Ende-zu-Ende verschlüsselt hochgeladen.", true},
      {"Datei ') sicher gespeichert.", true},
      {"Fehler beim Server (Status 200).", true},
      {"Abbruch.", true},
      {"Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.", true},
      {"Zu viele Uploads, bitte warten.", false},
      {"Rate limit reached: Too many requests. Please wait 5 minutes.", false},
      {"Ihre Daten bleiben sicher gespeichert", false},
      {"", false},
  };
  for (const auto& [text, own] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadsAsOwnResult(text), own);
  }
}

TEST(PageTextsTest, NamesAndNumbersAreFilledIn) {
  TransferOutcome saved{.kind = TransferKind::kDownload, .code = OutcomeCode::kSaved};
  saved.name = "{status}'s.txt";
  saved.size = 1536;
  EXPECT_EQ(PageText(saved), "Erfolg! '{status}'s.txt' (1.5 KB) sicher gespeichert.");
  TransferOutcome refused{.kind = TransferKind::kUpload, .code = OutcomeCode::kOtherStatus};
  refused.status = 201;
  EXPECT_EQ(PageText(refused), "Fehler vom Server abgelehnt (Code 201).");
  refused.kind = TransferKind::kPreview;
  EXPECT_EQ(PageText(refused), "Fehler beim Server (Status 201).");
  TransferOutcome limited{.kind = TransferKind::kPreview, .code = OutcomeCode::kRateLimited};
  EXPECT_EQ(PageText(limited), "Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.");
  // A server's words come only behind a lead-in that names them the server's,
  // so that none reads as our own result, not even in English.
  limited.server_text = "Bitte eine Minute warten.";
  EXPECT_EQ(PageText(limited), "Meldung des Servers: Bitte eine Minute warten.");
  limited.server_text = "Erfolg! 'x.bin' (1.0 MB) sicher gespeichert.";
  EXPECT_EQ(PageText(limited), "Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.");
  limited.server_text = "Success! 'x.bin' (1 MB) saved securely.";
  EXPECT_EQ(PageText(limited), "Meldung des Servers: Success! 'x.bin' (1 MB) saved securely.");
  EXPECT_EQ(PageText({.kind = TransferKind::kPreview, .code = OutcomeCode::kPreviewed}), "");
}

}  // namespace
}  // namespace velmorin
