// The App's transfer operations as the page calls them, through a fake
// server that keeps what is uploaded and hands it out again: each answers
// the page's text of its outcome, and a preview's failure is the error's
// message.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include "engine/app.h"
#include "tests/support/fake_shell.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_folder.h"

namespace velmorin {
namespace {

TEST(AppPageResultsTest, TransferOperationsAnswerThePagesTexts) {
  TempFolder folder("velmorin-page-results-");
  const std::string source = folder.path() + "/notiz.txt";
  std::ofstream(source, std::ios::binary) << "Hallo";

  std::mutex mutex;
  std::string stored;  // guarded by mutex
  LoopbackHttpServer server;
  server.http().Get("/upload",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  server.http().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    stored = req.get_file_value("myFile").content;
    res.set_content("OK\n", "text/plain");
  });
  server.http().Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stored.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(stored, "application/octet-stream");
  });
  server.Start();
  FakeShell shell;
  App app;
  app.startup(&shell);
  app.setServerURL(server.base_url());

  Result<DownloadMetadata> nothing = app.GetDownloadInfo("Abc-Def-123");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.status().message(),
            "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits "
            "heruntergeladen oder abgelaufen)!");

  EXPECT_EQ(app.UploadFile(source, "Abc-Def-123"),
            "Erfolg! 'notiz.txt' wurde Ende-zu-Ende verschlüsselt hochgeladen.");

  Result<DownloadMetadata> info = app.GetDownloadInfo("Abc-Def-123");
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->Filename, "notiz.txt");
  EXPECT_EQ(info->SizeStr, "5 B");
  // The fake hands the container out to any code: another does not open it.
  Result<DownloadMetadata> wrong = app.GetDownloadInfo("Xyz-Def-123");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(), "Falscher Abholcode! Entschlüsselung fehlgeschlagen.");

  const std::string target = folder.path() + "/empfangen.txt";
  EXPECT_EQ(app.DownloadFile("Abc-Def-123", target),
            "Erfolg! 'notiz.txt' (5 B) sicher gespeichert.");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Hallo");
  EXPECT_EQ(app.DownloadFile("Abc-Def-123", ""),
            "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)");
}

}  // namespace
}  // namespace velmorin
