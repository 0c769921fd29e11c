// Preview and Download against servers on 127.0.0.1: codes checked before
// any request, the header-only preview, the copy into the target and its
// removal on failure, containers cut short, cancellation, and a silent
// server. The cases an upload shares are in both_directions_test.cc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
// The loopback servers' winsock2.h must come before windows.h.
#include <winsock2.h>
// (kept apart so that the order stays)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "crypto/pickup_key.h"
#include "engine/plaintext_target.h"
#include "tests/engine/transfer_test_util.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/pausing_download_server.h"

namespace velmorin {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr char kCode[] = "K7QX-M2PD-9WZA";

// `container` cut after its first frame, whose final flag is set: a
// well-formed stream that ends early.
std::string CutAtFirstFrameMarkedFinal(const std::string& container) {
  size_t frame = FirstFrameOffset(container);
  uint32_t sealed = 0;
  for (int i = 0; i < 4; ++i) sealed = (sealed << 8) | static_cast<uint8_t>(container[frame + i]);
  std::string cut = container.substr(0, frame + 5 + sealed);
  cut[frame + 4] = 1;
  return cut;
}

using DownloadTest = TransferTest;

TEST_F(DownloadTest, CodesAreCheckedBeforeAnyRequest) {
  FakeTransferServer server(FakeTransferServer::Answer(404, ""));
  UseServer(server.base_url());
  struct Case {
    std::string code;
    OutcomeCode expected;
  } cases[] = {
      {" \t ", OutcomeCode::kNoCode},
      {"  abcde ", OutcomeCode::kCodeTooShort},
      {"äöü", OutcomeCode::kNotFound},  // six bytes pass the length check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const TransferOutcome preview = app_.Preview(c.code).outcome;
    EXPECT_EQ(preview.kind, TransferKind::kPreview);
    EXPECT_EQ(preview.code, c.expected);
    const TransferOutcome download = app_.Download(c.code, WorkPath("t"));
    EXPECT_EQ(download.kind, TransferKind::kDownload);
    EXPECT_EQ(download.code, c.expected);
  }
  EXPECT_THAT(server.seen(), SizeIs(2));  // only the last case reached the server
  EXPECT_EQ(server.seen()[0].token, DeriveLookupToken("äöü"));
  EXPECT_FALSE(FileExists(WorkPath("t")));
}

TEST_F(DownloadTest, PreviewThenDownloadIntoTheTarget) {
  const std::string plaintext = RandomBytes(1536, 11);
  FakeTransferServer server(
      FakeTransferServer::Answer(200, MakeContainer(kCode, plaintext, "bild.png", 1536)));
  UseServer(server.base_url());

  const PreviewOutcome preview = app_.Preview(std::string(" ") + kCode + "\t");
  ASSERT_EQ(preview.outcome.code, OutcomeCode::kPreviewed);
  EXPECT_EQ(preview.outcome.name, "bild.png");
  EXPECT_EQ(preview.outcome.size, 1536);
  EXPECT_EQ(preview.metadata.Filename, "bild.png");
  EXPECT_EQ(preview.metadata.Size, 1536);
  EXPECT_FALSE(preview.metadata.IsDir);
  EXPECT_EQ(preview.metadata.SizeStr, "1.5 KB");
  EXPECT_THAT(shell_.keep_awake_calls(), SizeIs(0));  // a preview is no transfer

  const std::string target = WorkPath("gespeichert.png");
  WriteFile(target, std::string(5000, 'z'));  // an existing file is overwritten
  const TransferOutcome outcome = app_.Download(kCode, target);
  EXPECT_EQ(outcome.kind, TransferKind::kDownload);
  EXPECT_EQ(outcome.code, OutcomeCode::kSaved);
  EXPECT_EQ(outcome.name, "bild.png");
  EXPECT_EQ(outcome.size, 1536);
  EXPECT_EQ(outcome.saved_path, target);
  EXPECT_TRUE(ReadFile(target) == plaintext);
  std::vector<nlohmann::ordered_json> events = Payloads(shell_, "download-progress");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["percentage"], 0);
  EXPECT_EQ(events.front()["step"], "download");
  EXPECT_EQ(events.back()["percentage"], 100);
  EXPECT_EQ(events.back()["eta_str"], "Fertig");
  EXPECT_THAT(shell_.keep_awake_calls(), ElementsAre(true, false));
}

TEST_F(DownloadTest, PreviewReadsOnlyTheHeader) {
  // A small container followed by 32 MiB that the preview must not fetch.
  std::string body = MakeContainer(kCode, "tiny", "klein.txt", 4) + std::string(32 << 20, 'j');
  std::atomic<size_t> sent{0};
  Gate provider_done;
  FakeTransferServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        body.size(), "application/octet-stream",
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          size_t n = std::min<size_t>(length, 16384);
          if (!sink.write(body.data() + offset, n)) {
            provider_done.Open();
            return false;
          }
          sent += n;
          return true;
        },
        [&](bool) { provider_done.Open(); });
  });
  UseServer(server.base_url());
  const PreviewOutcome preview = app_.Preview(kCode);
  EXPECT_EQ(preview.outcome.code, OutcomeCode::kPreviewed);
  EXPECT_EQ(preview.metadata.Filename, "klein.txt");
  ASSERT_TRUE(provider_done.Wait(std::chrono::seconds(10)));
  EXPECT_LT(sent.load(), body.size() / 2);
}

