// The App's small bound operations, against a recording shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/safe_file_name.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_folder.h"

namespace velmorin {
namespace {

namespace fs = std::filesystem;

// Each test gets an App started on its own FakeShell, which records the URIs, dialogs and events
// the App hands it. shell_ is declared first, so it is built before app_ and outlives it.
class AppOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.startup(&shell_); }

  FakeShell shell_;
  App app_;
};

TEST_F(AppOperationsTest, VersionAndAdAddress) {
  EXPECT_EQ(app_.GetAppVersion(), "v3.1.0");
  // The ad address is expected to be empty.
  EXPECT_EQ(app_.GetAdURL(), "");
}

TEST_F(AppOperationsTest, GetPathInfoDescribesFilesFoldersAndUnreadablePaths) {
  TempFolder dir("velmorin_engine_test_");
  ASSERT_FALSE(dir.path().empty());
  // 1536 bytes are expected as "1.5 KB": 1536 / 1024 = 1.5, shown with one decimal.
  const std::string file = dir.path() + "/Bericht 2024.pdf";
  std::ofstream(file) << std::string(1536, 'x');
  const std::string folder = dir.path() + "/Urlaub";
  fs::create_directory(folder);
  // A zero-length file is expected as "0 B".
  std::ofstream(dir.path() + "/empty");

  struct Case {
    std::string path;
    PathInfo want;
  };
  // SizeStr is empty for folders and for paths that cannot be read. The Name still comes from the
  // path: "" gives ".", and a trailing slash is ignored. In the NUL case, the 16-char name plus
  // the 5 bytes after it make 21.
  std::vector<Case> cases = {
      {"", {".", "", false}},
      {file, {"Bericht 2024.pdf", "1.5 KB", false}},
      {dir.path() + "/empty", {"empty", "0 B", false}},
      {folder, {"Urlaub", "", true}},
      {folder + "/", {"Urlaub", "", true}},
      {"/no/such/place/notes.txt", {"notes.txt", "", false}},
      // A NUL byte must not make the operation look at the part before it.
      {file + std::string("\0.txt", 5), {std::string("Bericht 2024.pdf\0.txt", 21), "", false}},
  };
#ifndef _WIN32
  // Symbolic links (MinGW's std::filesystem cannot make them) and the root
  // of a POSIX file system.
  fs::create_symlink(folder, dir.path() + "/link-to-folder");
  // The link target "gone" is never created, so the dangling link reports no size and no folder.
  // The folder link is followed and reports IsDir.
  fs::create_symlink(dir.path() + "/gone", dir.path() + "/dangling");
  cases.push_back({dir.path() + "/link-to-folder", {"link-to-folder", "", true}});
  cases.push_back({dir.path() + "/dangling", {"dangling", "", false}});
  cases.push_back({"/", {"/", "", true}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathInfo got = app_.GetPathInfo(c.path);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.SizeStr, c.want.SizeStr);
    EXPECT_EQ(got.IsDir, c.want.IsDir);
  }
}

// Expected percent-encoding: a space becomes %20, + becomes %2B and & becomes %26. ü is its two
// UTF-8 bytes, %C3%BC, and CR LF becomes %0D%0A. Empty subject and body keep their empty
// parameters.
TEST_F(AppOperationsTest, OpenEmailOpensAnEncodedMailtoAddress) {
  app_.OpenEmail("a b+c", "x&y");
  app_.OpenEmail("", "");
  app_.OpenEmail("Ihr Code", "Zeile ü\r\nEnde");
  EXPECT_EQ(
      shell_.opened_uris(),
      (std::vector<std::string>{"mailto:?subject=a%20b%2Bc&body=x%26y", "mailto:?subject=&body=",
                                "mailto:?subject=Ihr%20Code&body=Zeile%20%C3%BC%0D%0AEnde"}));
}

// Only http(s) addresses, whatever the case of the scheme, and mailto addresses reach the shell.
// Empty, file:, javascript: and bare paths are dropped without a call.
TEST_F(AppOperationsTest, OpenURLHandsOnlyWebAndMailAddressesToTheSystem) {
  for (const char* address :
       {"https://www.velmorin.example/download", "", "file:///etc/passwd", "javascript:alert(1)",
        "HTTP://EXAMPLE.ORG", "/usr/bin/xterm", "mailto:someone@example.org"}) {
    app_.OpenURL(address);
  }
  EXPECT_EQ(shell_.opened_uris(),
            (std::vector<std::string>{"https://www.velmorin.example/download", "HTTP://EXAMPLE.ORG",
                                      "mailto:someone@example.org"}));
}

