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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "tests/shell/x_session.h"
#include "tests/support/temp_folder.h"

namespace velmorin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(VELMORIN_BINARY_DIR) + "/src/velmorin";
const std::string kProbe = std::string(VELMORIN_SOURCE_DIR) + "/tests/shell/atspi_probe.py";
const std::string kScreenshot =
    std::string(VELMORIN_BINARY_DIR) + "/tests/shell/program_window.png";

// The names in `root` that begin with the profile-folder prefix.
std::vector<std::string> ProfileFolders(const TempFolder& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root.path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("velmorin_wv2_")) names.push_back(name);
  }
  return names;
}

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

// A transfer server stand-in on loopback: answers every GET (the probes)
// with 200 and takes the body of every POST (an upload) without ever
// answering, so that an upload stays running until the client gives up.
class HoldingServer {
 public:
  HoldingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~HoldingServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  int port() const { return port_; }
  bool upload_started() const { return uploads_ > 0; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string head;
    char buf[4096];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
      head.append(buf, n);
    }
    if (head.starts_with("POST")) {
      ++uploads_;
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    } else if (!head.empty()) {
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(fd, reply.data(), reply.size());
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> uploads_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    root_.WriteFile("velmorin_wv2_stale/Default/Cookies");
    root_.WriteFile("transfer_enc_3.bin");
    root_.WriteFile("transfer_4.zip");
    root_.WriteFile("keep.txt");
    root_.WriteFile("home/.keep");
    root_.WriteFile("pick/note.bin", std::string(1536, 'x'));
    env_ = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", root_ / "home"},
        {"TMPDIR", root_.path()},
        {"LANG", "C.UTF-8"},
        {"VELMORIN_SERVER", "http://127.0.0.1:" + std::to_string(ClosedPort())},
    };
  }

  void TearDown() override {
    if (program_.pid > 0 && WaitFor(program_.pid, 0) == -1) Terminate(program_.pid);
  }

  // Starts the program on a private display and waits for its window.
  void StartProgram() {
    ASSERT_EQ(session_.Start(/*accessibility=*/true), "");
    env_["DISPLAY"] = session_.display();
    env_["DBUS_SESSION_BUS_ADDRESS"] = session_.bus_address();
    program_ = Spawn({kProgram}, env_, root_ / "program");
    ASSERT_GT(program_.pid, 0);
    ASSERT_TRUE(Eventually(
        [&] {
          window_id_ = X("xdotool search --onlyvisible --name '^Velmorin$' | head -1");
          return !window_id_.empty();
        },
        20s))
        << ReadFile(program_.stderr_path);
    window_id_.erase(window_id_.find_last_not_of("\n") + 1);
  }

  // Runs a command with the session's display and bus.
  std::string X(const std::string& command, int* status = nullptr) {
    return RunCommand("export DISPLAY=" + session_.display() + " DBUS_SESSION_BUS_ADDRESS='" +
                          session_.bus_address() + "'; " + command,
                      20, status);
  }

  // The program's accessibility tree, one node a line: role|id|name|text.
  std::string Tree() { return X("/usr/bin/python3 " + kProbe + " dump"); }

  // Waits until the tree matches `pattern`.
  bool TreeShows(const std::regex& pattern, std::chrono::milliseconds limit) {
    return Eventually([&] { return std::regex_search(tree_ = Tree(), pattern); }, limit);
  }

  // Presses the page element with id `id`.
  bool Press(const std::string& id) {
    int status = -1;
    X("/usr/bin/python3 " + kProbe + " press " + id, &status);
    return status == 0;
  }

  // Through the page: its file button opens the backend's dialog, in which
  // `path` is chosen; the page then shows its upload prompt with a fresh
  // 12-character pickup code.
  void ChooseFileThroughThePage(const std::string& path) {
    ASSERT_TRUE(TreeShows(std::regex(R"(\|v3\.1\.0(\n|$))"), 20s)) << "the page did not load\n"
                                                                   << tree_;
    ASSERT_TRUE(TreeShows(std::regex("(^|\n)push button\\|btnSelectFile\\|"), 10s)) << tree_;
    ASSERT_TRUE(Press("btnSelectFile"));
    std::string dialog_id;
    ASSERT_TRUE(Eventually(
        [&] {
          dialog_id =
              X("xdotool search --onlyvisible --name . | grep -vx " + window_id_ + " | head -1");
          return !dialog_id.empty();
        },
        10s))
        << "the file dialog did not open";
    dialog_id.erase(dialog_id.find_last_not_of("\n") + 1);
    X("xdotool windowfocus --sync " + dialog_id + " key ctrl+l");
    std::string chose;
    int status = -1;
    ASSERT_TRUE(Eventually(
        [&] {
          chose = X("/usr/bin/python3 " + kProbe + " choose '" + path + "'", &status);
          return status == 0;
        },
        5s))
        << chose;
    ASSERT_TRUE(TreeShows(std::regex(R"((^|\n)entry\|passphrase\|[^|]*\|[A-Z0-9]{12}(\n|$))"), 10s))
        << tree_;
  }

  // Asks the window to close and waits up to `limit` for the program to end;
  // answers its wait status, or -1 when it is still running.
  int CloseAndWait(std::chrono::milliseconds limit) {
    EXPECT_TRUE(RequestWindowClose(session_.display(), std::stoul(window_id_)));
    return WaitFor(program_.pid, static_cast<int>(limit.count()));
  }

  TempFolder root_{"program_test_"};
  XSession session_;
  std::map<std::string, std::string> env_;
  ChildProcess program_;
  std::string window_id_;
  std::string tree_;
};