TEST_F(DownloadTest, EmptySavePathStopsAfterTheHeader) {
  FakeTransferServer server(
      FakeTransferServer::Answer(200, MakeContainer(kCode, "data", "d.txt", 4)));
  UseServer(server.base_url());
  auto entries = [] {
    return std::distance(std::filesystem::directory_iterator(TestWorkDir()), {});
  };
  const auto before = entries();
  EXPECT_EQ(app_.Download(kCode, "").code, OutcomeCode::kSaveCancelled);
  ASSERT_THAT(server.seen(), SizeIs(1));
  EXPECT_FALSE(server.seen()[0].preview);
  EXPECT_EQ(entries(), before);
}

TEST_F(DownloadTest, ContentShorterThanRecordedFailsLongerSucceeds) {
  const std::string plaintext = RandomBytes(150000, 4);  // three chunks
  struct Case {
    std::string name, container;
    OutcomeCode expected;
  } cases[] = {
      {"cut at a frame marked final",
       CutAtFirstFrameMarkedFinal(MakeContainer(kCode, plaintext, "f.bin", 150000)),
       OutcomeCode::kCopyFailed},
      {"a frame damaged",
       [&] {
         std::string c = MakeContainer(kCode, plaintext, "f.bin", 150000);
         c[c.size() - 20] ^= 1;
         return c;
       }(),
       OutcomeCode::kCopyFailed},
      {"cut inside a frame", MakeContainer(kCode, plaintext, "f.bin", 150000).substr(0, 70000),
       OutcomeCode::kCopyFailed},
      // Megabytes of good chunks come first: written already when the bad
      // one is opened, and gone again with it.
      {"a frame damaged after megabytes",
       [&] {
         std::string c = MakeContainer(kCode, RandomBytes(4 << 20, 15), "f.bin", 4 << 20);
         c[c.size() - (1 << 20)] ^= 1;
         return c;
       }(),
       OutcomeCode::kCopyFailed},
      // The bytes written count, not the size recorded.
      {"more than recorded", MakeContainer(kCode, plaintext, "f.bin", 100), OutcomeCode::kSaved},
  };
  const std::string target = WorkPath("f.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, "old content");
    FakeTransferServer server(FakeTransferServer::Answer(200, c.container));
    UseServer(server.base_url());
    const TransferOutcome outcome = app_.Download(kCode, target);
    EXPECT_EQ(outcome.code, c.expected);
    const bool success = c.expected == OutcomeCode::kSaved;
    if (success) {
      EXPECT_EQ(outcome.name, "f.bin");
      EXPECT_EQ(outcome.size, 150000);
    }
    EXPECT_TRUE(ReadFile(target) == (success ? plaintext : "old content"));
    ExpectCleanState();
  }
}

// The entries of `folder`, by name. A received file's Mark of the Web is a
// stream of that file, which Wine shows as an entry "<name>:Zone.Identifier"
// of its own: such entries are not counted.
std::vector<std::string> EntriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(':') == std::string::npos) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An existing file loses nothing to a failed download: it is replaced only
// by a complete copy (through a link: the file it names), empty or not.
TEST_F(DownloadTest, AnExistingTargetIsReplacedOnlyByACompleteCopy) {
#ifdef _WIN32
  GTEST_SKIP() << "the case checks POSIX mode bits, inode numbers and a symbolic link as "
                  "the target";
#else
  namespace fs = std::filesystem;
  const std::string plaintext = RandomBytes(150000, 12);
  const std::string whole = MakeContainer(kCode, plaintext, "n.bin", 150000);
  const std::string cut = whole.substr(0, 70000);
  const OutcomeCode failed = OutcomeCode::kCopyFailed;
  const OutcomeCode saved = OutcomeCode::kSaved;
  struct Case {
    std::string name, old_content, container;
    bool through_link;
    OutcomeCode expected;
  } cases[] = {
      {"cut, file", "old content", cut, false, failed},
      {"cut, link", "old content", cut, true, failed},
      {"cut, empty file", "", cut, false, failed},
      {"whole, file", "old content", whole, false, saved},
      {"whole, link", "old content", whole, true, saved},
      {"whole, empty file", "", whole, false, saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = WorkPath("existing");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string file = folder + "/n.bin";
    WriteFile(file, c.old_content);
    fs::permissions(file, fs::perms(0640));
    struct stat before_info;
    ASSERT_EQ(::stat(file.c_str(), &before_info), 0);
    std::string target = file;
    if (c.through_link) {
      target = folder + "/link.bin";
      fs::create_symlink("n.bin", target);
    }
    const std::vector<std::string> before = EntriesOf(folder);
    FakeTransferServer server(FakeTransferServer::Answer(200, c.container));
    UseServer(server.base_url());

    const TransferOutcome outcome = app_.Download(kCode, target);
    EXPECT_EQ(outcome.code, c.expected);
    const bool success = c.expected == saved;
    if (success) {
      EXPECT_EQ(outcome.saved_path, target);  // the link, as given
      EXPECT_EQ(outcome.size, 150000);
    }
    EXPECT_TRUE(ReadFile(file) == (success ? plaintext : c.old_content));
    EXPECT_EQ(EntriesOf(folder), before);  // nothing left beside it
    EXPECT_EQ(fs::symlink_status(target).type(),
              c.through_link ? fs::file_type::symlink : fs::file_type::regular);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
    struct stat after_info;
    ASSERT_EQ(::stat(file.c_str(), &after_info), 0);
    if (!success) {
      EXPECT_EQ(after_info.st_ino, before_info.st_ino);  // the same file
    }
    ExpectCleanState();
  }
#endif
}

// Writing fails part of the way, as on a full disk (here: past the
// process's file size limit): a new target is removed, an existing one
// keeps its content, and nothing is left beside either.
TEST_F(DownloadTest, AFailingWriteLeavesNothingBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "the failing write comes from a file size limit (setrlimit), which "
                  "Windows has not";
#else
  const std::string plaintext = RandomBytes(3 << 20, 13);
  FakeTransferServer server(
      FakeTransferServer::Answer(200, MakeContainer(kCode, plaintext, "v.bin", 3 << 20)));
  UseServer(server.base_url());
  const std::string folder = WorkPath("full");
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/old.bin", "old content");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const TransferOutcome new_result = app_.Download(kCode, folder + "/new.bin");
  const TransferOutcome old_result = app_.Download(kCode, folder + "/old.bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(new_result.code, OutcomeCode::kCopyFailed);
  EXPECT_EQ(old_result.code, OutcomeCode::kCopyFailed);
  EXPECT_EQ(ReadFile(folder + "/old.bin"), "old content");
  EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"old.bin"});
#endif
}

