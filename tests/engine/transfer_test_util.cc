/*
 * Shared support for the engine tests. It provides readable gtest printing for outcome codes, and
 * a global environment that creates one root folder with tmp and work subfolders and points the
 * process's temporary folder at tmp. It also holds file and socket helpers and a TransferTest
 * fixture that configures the App for loopback servers and checks after each test that no transfer
 * runs and tmp is empty. FakeTransferServer records what the App sends before it hands the request
 * to a test's handler. RawServer and ReadRequest work at the socket level, and ServerProcess runs
 * the real server binary and reads its port from the log.
 */
#include "tests/engine/transfer_test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "base/byte_stream.h"
#include "crypto/container_format.h"
#include "crypto/container_writer.h"
#include "tests/support/temp_folder.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace velmorin {

// Lets gtest print the enumerator's name in a failed expectation; a value outside the listed
// enumerators falls through the switch to the numeric form.
void PrintTo(OutcomeCode code, std::ostream* os) {
  switch (code) {
    case OutcomeCode::kUploaded:
      *os << "kUploaded";
      return;
    case OutcomeCode::kPreviewed:
      *os << "kPreviewed";
      return;
    case OutcomeCode::kSaved:
      *os << "kSaved";
      return;
    case OutcomeCode::kNoPath:
      *os << "kNoPath";
      return;
    case OutcomeCode::kNoCode:
      *os << "kNoCode";
      return;
    case OutcomeCode::kCodeTooShort:
      *os << "kCodeTooShort";
      return;
    case OutcomeCode::kPathUnreadable:
      *os << "kPathUnreadable";
      return;
    case OutcomeCode::kZipFailed:
      *os << "kZipFailed";
      return;
    case OutcomeCode::kOpenSourceFailed:
      *os << "kOpenSourceFailed";
      return;
    case OutcomeCode::kCreateContainerFailed:
      *os << "kCreateContainerFailed";
      return;
    case OutcomeCode::kEncryptFailed:
      *os << "kEncryptFailed";
      return;
    case OutcomeCode::kContainerSizeFailed:
      *os << "kContainerSizeFailed";
      return;
    case OutcomeCode::kContainerOpenFailed:
      *os << "kContainerOpenFailed";
      return;
    case OutcomeCode::kRequestFailed:
      *os << "kRequestFailed";
      return;
    case OutcomeCode::kServerUnreachable:
      *os << "kServerUnreachable";
      return;
    case OutcomeCode::kCancelled:
      *os << "kCancelled";
      return;
    case OutcomeCode::kAccessDenied:
      *os << "kAccessDenied";
      return;
    case OutcomeCode::kEndpointNotFound:
      *os << "kEndpointNotFound";
      return;
    case OutcomeCode::kNotFound:
      *os << "kNotFound";
      return;
    case OutcomeCode::kConflict:
      *os << "kConflict";
      return;
    case OutcomeCode::kRateLimited:
      *os << "kRateLimited";
      return;
    case OutcomeCode::kOtherStatus:
      *os << "kOtherStatus";
      return;
    case OutcomeCode::kWrongCode:
      *os << "kWrongCode";
      return;
    case OutcomeCode::kHeaderUnreadable:
      *os << "kHeaderUnreadable";
      return;
    case OutcomeCode::kSaveCancelled:
      *os << "kSaveCancelled";
      return;
    case OutcomeCode::kTargetNotCreated:
      *os << "kTargetNotCreated";
      return;
    case OutcomeCode::kCopyFailed:
      *os << "kCopyFailed";
      return;
  }
  *os << "OutcomeCode(" << static_cast<int>(code) << ")";
}

// Same scheme as for OutcomeCode: a known kind prints as a word, anything else as its number.
void PrintTo(TransferKind kind, std::ostream* os) {
  switch (kind) {
    case TransferKind::kUpload:
      *os << "upload";
      return;
    case TransferKind::kPreview:
      *os << "preview";
      return;
    case TransferKind::kDownload:
      *os << "download";
      return;
  }
  *os << "TransferKind(" << static_cast<int>(kind) << ")";
}

namespace {

namespace fs = std::filesystem;

// Paths every test shares; they stay empty until FoldersEnvironment::SetUp fills them.
struct Folders {
  std::string root;
  std::string temp;
  std::string work;
};

// A function-local static is built on first use, so helpers may call this from any translation
// unit without depending on the order of static initialisation.
Folders& TheFolders() {
  static Folders folders;
  return folders;
}

// Creates the folders before the first test and points the temporary
// folder (TMPDIR; on Windows TMP and TEMP, which GetTempPathW reads) at
// them; nothing else runs yet, so changing the environment is safe here.
class FoldersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Held by pointer so that TearDown can destroy the folder object after the last test.
    root_ = std::make_unique<TempFolder>("velmorin-transfer-");
    ASSERT_FALSE(root_->path().empty());
    Folders& f = TheFolders();
    f.root = root_->path();
    f.temp = f.root + "/tmp";
    f.work = f.root + "/work";
    fs::create_directory(f.temp);
    fs::create_directory(f.work);
    (void)TestCertificate::Shared();  // its files go to the real temporary folder
#ifdef _WIN32
    ::_putenv_s("TMP", f.temp.c_str());
    ::_putenv_s("TEMP", f.temp.c_str());
    ::_putenv_s("VELMORIN_SERVER", "");
#else
    ::setenv("TMPDIR", f.temp.c_str(), 1);
    ::unsetenv("VELMORIN_SERVER");
#endif
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TempFolder> root_;
};

