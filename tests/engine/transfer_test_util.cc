#include "tests/engine/transfer_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/byte_stream.h"
#include "crypto/container_format.h"
#include "crypto/container_writer.h"

extern char** environ;

namespace velmorin {

namespace {

namespace fs = std::filesystem;

struct Folders {
  std::string root;
  std::string temp;
  std::string work;
};

Folders& TheFolders() {
  static Folders folders;
  return folders;
}

// Creates the folders before the first test and points TMPDIR at them;
// nothing else runs yet, so changing the environment is safe here.
class FoldersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmorin-transfer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Folders& f = TheFolders();
    f.root = pattern;
    f.temp = f.root + "/tmp";
    f.work = f.root + "/work";
    fs::create_directory(f.temp);
    fs::create_directory(f.work);
    (void)TestCertificate::Shared();  // its files go to the real temporary folder
    ::setenv("TMPDIR", f.temp.c_str(), 1);
    ::unsetenv("VELMORIN_SERVER");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(TheFolders().root, ec);
  }
};

[[maybe_unused]] const bool kEnvironmentAdded =
    (::testing::AddGlobalTestEnvironment(new FoldersEnvironment), true);

}  // namespace

const std::string& TestTempDir() { return TheFolders().temp; }
const std::string& TestWorkDir() { return TheFolders().work; }

std::vector<std::string> TempDirEntries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(TestTempDir())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string MakeContainer(const std::string& code, const std::string& plaintext,
                          const std::string& filename, int64_t size, bool is_dir) {
  MemorySource source(plaintext);
  MemorySink sink;
  Status st = EncryptStream(source, sink, code, filename, size, is_dir);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return sink.str();
}

size_t FirstFrameOffset(const std::string& container) {
  auto hi = static_cast<uint8_t>(container.at(kMetadataBlockOffset - 2));
  auto lo = static_cast<uint8_t>(container.at(kMetadataBlockOffset - 1));
  return kHeaderFixedSize + ((size_t{hi} << 8) | lo);
}

void HookedShell::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  hook_ = std::move(hook);
}

void HookedShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  FakeShell::EmitEvent(name, args);
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook = hook_;
  }
  if (hook) hook(name, args);
}

std::vector<nlohmann::ordered_json> Payloads(const FakeShell& shell, const std::string& name) {
  std::vector<nlohmann::ordered_json> out;
  for (const FakeShell::Event& e : shell.EventsNamed(name)) out.push_back(e.args.at(0));
  return out;
}

TransferTest::TransferTest() {
  app_.startup(&shell_);
  NetworkSettings settings;
  settings.server.config_dir.clear();
  settings.server.https_default = "https://127.0.0.1:9";  // never probed: tests set the cache
  settings.server.http_default = "http://127.0.0.1:9";
  settings.server.ca_file = TestCertificate::Shared().ca_file();
  settings.update.ca_file = TestCertificate::Shared().ca_file();
  app_.setNetworkSettings(settings);
}

void TransferTest::TearDown() { ExpectCleanState(); }

void TransferTest::ExpectCleanState() {
  EXPECT_FALSE(app_.IsTransferActive());
  EXPECT_EQ(TempDirEntries(), std::vector<std::string>{});
}

RawServer::RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "RawServer: cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handler_(fd);
      ::close(fd);
    }
  });
}

RawServer::~RawServer() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void RawServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ReadAtLeast(int fd, size_t count) {
  std::string got;
  char buf[16384];
  while (got.size() < count) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string RawRequest::Header(const std::string& name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = std::equal(name.begin(), name.end(), line.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (!same) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

RawRequest ReadRequest(int fd) {
  RawRequest request;
  std::string data;
  char buf[16384];
  auto more = [&]() {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return request;
  }
  request.head = data.substr(0, end + 2);
  data.erase(0, end + 4);
  request.chunked = request.Header("Transfer-Encoding") == "chunked";
  if (!request.chunked) {
    std::string length = request.Header("Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    while (data.size() < want) {
      if (!more()) return request;
    }
    request.body = data.substr(0, want);
    request.complete = true;
    return request;
  }
  while (true) {
    size_t line_end;
    while ((line_end = data.find("\r\n")) == std::string::npos) {
      if (!more()) return request;
    }
    size_t size = std::stoul(data.substr(0, line_end), nullptr, 16);
    while (data.size() < line_end + 2 + size + 2) {
      if (!more()) return request;
    }
    if (size == 0) break;
    request.chunk_sizes.push_back(size);
    request.body.append(data, line_end + 2, size);
    data.erase(0, line_end + 2 + size + 2);
  }
  request.complete = true;
  return request;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

ServerProcess::ServerProcess(std::vector<std::string> extra_flags) {
  std::string pattern = TestWorkDir() + "/server-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "ServerProcess: mkdtemp";
    return;
  }
  dir_ = pattern;
  std::string binary = std::string(VELMORIN_BINARY_DIR) + "/server/velmorin-server";
  std::vector<std::string> args = {binary,   "--listen",     "127.0.0.1",        "--port", "0",
                                   "--data", dir_ + "/data", "--shutdown-grace", "1s"};
  args.insert(args.end(), extra_flags.begin(), extra_flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log_path = dir_ + "/server.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "ServerProcess: cannot start " << binary;
    return;
  }
  const std::regex listening("listening on [a-z]+://127\\.0\\.0\\.1:([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = log();
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "ServerProcess: no start line\n" << log();
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::log() const {
  std::ifstream in(dir_ + "/server.log", std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace velmorin