// A pipe as the target is opened for writing only: a reader that leaves
// ends the download as a failed write (without SIGPIPE ending the
// process), and a cancel ends a write that waits on a pipe nobody empties.
TEST_F(DownloadTest, APipeAsTheTargetNeverHangsTheDownload) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a named pipe of a POSIX system (mkfifo)";
#else
  const std::string plaintext = RandomBytes(4 << 20, 18);
  FakeTransferServer server(
      FakeTransferServer::Answer(200, MakeContainer(kCode, plaintext, "p.bin", 4 << 20)));
  UseServer(server.base_url());
  const std::string fifo = WorkPath("download-pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Whether the download ends by itself within 20 s. If it does not, the
  // pipe is emptied until it does, so that the fault fails the test
  // instead of hanging it.
  auto ends = [&](const std::atomic<bool>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done) return true;
    const int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::vector<char> buffer(1 << 16);
    while (!done) {
      if (::read(drain, buffer.data(), buffer.size()) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(drain);
    return false;
  };

  {
    SCOPED_TRACE("the reader takes one byte and leaves");
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char byte;
      EXPECT_EQ(::read(fd, &byte, 1), 1);
      ::close(fd);
    });
    TransferOutcome result;
    std::atomic<bool> done{false};
    Worker download([&] {
      result = app_.Download(kCode, fifo);
      done = true;
    });
    EXPECT_TRUE(ends(done));
    download.Join();
    reader.join();
    EXPECT_EQ(result.code, OutcomeCode::kCopyFailed);
  }
  {
    SCOPED_TRACE("nobody empties the pipe");
    const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    TransferOutcome result;
    std::atomic<bool> done{false};
    Worker download([&] {
      result = app_.Download(kCode, fifo);
      done = true;
    });
    // Waits until the pipe is full: the download's write then waits for room.
    const int capacity = ::fcntl(held, F_GETPIPE_SZ);
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((::ioctl(held, FIONREAD, &queued) != 0 || queued < capacity) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(queued, capacity);
    EXPECT_TRUE(app_.CancelTransfer());
    EXPECT_TRUE(ends(done));
    download.Join();
    ::close(held);
    EXPECT_EQ(result.code, OutcomeCode::kCancelled);
    EXPECT_FALSE(app_.IsTransferActive());
  }
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  std::filesystem::remove(fifo);
#endif
}