// Registration runs during static initialisation, before main; the comma expression yields a bool
// to hold it. gtest takes ownership of the environment object.
[[maybe_unused]] const bool kEnvironmentAdded =
    (::testing::AddGlobalTestEnvironment(new FoldersEnvironment), true);

}  // namespace

const std::string& TestTempDir() { return TheFolders().temp; }
const std::string& TestWorkDir() { return TheFolders().work; }

// Returns bare file names, not paths, in the unspecified order of directory_iterator.
std::vector<std::string> TempDirEntries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(TestTempDir())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Where kRemovalsSettleLater holds, polls every 5 ms for at most 5 seconds; elsewhere it checks
// once. The result is always a fresh call of done, so a condition met right at the deadline still
// counts.
bool SettledWhen(const std::function<bool()>& done) {
  if (kRemovalsSettleLater) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return done();
}

// Waits for the folder to empty, then lists whatever remains, so a failed expectation names the
// leftovers.
std::vector<std::string> SettledTempDirEntries() {
  SettledWhen([] { return TempDirEntries().empty(); });
  return TempDirEntries();
}

// Waits for the path to disappear and reports true only if it is still there once the wait ends.
bool ExistsOnceSettled(const std::string& path) {
  return !SettledWhen([&] { return !FileExists(path); });
}

// trunc replaces any earlier content. A fatal assertion here ends only this helper, not the
// calling test.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// EXPECT rather than ASSERT: a missing file yields an empty string, so the caller's comparison
// fails as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// symlink_status does not follow links, so a dangling link counts as existing; any other error
// reports false.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// mt19937's sequence is fixed by the standard, so a seed gives the same bytes on every run and
// platform; each byte is the low eight bits of one output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// The size and is_dir passed here go to EncryptStream as given; they are not derived from
// plaintext.
std::string MakeContainer(const std::string& code, const std::string& plaintext,
                          const std::string& filename, int64_t size, bool is_dir) {
  MemorySource source(plaintext);
  MemorySink sink;
  Status st = EncryptStream(source, sink, code, filename, size, is_dir);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return sink.str();
}

// The two bytes just before kMetadataBlockOffset are a big-endian length added to
// kHeaderFixedSize. For example, 0x01 0x02 gives kHeaderFixedSize + 258. at() throws if the
// container is too short.
size_t FirstFrameOffset(const std::string& container) {
  auto hi = static_cast<uint8_t>(container.at(kMetadataBlockOffset - 2));
  auto lo = static_cast<uint8_t>(container.at(kMetadataBlockOffset - 1));
  return kHeaderFixedSize + ((size_t{hi} << 8) | lo);
}

// Locked because a test may replace the hook while events arrive on the App's worker threads.
void HookedShell::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  hook_ = std::move(hook);
}

// The event is recorded first, so the hook already sees it through EventsNamed. The hook is copied
// under the lock and called outside it, so a hook that blocks, as the live round trip does, or
// calls SetHook does not deadlock.
void HookedShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  FakeShell::EmitEvent(name, args);
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook = hook_;
  }
  if (hook) hook(name, args);
}

// Takes the first argument of each event with that name; at(0) throws for an event without
// arguments.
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
  // A download cut by a test's server goes on, or gives up, at once.
  settings.download_resume.first_wait = std::chrono::milliseconds(5);
  settings.download_resume.longest_wait = std::chrono::milliseconds(40);
  app_.setNetworkSettings(settings);
}

// Every test thus ends by checking that no transfer is active and that the temporary folder has
// emptied.
void TransferTest::TearDown() { ExpectCleanState(); }

void TransferTest::ExpectCleanState() {
  EXPECT_FALSE(app_.IsTransferActive());
  EXPECT_EQ(SettledTempDirEntries(), std::vector<std::string>{});
}

