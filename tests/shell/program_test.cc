// The program as a user starts it: on a private X display and D-Bus session,
// with a temporary folder of its own that holds leftovers of an earlier run.
// The window is examined with the X tools and operated through the
// accessibility bus (atspi_probe.py), the way assistive software sees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/shell/x_session.h"

namespace velmorin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(VELMORIN_BINARY_DIR) + "/src/velmorin";
const std::string kProbe = std::string(VELMORIN_SOURCE_DIR) + "/tests/shell/atspi_probe.py";
const std::string kScreenshot =
    std::string(VELMORIN_BINARY_DIR) + "/tests/shell/program_window.png";

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = "/tmp/program_test_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

  void File(const std::string& name, size_t size = 1) const {
    fs::create_directories(fs::path(*this / name).parent_path());
    std::ofstream(*this / name) << std::string(size, 'x');
  }
  bool Has(const std::string& name) const { return fs::exists(fs::symlink_status(*this / name)); }
  // The names that begin with the profile-folder prefix.
  std::vector<std::string> ProfileFolders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("velmorin_wv2_")) names.push_back(name);
    }
    return names;
  }

 private:
  std::string path_;
};

// A loopback port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    root_.File("velmorin_wv2_stale/Default/Cookies");
    root_.File("transfer_enc_3.bin");
    root_.File("transfer_4.zip");
    root_.File("keep.txt");
    root_.File("home/.keep");
    env_ = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", root_ / "home"},
        {"TMPDIR", root_.path()},
        {"LANG", "C.UTF-8"},
        {"VELMORIN_SERVER", "http://127.0.0.1:" + std::to_string(ClosedPort())},
    };
  }

  // Runs a command with the session's display and bus.
  std::string X(const std::string& command, int* status = nullptr) {
    return RunCommand("export DISPLAY=" + session_.display() + " DBUS_SESSION_BUS_ADDRESS='" +
                          session_.bus_address() + "'; " + command,
                      20, status);
  }

  TempRoot root_;
  XSession session_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProgramTest, ShowsThePageTalksToTheBackendAndCleansUp) {
  ASSERT_EQ(session_.Start(/*accessibility=*/true), "");
  env_["DISPLAY"] = session_.display();
  env_["DBUS_SESSION_BUS_ADDRESS"] = session_.bus_address();
  root_.File("pick/note.bin", 1536);

  ChildProcess program = Spawn({kProgram}, env_, root_ / "program");
  ASSERT_GT(program.pid, 0);
  struct Guard {
    pid_t pid;
    ~Guard() {
      if (pid > 0 && WaitFor(pid, 0) == -1) Terminate(pid);
    }
  } guard{program.pid};

  // The window: title, size and minimum size as the X server sees them.
  std::string window_id;
  ASSERT_TRUE(Eventually(
      [&] {
        window_id = X("xdotool search --onlyvisible --name '^Velmorin$' | head -1");
        return !window_id.empty();
      },
      20s))
      << ReadFile(program.stderr_path);
  window_id.erase(window_id.find_last_not_of("\n") + 1);
  std::string info = X("xwininfo -id " + window_id);
  EXPECT_NE(info.find("Width: 640\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 860\n"), std::string::npos) << info;
  std::string hints = X("xprop -id " + window_id + " WM_NORMAL_HINTS WM_CLASS WM_NAME");
  EXPECT_NE(hints.find("program specified minimum size: 540 by 720"), std::string::npos) << hints;
  EXPECT_NE(hints.find("\"velmorin\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Velmorin\""), std::string::npos) << hints;

  // Leftovers of the earlier run are gone; this run's profile folder is there.
  EXPECT_FALSE(root_.Has("velmorin_wv2_stale"));
  EXPECT_FALSE(root_.Has("transfer_enc_3.bin"));
  EXPECT_FALSE(root_.Has("transfer_4.zip"));
  EXPECT_TRUE(root_.Has("keep.txt"));
  std::vector<std::string> profiles = root_.ProfileFolders();
  ASSERT_EQ(profiles.size(), 1u);
  const std::string profile = profiles[0];

  // The page has loaded: its version badge is on the accessibility bus.
  std::string tree;
  EXPECT_TRUE(Eventually(
      [&] {
        tree = X("/usr/bin/python3 " + kProbe + " dump");
        return tree.find("|v3.1.0") != std::string::npos &&
               tree.find("push button|btnSelectFile|") != std::string::npos;
      },
      20s))
      << tree;

  // A round trip through the bridge: the page's file button asks the backend
  // for a file, the backend opens the shell's dialog, and the chosen path
  // comes back to the page, which then shows its upload prompt with a fresh
  // 12-character pickup code.
  int status = -1;
  X("/usr/bin/python3 " + kProbe + " press btnSelectFile", &status);
  EXPECT_EQ(status, 0);
  std::string dialog_id;
  ASSERT_TRUE(Eventually(
      [&] {
        dialog_id =
            X("xdotool search --onlyvisible --name . | grep -vx " + window_id + " | head -1");
        return !dialog_id.empty();
      },
      10s))
      << "the file dialog did not open";
  dialog_id.erase(dialog_id.find_last_not_of("\n") + 1);
  X("xdotool windowfocus --sync " + dialog_id + " key ctrl+l");
  std::string chose;
  EXPECT_TRUE(Eventually(
      [&] {
        chose = X("/usr/bin/python3 " + kProbe + " choose '" + (root_ / "pick/note.bin") + "'",
                  &status);
        return status == 0;
      },
      5s))
      << chose;
  const std::regex code_entry(R"((^|\n)entry\|passphrase\|[^|]*\|[A-Z0-9]{12}(\n|$))");
  EXPECT_TRUE(Eventually(
      [&] {
        tree = X("/usr/bin/python3 " + kProbe + " dump");
        return std::regex_search(tree, code_entry);
      },
      10s))
      << tree;
  std::this_thread::sleep_for(500ms);  // let the prompt finish painting
  X("import -window root -crop 640x860+0+0 '" + kScreenshot + "'");

  // Closing the window ends the program with status 0 and removes this
  // run's profile folder.
  ASSERT_TRUE(RequestWindowClose(session_.display(), std::stoul(window_id)));
  int wait_status = WaitFor(program.pid, 15000);
  ASSERT_NE(wait_status, -1) << "the program did not end after the close request";
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  EXPECT_FALSE(root_.Has(profile));
  EXPECT_EQ(ReadFile(program.stderr_path).find("Error: "), std::string::npos)
      << ReadFile(program.stderr_path);
}

TEST_F(ProgramTest, WithoutADisplayReportsTheErrorAndStillExitsCleanly) {
  ChildProcess program = Spawn({kProgram}, env_, root_ / "program");
  ASSERT_GT(program.pid, 0);
  int wait_status = WaitFor(program.pid, 15000);
  ASSERT_NE(wait_status, -1);
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  std::string err = ReadFile(program.stderr_path);
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)Error: [^\n]+\n$"))) << err;
  // Housekeeping ran and the profile folder is removed again.
  EXPECT_FALSE(root_.Has("velmorin_wv2_stale"));
  EXPECT_FALSE(root_.Has("transfer_enc_3.bin"));
  EXPECT_FALSE(root_.Has("transfer_4.zip"));
  EXPECT_TRUE(root_.Has("keep.txt"));
  EXPECT_TRUE(root_.ProfileFolders().empty());
}

}  // namespace
}  // namespace velmorin::testing