// The queued answers are used one per dialog, in order, and an empty answer stands for a cancel. A
// title that is blank, Unicode spaces included, is replaced by the dialog's default. Any other
// title is passed on untrimmed.
TEST_F(AppOperationsTest, DialogsUseTheirTitleOrTheDefaultAndAnswerTheChoice) {
  shell_.QueueDialogAnswer("/home/u/a.txt");
  shell_.QueueDialogAnswer("/home/u/Bilder");
  shell_.QueueDialogAnswer("");  // cancelled
  shell_.QueueDialogAnswer("/home/u/b.txt");
  shell_.QueueDialogAnswer("");
  EXPECT_EQ(app_.SelectFile(""), "/home/u/a.txt");
  EXPECT_EQ(app_.SelectFolder(" \t\n"), "/home/u/Bilder");
  EXPECT_EQ(app_.SelectFile("   "), "");
  EXPECT_EQ(app_.SelectFile("  Datei wählen  "), "/home/u/b.txt");
  EXPECT_EQ(app_.SelectFolder("\u00A0\u3000"), "");  // only Unicode spaces: blank too

  // Every call opens a dialog, even with a blank title.
  std::vector<FakeShell::DialogRequest> dialogs = shell_.dialogs();
  ASSERT_EQ(dialogs.size(), 5u);
  using Kind = FakeShell::DialogKind;
  const std::pair<Kind, std::string> want[] = {
      {Kind::kOpenFile, "Wähle eine Datei"},     {Kind::kOpenFolder, "Wähle einen Ordner"},
      {Kind::kOpenFile, "Wähle eine Datei"},     {Kind::kOpenFile, "  Datei wählen  "},
      {Kind::kOpenFolder, "Wähle einen Ordner"},
  };
  for (size_t i = 0; i < dialogs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dialogs[i].kind, want[i].first);
    EXPECT_EQ(dialogs[i].title, want[i].second);
  }
}

// The suggested name is made safe: directory parts and the U+202E override are removed. An empty
// name becomes kFallbackFileName. <, > and " become _, while & is kept. The chosen path is
// returned as the dialog gave it.
TEST_F(AppOperationsTest, SelectSavePathProposesOnlyASafeName) {
  shell_.QueueDialogAnswer("/home/u/Downloads/evil.exe");
  EXPECT_EQ(app_.SelectSavePath("../../.config/autostart/evil\u202Egpj.exe"),
            "/home/u/Downloads/evil.exe");
  EXPECT_EQ(app_.SelectSavePath(""), "");  // cancelled
  EXPECT_EQ(app_.SelectSavePath("na<me>&\"x.bin"), "");
  std::vector<FakeShell::DialogRequest> dialogs = shell_.dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].kind, FakeShell::DialogKind::kSave);
  EXPECT_EQ(dialogs[0].title, "Speichern unter...");
  EXPECT_EQ(dialogs[0].suggested_name, "evilgpj.exe");
  EXPECT_EQ(dialogs[1].suggested_name, kFallbackFileName);
  EXPECT_EQ(dialogs[2].suggested_name, "na_me_&_x.bin");  // valid on Windows too
}

// Before startup, shell-bound calls do nothing and the selections answer "". Nothing is queued for
// a shell that arrives later.
TEST(AppWithoutShellTest, OperationsThatNeedTheShellDoNothingBeforeStartup) {
  App app;
  EXPECT_FALSE(app.hasShellContext());
  app.emitEvent("upload-progress", nlohmann::ordered_json::array({1}));
  app.OpenURL("https://example.org");
  app.OpenEmail("s", "b");
  EXPECT_EQ(app.SelectFile(""), "");
  EXPECT_EQ(app.SelectFolder(""), "");
  EXPECT_EQ(app.SelectSavePath("a.txt"), "");
  app.ConfirmQuit();

  // Nothing of the above reaches a shell that arrives later.
  FakeShell shell;
  app.startup(&shell);
  EXPECT_TRUE(app.hasShellContext());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.opened_uris().empty());
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(shell.quit_calls(), 0);

  // After startup, events reach the shell with their arguments in the order given. The dump is
  // compact.
  app.emitEvent("download-progress", nlohmann::ordered_json::array({{{"percent", 5}}, "x"}));
  std::vector<FakeShell::Event> events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "download-progress");
  EXPECT_EQ(events[0].args.dump(), R"([{"percent":5},"x"])");
}

}  // namespace
}  // namespace velmorin