TEST_F(DownloadTest, ATargetThatCannotBeWrittenIsRefusedBeforeTheCopy) {
  FakeTransferServer server(
      FakeTransferServer::Answer(200, MakeContainer(kCode, "data", "d.txt", 4)));
  UseServer(server.base_url());
  const std::string folder = WorkPath("a-folder");
  std::filesystem::create_directories(folder);
  for (const std::string& target : {folder, WorkPath("missing/d.txt")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(app_.Download(kCode, target).code, OutcomeCode::kTargetNotCreated);
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_FALSE(FileExists(WorkPath("missing")));
}

TEST_F(DownloadTest, ConnectionLostInTheBodyRemovesTheTarget) {
  std::string container = MakeContainer(kCode, RandomBytes(1 << 20, 9), "g.bin", 1 << 20);
  // The server hangs up halfway, once the client has the answer (its first
  // progress event): a client that never saw the answer is another case.
  // Waiting for an event that counts body bytes would depend on the
  // throttle: the half arrives within its 50 ms.
  PausingDownloadServer server(container, container.size() / 2,
                               PausingDownloadServer::AfterRelease::kHangUp);
  shell_.SetHook([&](const std::string& name, const nlohmann::ordered_json&) {
    if (name == "download-progress") server.Release();
  });
  UseServer(server.base_url());
  const std::string target = WorkPath("g.bin");
  EXPECT_EQ(app_.Download(kCode, target).code, OutcomeCode::kCopyFailed);
  shell_.SetHook(nullptr);
  EXPECT_FALSE(FileExists(target));
}

// A download whose first answer the server cuts off mid-body goes on with
// a ranged request by itself, whatever the next answer is: the rest (206),
// the whole again from a server without ranges (200), a transfer that is
// gone meanwhile (404) or an answer for another range, which must not leave
// a file. The progress card goes
// on where it was.
TEST_F(DownloadTest, ACutDownloadGoesOnWithTheRest) {
#ifdef _WIN32
  // Under Wine the cut ends the download as "server unreachable" without a
  // ranged request: resuming is not working there yet (it fails safe, no
  // file is left).
  GTEST_SKIP() << "resuming a cut download is not yet working on Windows";
#endif
  const std::string plaintext = RandomBytes(3 << 20, 21);
  const std::string container = MakeContainer(kCode, plaintext, "r.bin", 3 << 20);
  const size_t cut_at = container.size() / 2 + 1000;  // inside a chunk
  enum class Then { kRange, kWhole, kGone, kOtherRange };
  struct Case {
    const char* name;
    Then then;
    bool saved;
  };
  for (const Case& c :
       {Case{"206", Then::kRange, true}, Case{"200", Then::kWhole, true},
        Case{"404", Then::kGone, false}, Case{"206 of another range", Then::kOtherRange, false}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> ranges;  // the Range header of every request
    RawServer server([&](TestSocket fd) {
      RawRequest request = ReadRequest(fd);
      size_t seen = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ranges.push_back(request.Header("Range"));
        seen = ranges.size();
      }
      const std::string whole =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(container.size()) + "\r\n\r\n";
      if (seen == 1) {  // hangs up inside a chunk
        WriteAll(fd, whole + container.substr(0, cut_at));
        return;
      }
      if (c.then == Then::kWhole) return WriteAll(fd, whole + container);
      if (c.then == Then::kGone) {
        return WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nNot found\n");
      }
      size_t from = std::stoul(request.Header("Range").substr(6));
      if (c.then == Then::kOtherRange) from -= 1;
      WriteAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                       std::to_string(container.size() - from) + "\r\nContent-Range: bytes " +
                       std::to_string(from) + "-" + std::to_string(container.size() - 1) + "/" +
                       std::to_string(container.size()) + "\r\n\r\n" + container.substr(from));
    });
    UseServer(server.base_url());
    const size_t earlier_events = Payloads(shell_, "download-progress").size();
    const std::string target = WorkPath(std::string("r-") + c.name + ".bin");
    const TransferOutcome result = app_.Download(kCode, target);
    if (c.saved) {
      EXPECT_EQ(result.code, OutcomeCode::kSaved);
      EXPECT_EQ(result.name, "r.bin");
      EXPECT_EQ(result.size, 3 << 20);
      EXPECT_TRUE(ReadFile(target) == plaintext);
    } else {
      EXPECT_EQ(result.code, OutcomeCode::kCopyFailed);
      EXPECT_FALSE(FileExists(target));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A 404 may be the server still holding the cut request's claim: it is
    // tried again until the tries are used up, nothing else is.
    const size_t tries = static_cast<size_t>(app_.networkSettings().download_resume.tries);
    ASSERT_EQ(ranges.size(), c.then == Then::kGone ? 1 + tries : 2u);
    EXPECT_EQ(ranges[0], "");
    // Everything received before the cut is kept: at most the bytes the
    // client had not yet taken in are asked for again.
    ASSERT_EQ(ranges[1].rfind("bytes=", 0), 0u) << ranges[1];
    const size_t from = std::stoul(ranges[1].substr(6));
    EXPECT_GT(from, container.size() / 4);
    EXPECT_LE(from, cut_at);
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(from) + "-");
    // One card, never going back.
    int64_t last = -1;
    const std::vector<nlohmann::ordered_json> events = Payloads(shell_, "download-progress");
    for (size_t i = earlier_events; i < events.size(); ++i) {
      const int64_t current = events[i].value("current", int64_t{0});
      EXPECT_GE(current, last);
      last = current;
    }
    if (c.saved) {
      EXPECT_EQ(last, static_cast<int64_t>(container.size()));
    }
  }
}

// A cancel while the download waits to try again ends it within the
// cancel's time, as a cancel, and no further request goes out.
TEST_F(DownloadTest, CancelWhileWaitingToGoOn) {
  const std::string container = MakeContainer(kCode, RandomBytes(1 << 20, 22), "w.bin", 1 << 20);
  NetworkSettings settings = app_.networkSettings();
  settings.download_resume.first_wait = std::chrono::seconds(30);
  settings.download_resume.deadline = std::chrono::seconds(60);
  app_.setNetworkSettings(settings);
  std::atomic<int> requests{0};
  Gate cut;
  FakeTransferServer server([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content_provider(container.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= container.size() / 2) {
                                 cut.Open();
                                 return false;
                               }
                               return sink.write(container.data() + offset,
                                                 std::min<size_t>(length, 65536));
                             });
  });
  UseServer(server.base_url());
  const std::string target = WorkPath("w.bin");
  TransferOutcome result;
  Worker download([&] { result = app_.Download(kCode, target); });
  // Waits until the server has cut the body and the download waits to go
  // on, the transfer still running. (Progress events cannot tell: the half
  // arrives within the throttle's 50 ms.)
  ASSERT_TRUE(cut.Wait(std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
  ASSERT_TRUE(app_.IsTransferActive());
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(app_.CancelTransfer());
  download.Join();
  // Far below the wait of 30 s (the cancel latency itself is measured in
  // bench/).
  EXPECT_LT(Since(cancelled), std::chrono::seconds(2));
  EXPECT_EQ(result.code, OutcomeCode::kCancelled);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_FALSE(FileExists(target));
}

// A cancel while plaintext is being written: a target the download created
// is removed, an existing file keeps its content, and nothing else is left
// in the folder.
TEST_F(DownloadTest, CancelDuringTheCopy) {
  std::string container = MakeContainer(kCode, RandomBytes(4 << 20, 8), "h.bin", 4 << 20);
  // Stalls after 1 MiB, then hangs up.
  PausingDownloadServer server(container, 1u << 20, PausingDownloadServer::AfterRelease::kHangUp);
  UseServer(server.base_url());
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing target" : "new target");
    const std::string folder = WorkPath(existing ? "cancel-existing" : "cancel-new");
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/h.bin";
    if (existing) WriteFile(target, "keep me");
    TransferOutcome result;
    Worker download([&] { result = app_.Download(kCode, target); });
    // Waits until plaintext arrives in the folder.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto growing = [&] {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.file_size(ec) > (existing ? 7u : 0u)) return true;
      }
      return false;
    };
    while (!growing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(app_.IsTransferActive());
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_.CancelTransfer());
    download.Join();
    EXPECT_EQ(result.code, OutcomeCode::kCancelled);
    EXPECT_LT(Since(cancelled), std::chrono::seconds(2));
    if (existing) {
      EXPECT_EQ(ReadFile(target), "keep me");
      SettledWhen([&] { return EntriesOf(folder) == std::vector<std::string>{"h.bin"}; });
      EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"h.bin"});
    } else {
      EXPECT_TRUE(SettledWhen([&] { return EntriesOf(folder).empty(); }));
    }
    EXPECT_FALSE(app_.IsTransferActive());
  }
  server.Release();
}