// The lambdas capture this, so the object must stay where it was built. Requests are recorded
// under the mutex before the handler runs, so the counts are visible even while a handler blocks.
FakeTransferServer::FakeTransferServer(Handler handler, LoopbackHttpServer::Kind kind)
    : server_(kind) {
  server_.http().Get("/upload",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  server_.http().Post("/upload",
                      [this, handler](const httplib::Request& req, httplib::Response& res) {
                        {
                          std::lock_guard<std::mutex> lock(mutex_);
                          ++posts_;
                          // Each POST overwrites the values kept from the one before; a field that
                          // is absent leaves its old value.
                          if (req.has_file("token")) token_ = req.get_file_value("token").content;
                          if (req.has_file("myFile")) {
                            const httplib::MultipartFormData file = req.get_file_value("myFile");
                            file_name_ = file.filename;
                            file_content_ = file.content;
                          }
                        }
                        handler(req, res);
                      });
  server_.http().Get("/download",
                     [this, handler](const httplib::Request& req, httplib::Response& res) {
                       {
                         std::lock_guard<std::mutex> lock(mutex_);
                         // An absent token parameter is recorded as an empty string.
                         seen_.push_back({req.get_param_value("token"), req.has_param("preview")});
                       }
                       handler(req, res);
                     });
  server_.Start();
}

FakeTransferServer::Handler FakeTransferServer::Answer(int status, std::string body) {
  return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/octet-stream");
  };
}

// The accessors lock because handlers run on the server's own threads.
int FakeTransferServer::posts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::string FakeTransferServer::token() {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

std::string FakeTransferServer::file_name() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_name_;
}

std::string FakeTransferServer::file_content() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_content_;
}

std::vector<FakeTransferServer::Seen> FakeTransferServer::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

RawServer::RawServer(std::function<void(TestSocket connection)> handler)
    : handler_(std::move(handler)) {
  listener_ = ListenLoopback(8, &port_);
  if (listener_ == kNoSocket) {
    ADD_FAILURE() << "RawServer: cannot listen";
    return;
  }
  // Serves one connection at a time. The 20 ms accept timeout lets the loop recheck stop_, but a
  // handler that blocks also delays Stop. The server closes each connection after its handler
  // returns.
  thread_ = std::thread([this] {
    while (!stop_) {
      TestSocket connection = AcceptWithin(listener_, std::chrono::milliseconds(20));
      if (connection == kNoSocket) continue;
      handler_(connection);
      CloseSocket(connection);
    }
  });
}

// The thread is joined before the listener closes, so it never accepts on a closed socket.
RawServer::~RawServer() {
  Stop();
  CloseSocket(listener_);
}

// Safe to call twice: the second call finds the thread no longer joinable.
void RawServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// May return fewer bytes if the peer closes or the read fails, and more than count when the last
// read overshoots.
std::string ReadAtLeast(TestSocket connection, size_t count) {
  std::string got;
  char buf[16384];
  while (got.size() < count) {
    std::ptrdiff_t n = ReadSome(connection, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Matches the name without regard to case and only when the colon follows it directly. Leading
// spaces of the value are skipped, trailing ones kept. The first match wins; a missing header
// gives "".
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

// complete is set only when the whole body has arrived; a connection that ends early returns what
// was read so far. Chunked example: "5\r\nhello\r\n0\r\n\r\n" gives chunk_sizes {5} and body
// "hello". A malformed length makes stoul throw.
RawRequest ReadRequest(TestSocket connection) {
  RawRequest request;
  std::string data;
  char buf[16384];
  auto more = [&]() {
    std::ptrdiff_t n = ReadSome(connection, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return request;
  }
  // Keeps the CRLF of the last header line so Header's line split sees it as a full line.
  request.head = data.substr(0, end + 2);
  data.erase(0, end + 4);
  request.chunked = request.Header("Transfer-Encoding") == "chunked";
  if (!request.chunked) {
    std::string length = request.Header("Content-Length");
    // Without Content-Length the body is taken as empty.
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
    // Waits for the size line, the data and its CRLF; for the zero chunk this means the final
    // empty line, and trailers are not read.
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

// Gives up silently on a write error; callers notice through the peer's response.
void WriteAll(TestSocket connection, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    std::ptrdiff_t n = WriteSome(connection, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

#ifdef _WIN32
// Nothing is started on Windows; RoundTripTest skips before it uses the server.
ServerProcess::ServerProcess(std::vector<std::string> /*extra_flags*/) {}

ServerProcess::~ServerProcess() = default;
#else
// The server runs in a unique folder under work. Port 0 leaves the choice of port to the server,
// stderr goes to the log and stdout is discarded.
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
  pid_t pid = -1;
  // Passing environ hands the child the TMPDIR that FoldersEnvironment set.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "ServerProcess: cannot start " << binary;
    return;
  }
  // The chosen port is read from the start line in the log, polling every 10 ms for up to 15
  // seconds. A child that has exited is reaped and pid_ is cleared, so the destructor does not
  // signal it.
  const std::regex listening("listening on [a-z]+://127\\.0\\.0\\.1:([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = log();
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    if (::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "ServerProcess: no start line\n" << log();
}

// Sends SIGTERM and waits for the child so that none is left behind.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}
#endif

// Re-reads the whole log on each call, so it shows output up to that moment.
std::string ServerProcess::log() const {
  std::ifstream in(dir_ + "/server.log", std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace velmorin