TEST_F(ProgramTest, ShowsThePageTalksToTheBackendAndCleansUp) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());

  // The window: title, size and minimum size as the X server sees them.
  std::string info = X("xwininfo -id " + window_id_);
  EXPECT_NE(info.find("Width: 640\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 860\n"), std::string::npos) << info;
  std::string hints = X("xprop -id " + window_id_ + " WM_NORMAL_HINTS WM_CLASS WM_NAME");
  EXPECT_NE(hints.find("program specified minimum size: 540 by 720"), std::string::npos) << hints;
  EXPECT_NE(hints.find("\"velmorin\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Velmorin\""), std::string::npos) << hints;

  // Leftovers of the earlier run are gone; this run's profile folder is there.
  EXPECT_FALSE(root_.Has("velmorin_wv2_stale"));
  EXPECT_FALSE(root_.Has("transfer_enc_3.bin"));
  EXPECT_FALSE(root_.Has("transfer_4.zip"));
  EXPECT_TRUE(root_.Has("keep.txt"));
  std::vector<std::string> profiles = ProfileFolders(root_);
  ASSERT_EQ(profiles.size(), 1u);
  const std::string profile = profiles[0];

  // Round trips through the bridge: SelectFile with the shell's dialog, then
  // the page's own follow-up calls.
  ASSERT_NO_FATAL_FAILURE(ChooseFileThroughThePage(root_ / "pick/note.bin"));
  std::this_thread::sleep_for(500ms);  // let the prompt finish painting
  X("import -window root -crop 640x860+0+0 '" + kScreenshot + "'");

  // Closing the window ends the program with status 0 and removes this
  // run's profile folder.
  int wait_status = CloseAndWait(15s);
  ASSERT_NE(wait_status, -1) << "the program did not end after the close request";
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  EXPECT_FALSE(root_.Has(profile));
  EXPECT_EQ(ReadFile(program_.stderr_path).find("Error: "), std::string::npos)
      << ReadFile(program_.stderr_path);
}

TEST_F(ProgramTest, ClosingDuringAnUploadAsksFirstAndConfirmQuitEnds) {
  HoldingServer server;
  env_["VELMORIN_SERVER"] = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NO_FATAL_FAILURE(ChooseFileThroughThePage(root_ / "pick/note.bin"));
  ASSERT_TRUE(Press("actionBtn"));
  ASSERT_TRUE(Eventually([&] { return server.upload_started(); }, 20s))
      << "the upload did not reach the server";

  // The close request is refused while the upload runs; the page asks, and
  // the program is still running once it does.
  EXPECT_TRUE(RequestWindowClose(session_.display(), std::stoul(window_id_)));
  EXPECT_TRUE(TreeShows(std::regex("(^|\n)push button\\|btnCloseConfirmQuit\\|"), 10s)) << tree_;
  EXPECT_EQ(WaitFor(program_.pid, 0), -1) << "the window closed during a transfer";
  EXPECT_TRUE(server.upload_started());

  // The user confirms: the transfer is cancelled and the program ends.
  ASSERT_TRUE(Press("btnCloseConfirmQuit"));
  int wait_status = WaitFor(program_.pid, 15000);
  ASSERT_NE(wait_status, -1) << "the program did not end after ConfirmQuit";
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  EXPECT_TRUE(ProfileFolders(root_).empty());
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
  EXPECT_TRUE(ProfileFolders(root_).empty());
}

}  // namespace
}  // namespace velmorin::testing