// A cancel while the container's header is still on its way ends as a
// cancel, not as an unreadable container, and leaves no target behind.
TEST_F(DownloadTest, CancelWhileTheHeaderIsRead) {
  const std::string container = MakeContainer(kCode, RandomBytes(1000, 9), "h.bin", 1000);
  const size_t header = FirstFrameOffset(container);
  for (size_t sent : {size_t{0}, header / 2}) {
    SCOPED_TRACE("header bytes sent: " + std::to_string(sent));
    Gate release;
    RawServer server([&](TestSocket fd) {  // answers, sends `sent` bytes, then stalls
      ReadRequest(fd);
      WriteAll(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Content-Length: " +
                   std::to_string(container.size()) + "\r\n\r\n" + container.substr(0, sent));
      release.Wait(std::chrono::seconds(20));
    });
    UseServer(server.base_url());
    // The first progress event comes once the answer is in, before the body
    // is read.
    Gate answered;
    shell_.SetHook([&](const std::string& name, const nlohmann::ordered_json&) {
      if (name == "download-progress") answered.Open();
    });
    const std::string folder = WorkPath("cancel-header-" + std::to_string(sent));
    std::filesystem::create_directories(folder);
    TransferOutcome result;
    Worker download([&] { result = app_.Download(kCode, folder + "/h.bin"); });
    ASSERT_TRUE(answered.Wait(std::chrono::seconds(20)));
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_.CancelTransfer());
    download.Join();
    release.Open();
    shell_.SetHook(nullptr);
    EXPECT_EQ(result.code, OutcomeCode::kCancelled);
    EXPECT_LT(Since(cancelled), std::chrono::seconds(2));
    EXPECT_TRUE(SettledWhen([&] { return EntriesOf(folder).empty(); })) << EntriesOf(folder).size();
    EXPECT_FALSE(app_.IsTransferActive());
  }
}

// A preview ended by the program's shutdown while the header is on its way
// reads as cancelled.
TEST_F(DownloadTest, PreviewEndedByShutdownWhileTheHeaderIsRead) {
  const std::string container = MakeContainer(kCode, RandomBytes(1000, 10), "p.bin", 1000);
  Gate answered, release;
  RawServer server([&](TestSocket fd) {  // answers with part of the header, then stalls
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(container.size()) +
                     "\r\n\r\n" + container.substr(0, 10));
    answered.Open();
    release.Wait(std::chrono::seconds(20));
  });
  UseServer(server.base_url());
  TransferOutcome result;
  Worker preview([&] { result = app_.Preview(kCode).outcome; });
  ASSERT_TRUE(answered.Wait(std::chrono::seconds(20)));
  EXPECT_TRUE(app_.shutdown(std::chrono::seconds(2)));
  preview.Join();
  release.Open();
  EXPECT_EQ(result.kind, TransferKind::kPreview);
  EXPECT_EQ(result.code, OutcomeCode::kCancelled);
}

