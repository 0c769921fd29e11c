// Helpers of the transfer tests: a private temporary folder for the whole
// test process (TMPDIR points into it), an App wired to a recording shell
// and to local servers, containers made in memory, a fake transfer server
// of both endpoints, a raw TCP server for misbehaving peers, and the real
// transfer server as a child process.
// Thread-safety: fixtures belong to the test's thread; RawServer and
// FakeTransferServer handlers run on the servers' threads (the fake's
// records are guarded); HookedShell hooks run on the emitting thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/app.h"
#include "tests/support/fake_shell.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_socket.h"

namespace velmorin {

// Outcome codes and kinds by name in the tests' failure messages.
void PrintTo(OutcomeCode code, std::ostream* os);
void PrintTo(TransferKind kind, std::ostream* os);

// The test process's folders: TMPDIR (where uploads put their temporary
// files) and a work folder for sources and targets. Created once, before
// any test runs.
const std::string& TestTempDir();
const std::string& TestWorkDir();

// Names of the entries in TestTempDir().
std::vector<std::string> TempDirEntries();

// Whether a file that was just removed may still show its name for a
// moment: on Windows the name of a removed file stays while a handle of it
// is open, and the temporary files' guards close theirs on a thread of
// their own.
#ifdef _WIN32
inline constexpr bool kRemovalsSettleLater = true;
#else
inline constexpr bool kRemovalsSettleLater = false;
#endif

// Waits up to 5 s for `done` where kRemovalsSettleLater; answers done().
bool SettledWhen(const std::function<bool()>& done);

// TempDirEntries() once it is empty, or after 5 s; with
// kRemovalsSettleLater false at once.
std::vector<std::string> SettledTempDirEntries();

// Whether `path` exists once removals settled: like
// SettledTempDirEntries(), for one path.
bool ExistsOnceSettled(const std::string& path);

// Writes `content` to `path` (created or truncated); fails the test on error.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of `path`; empty when it cannot be read (and the test fails).
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// `n` pseudo-random bytes from `seed`.
std::string RandomBytes(size_t n, uint32_t seed);

// A container of `plaintext` under `code`, with the metadata given.
std::string MakeContainer(const std::string& code, const std::string& plaintext,
                          const std::string& filename, int64_t size, bool is_dir = false);

// Offset of the first chunk frame of `container` (after the header).
size_t FirstFrameOffset(const std::string& container);

// A FakeShell that calls a hook after recording each event.
class HookedShell : public FakeShell {
 public:
  using Hook = std::function<void(const std::string& name, const nlohmann::ordered_json& args)>;
  void SetHook(Hook hook);
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) override;

 private:
  std::mutex hook_mutex_;
  Hook hook_;  // guarded by hook_mutex_ (copied out before it runs)
};

// The payloads of the progress events named `name`.
std::vector<nlohmann::ordered_json> Payloads(const FakeShell& shell, const std::string& name);

// Every test of the pipelines: an App started with a HookedShell, no
// configured server, the test certificate trusted, a short preview limit.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest();
  void TearDown() override;

  // Points the App's cached base URL at `base`.
  void UseServer(const std::string& base) { app_.setServerURL(base); }
  std::string WorkPath(const std::string& name) const { return TestWorkDir() + "/" + name; }
  // Registry empty and no temporary file left.
  void ExpectCleanState();

  HookedShell shell_;
  App app_;
};

// The transfer server's two endpoints on 127.0.0.1, both answered by
// `handler`: POST /upload (a GET of it answers 405, as a transfer server's
// does) and GET /download. Records what it was sent.
class FakeTransferServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // A request to /download.
  struct Seen {
    std::string token;
    bool preview = false;
  };

  explicit FakeTransferServer(Handler handler = Answer(200, ""),
                              LoopbackHttpServer::Kind kind = LoopbackHttpServer::Kind::kPlain);
  FakeTransferServer(const FakeTransferServer&) = delete;
  FakeTransferServer& operator=(const FakeTransferServer&) = delete;

  // Answers every request with `status` and `body`.
  static Handler Answer(int status, std::string body);

  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  // The uploads received, and the token, file name and content of the
  // last one's form.
  int posts();
  std::string token();
  std::string file_name();
  std::string file_content();
  // The requests to /download, previews among them, in order.
  std::vector<Seen> seen();

 private:
  LoopbackHttpServer server_;
  std::mutex mutex_;
  int posts_ = 0;                                 // guarded by mutex_
  std::string token_, file_name_, file_content_;  // guarded by mutex_
  std::vector<Seen> seen_;                        // guarded by mutex_
};

// Runs `fn` on a thread of its own (a bridge worker); Join() waits.
class Worker {
 public:
  explicit Worker(std::function<void()> fn) : thread_(std::move(fn)) {}
  ~Worker() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A TCP server on 127.0.0.1 that hands every accepted connection to
// `handler` (on the server's thread, one at a time) and closes it after.
class RawServer {
 public:
  explicit RawServer(std::function<void(TestSocket connection)> handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stops accepting and waits for the connection being handled.
  void Stop();

 private:
  TestSocket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void(TestSocket)> handler_;
  std::thread thread_;
};

// Reads from `fd` until `count` bytes came or the peer closed; answers them.
std::string ReadAtLeast(TestSocket connection, size_t count);

// One HTTP/1.1 request as it arrived on the wire.
struct RawRequest {
  std::string head;                 // request line and headers, up to the blank line
  std::string body;                 // decoded body
  bool chunked = false;             // sent with "Transfer-Encoding: chunked"
  std::vector<size_t> chunk_sizes;  // sizes of the chunks, without the last (0)
  bool complete = false;            // the whole body arrived
  // The value of header `name` (exact letter case as in `head` not
  // required), or "" when absent.
  std::string Header(const std::string& name) const;
};

// Reads one request from `fd`: the head, then a chunked body or one of the
// declared length.
RawRequest ReadRequest(TestSocket connection);

// Writes all of `text` to `fd`.
void WriteAll(TestSocket connection, const std::string& text);

// The transfer server binary of this build, on a free port of 127.0.0.1
// with a data folder of its own; stopped (SIGTERM, then waited for) by the
// destructor. The server is a Linux program: on Windows none starts
// (started() is false; kServerProcesses says so beforehand).
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_flags = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool started() const { return port_ > 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  long pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

#ifdef _WIN32
inline constexpr bool kServerProcesses = false;
#else
inline constexpr bool kServerProcesses = true;
#endif

inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

}  // namespace velmorin