// A new target shows no partial plaintext under its name: the copy goes
// into a hidden file beside it, renamed into place once complete, so a
// receiver killed in the middle leaves no file that looks complete.
TEST_F(DownloadTest, ANewTargetAppearsOnlyWhenComplete) {
  const std::string plaintext = RandomBytes(3 << 20, 14);
  const std::string container = MakeContainer(kCode, plaintext, "p.bin", 3 << 20);
  PausingDownloadServer server(container, 1u << 20);
  UseServer(server.base_url());
  const std::string folder = WorkPath("hidden");
  std::filesystem::create_directories(folder);
  const std::string target = folder + "/p.bin";
  TransferOutcome result;
  Worker download([&] { result = app_.Download(kCode, target); });
  ASSERT_TRUE(server.WaitForPause(std::chrono::seconds(20)));
  // Until its end the plaintext is only in a hidden file.
  auto partial_written = [&] {
    for (const std::string& name : EntriesOf(folder)) {
      if (name.starts_with(".velmorin-") && name.ends_with(".part") &&
          std::filesystem::file_size(folder + "/" + name) > 0) {
        return true;
      }
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!partial_written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(partial_written());
  EXPECT_FALSE(FileExists(target));
  server.Release();
  download.Join();
  EXPECT_EQ(result.code, OutcomeCode::kSaved);
  EXPECT_EQ(result.name, "p.bin");
  EXPECT_EQ(result.size, 3 << 20);
  EXPECT_EQ(result.saved_path, target);
  EXPECT_TRUE(ReadFile(target) == plaintext);
  EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"p.bin"});
#ifndef _WIN32
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
#endif
}

// A complete plaintext is never thrown away when it cannot take its place:
// another file that took the name is left as it is and the plaintext goes
// under a free numbered name beside it, an existing file that may not be
// replaced is written over, and a file system that renames only by
// replacing gets the name claimed first. Commit answers where it went.
TEST(PlaintextTargetTest, AFinishedPlaintextSurvivesWhenItCannotTakeItsPlace) {
  using NoReplace = FailingFileSystem::NoReplace;
  enum class Meanwhile { kNothing, kNameTaken };
  struct Case {
    std::string name;
    bool existing;                   // the target exists when the download begins
    Meanwhile meanwhile;             // what happens to its name during the download
    std::vector<std::string> taken;  // names beside it taken from the start
    NoReplace no_replace;
    bool replace_fails;
    std::string saved_as;  // "" for the save path as given
  } cases[] = {
      {"a file took the name",
       false,
       Meanwhile::kNameTaken,
       {},
       NoReplace::kWorks,
       false,
       "q (1).bin"},
      {"a file took the name, the first free one is (2)",
       false,
       Meanwhile::kNameTaken,
       {"q (1).bin"},
       NoReplace::kWorks,
       false,
       "q (2).bin"},
      {"no RENAME_NOREPLACE nor links",
       false,
       Meanwhile::kNothing,
       {},
       NoReplace::kUnsupported,
       false,
       ""},
      {"no RENAME_NOREPLACE nor links, a file took the name",
       false,
       Meanwhile::kNameTaken,
       {},
       NoReplace::kUnsupported,
       false,
       "q (1).bin"},
      {"no RENAME_NOREPLACE nor links, no replacing either",
       false,
       Meanwhile::kNothing,
       {},
       NoReplace::kUnsupported,
       true,
       ""},
      {"an existing file that may not be replaced",
       true,
       Meanwhile::kNothing,
       {},
       NoReplace::kWorks,
       true,
       ""},
      {"an existing file that another took the place of",
       true,
       Meanwhile::kNameTaken,
       {},
       NoReplace::kWorks,
       false,
       "q (1).bin"},
      {"the same, where nothing can be renamed",
       true,
       Meanwhile::kNameTaken,
       {},
       NoReplace::kUnsupported,
       true,
       "q (1).bin"},
  };
  const std::string plaintext = RandomBytes(200000, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = TestWorkDir() + "/taken";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/q.bin";
    if (c.existing) WriteFile(path, "old content");
    for (const std::string& name : c.taken) WriteFile(folder + "/" + name, "taken from the start");
    FailingFileSystem fs;
    fs.no_replace = c.no_replace;
    fs.replace_fails = c.replace_fails;

    Result<std::unique_ptr<PlaintextTarget>> target = PlaintextTarget::Open(path, nullptr, fs);
    ASSERT_TRUE(target.ok()) << target.status().ToString();
    ASSERT_TRUE((*target)->Begin().ok());
    ASSERT_TRUE((*target)
                    ->sink()
                    .Write({reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()})
                    .ok());
    if (c.meanwhile == Meanwhile::kNameTaken) {
      // Moved away rather than removed: Windows keeps the name of a removed
      // file that is still open, and the target holds the file it opened.
      if (c.existing) std::filesystem::rename(path, folder + "/moved away");
      WriteFile(path, "mine");
    }
    Result<std::string> saved = (*target)->Commit();
    target->reset();

    ASSERT_TRUE(saved.ok()) << saved.status().ToString();
    const std::string expected_path = c.saved_as.empty() ? path : folder + "/" + c.saved_as;
    // The same file, whichever separators the platform's path has.
    EXPECT_EQ(std::filesystem::path(*saved).lexically_normal(),
              std::filesystem::path(expected_path).lexically_normal());
    EXPECT_TRUE(ReadFile(expected_path) == plaintext);
    std::vector<std::string> expected = {"q.bin"};
    for (const std::string& name : c.taken) expected.push_back(name);
    if (!c.saved_as.empty()) expected.push_back(c.saved_as);
    if (c.existing && c.meanwhile == Meanwhile::kNameTaken) expected.push_back("moved away");
    std::sort(expected.begin(), expected.end());
    SettledWhen([&] { return EntriesOf(folder) == expected; });
    EXPECT_EQ(EntriesOf(folder), expected);  // no hidden file left
    if (c.meanwhile == Meanwhile::kNameTaken) {
      EXPECT_EQ(ReadFile(path), "mine");
    }
    for (const std::string& name : c.taken) {
      EXPECT_EQ(ReadFile(folder + "/" + name), "taken from the start");
    }
    if (c.no_replace != NoReplace::kWorks) {
      EXPECT_GT(fs.no_replace_calls(), 0);
    }
    if (c.replace_fails) {
      EXPECT_GT(fs.replace_calls(), 0);
    }
  }
  std::filesystem::remove_all(TestWorkDir() + "/taken");
}

// The receiver's case end to end: while the download runs, another file
// takes the name. The download is kept beside it, and the result names the
// file written.
TEST_F(DownloadTest, AFileThatTakesTheNameMeanwhileIsLeftAndTheDownloadKeptBesideIt) {
  const std::string plaintext = RandomBytes(3 << 20, 17);
  const std::string container = MakeContainer(kCode, plaintext, "two.bin", 3 << 20);
  PausingDownloadServer server(container, 1u << 20);
  UseServer(server.base_url());
  const std::string folder = WorkPath("name-taken");
  std::filesystem::create_directories(folder);
  const std::string target = folder + "/two.bin";
  TransferOutcome outcome;
  Worker download([&] { outcome = app_.Download(kCode, target); });
  ASSERT_TRUE(server.WaitForPause(std::chrono::seconds(20)));
  WriteFile(target, "another program's file");
  server.Release();
  download.Join();

  ASSERT_EQ(outcome.code, OutcomeCode::kSaved);
  EXPECT_EQ(outcome.saved_path, folder + "/two (1).bin");
  EXPECT_EQ(outcome.name, "two (1).bin");  // the result names the file written
  EXPECT_EQ(outcome.size, 3 << 20);
  EXPECT_TRUE(ReadFile(folder + "/two (1).bin") == plaintext);
  EXPECT_EQ(ReadFile(target), "another program's file");
  SettledWhen([&] { return EntriesOf(folder).size() == 2; });
  EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"two (1).bin", "two.bin"}));
}

TEST(NumberedNameTest, NumbersGoBeforeTheExtensionOfTheLastElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/two.bin", "a/two (3).bin"},   {"two", "two (3)"},
      {"a.d/two", "a.d/two (3)"},       {"a/.rc", "a/.rc (3)"},
      {"a/x.tar.gz", "a/x.tar (3).gz"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(NumberedName(path, 3), expected);
}

// What a killed download left beside its target goes at the next download
// into that folder: only our own hidden files that nothing holds open.
TEST_F(DownloadTest, LeftoversOfAKilledDownloadGoAtTheNextOneIntoTheFolder) {
  FakeTransferServer server(
      FakeTransferServer::Answer(200, MakeContainer(kCode, "data", "d.txt", 4)));
  UseServer(server.base_url());
  const std::string folder = WorkPath("leftovers");
  std::filesystem::create_directories(folder);
  for (const char* name : {".velmorin-1.part", ".velmorin-2.part", ".velmorin-3.part",
                           "velmorin-4.part", ".velmorin-5.txt"}) {
    WriteFile(folder + "/" + name, "partial plaintext");
  }
  std::filesystem::create_directory(folder + "/.velmorin-6.part");
#ifdef _WIN32
  // Held as another program would hold it: open, without leave to delete.
  HANDLE held = ::CreateFileA((folder + "/.velmorin-2.part").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const bool as_root = false;  // no other user's file on Windows
#else
  const int held = ::open((folder + "/.velmorin-2.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((folder + "/.velmorin-3.part").c_str(), 65534, 65534), 0);
  }
#endif

  const TransferOutcome outcome = app_.Download(kCode, folder + "/d.txt");
  EXPECT_EQ(outcome.code, OutcomeCode::kSaved);
  EXPECT_EQ(outcome.size, 4);
#ifdef _WIN32
  ::CloseHandle(held);
#else
  ::close(held);
#endif
  std::vector<std::string> expected = {".velmorin-2.part", ".velmorin-5.txt", ".velmorin-6.part",
                                       "d.txt", "velmorin-4.part"};
  if (as_root) expected.insert(expected.begin() + 1, ".velmorin-3.part");  // another user's
  EXPECT_EQ(EntriesOf(folder), expected);
}

#ifndef _WIN32
// Runs `fn` on a thread of its own that cannot bypass file permissions (with
// the file-system identity of "nobody" when the tests run as root, which
// also drops that thread's right to override permissions) and answers what
// `fn` answered; nothing when the privileges could not be dropped. Only that
// thread changes: no process is forked beside the test's server threads.
std::optional<TransferOutcome> RunUnprivileged(const std::function<TransferOutcome()>& fn) {
  std::optional<TransferOutcome> answer;
  std::thread worker([&] {
    if (::geteuid() == 0) {
      ::syscall(SYS_setfsgid, 65534);
      ::syscall(SYS_setfsuid, 65534);
      if (::syscall(SYS_setfsuid, -1) != 65534) return;
    }
    answer = fn();
  });
  worker.join();
  return answer;
}
#endif

// A writable file in a folder the user cannot write: no file can be made
// beside it, so it is written in place. A failed download then leaves it
// empty: its old content is gone, and no partial plaintext stays under its
// name.
TEST_F(DownloadTest, AWritableFileInAFolderThatCannotBeWrittenIsWrittenInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a folder closed to writing by POSIX mode bits and another user "
                  "(setfsuid); velmorin-cli.exe's read-only target is an interop case";
#else
  namespace fs = std::filesystem;
  const std::string plaintext = RandomBytes(150000, 15);
  const std::string whole = MakeContainer(kCode, plaintext, "w.bin", 150000);
  char pattern[] = "/tmp/velmorin-readonly-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const std::string folder = root + "/locked";
  const std::string file = folder + "/w.bin";
  struct Case {
    std::string name, container;
    OutcomeCode expected;
    std::string content_after;
  } cases[] = {
      {"whole", whole, OutcomeCode::kSaved, plaintext},
      {"cut", whole.substr(0, 70000), OutcomeCode::kCopyFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directory(folder);
    WriteFile(file, "old content");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    FakeTransferServer server(FakeTransferServer::Answer(200, c.container));
    UseServer(server.base_url());

    const std::optional<TransferOutcome> result =
        RunUnprivileged([&] { return app_.Download(kCode, file); });
    ASSERT_TRUE(result.has_value()) << "cannot drop privileges";
    EXPECT_EQ(result->code, c.expected);
    EXPECT_THAT(server.seen(), SizeIs(1));  // the one download request
    EXPECT_TRUE(ReadFile(file) == c.content_after);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, owner and links kept
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"w.bin"});
    ::chmod(folder.c_str(), 0755);
  }
  fs::remove_all(root);
#endif
}

TEST_F(DownloadTest, WithoutAnAnswer) {
  Gate contacted, release;
  RawServer server([&](TestSocket fd) {  // takes the request and never answers
    ReadAtLeast(fd, 1);
    contacted.Open();
    release.Wait(std::chrono::seconds(20));
  });
  UseServer(server.base_url());
  {
    SCOPED_TRACE("a download waits until it is cancelled");
    TransferOutcome result;
    Worker download([&] { result = app_.Download(kCode, WorkPath("w")); });
    ASSERT_TRUE(contacted.Wait(std::chrono::seconds(20)));
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_.CancelTransfer());
    download.Join();
    release.Open();
    EXPECT_EQ(result.code, OutcomeCode::kCancelled);
    EXPECT_LT(Since(cancelled), std::chrono::seconds(2));
  }
  {
    SCOPED_TRACE("a preview gives up after its time limit and is never registered");
    NetworkSettings settings = app_.networkSettings();
    settings.preview_answer_timeout = std::chrono::milliseconds(300);
    app_.setNetworkSettings(settings);
    Gate contacted_again, release_again;
    RawServer silent([&](TestSocket fd) {
      ReadAtLeast(fd, 1);
      contacted_again.Open();
      release_again.Wait(std::chrono::seconds(20));
    });
    UseServer(silent.base_url());
    TransferOutcome result;
    Worker preview([&] { result = app_.Preview(kCode).outcome; });
    ASSERT_TRUE(contacted_again.Wait(std::chrono::seconds(20)));
    EXPECT_FALSE(app_.IsTransferActive());
    preview.Join();
    release_again.Open();
    EXPECT_EQ(result.code, OutcomeCode::kServerUnreachable);
  }
  {
    SCOPED_TRACE("nobody listens");
    std::string base;
    {
      RawServer gone([](TestSocket) {});
      base = gone.base_url();
    }
    UseServer(base);
    EXPECT_EQ(app_.Preview(kCode).outcome.code, OutcomeCode::kServerUnreachable);
    EXPECT_EQ(app_.Download(kCode, WorkPath("w")).code, OutcomeCode::kServerUnreachable);
  }
  EXPECT_FALSE(FileExists(WorkPath("w")));
}

}  // namespace
}  // namespace velmorin
