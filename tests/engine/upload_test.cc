// Upload against servers on 127.0.0.1: what goes over the wire, an early or
// missing answer, a cut upload going on, failures and cancellation in every
// phase, and the clean-up after each of them. The cases a download shares
// are in both_directions_test.cc.
#include "engine/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/byte_stream.h"
#include "base/file_stream.h"
#include "bridge/page_texts.h"
#include "crypto/container_reader.h"
#include "crypto/container_writer.h"
#include "crypto/pickup_key.h"
#include "engine/sized_encrypt.h"
#include "net/poll_wait.h"
#include "tests/engine/transfer_test_util.h"

namespace velmorin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr char kCode[] = "Abc-Def-123";

// Opens `container` with `code`: its metadata and its whole plaintext.
struct Opened {
  FileMetadata metadata;
  std::string plaintext;
};
Opened OpenContainer(const std::string& container, const std::string& code) {
  MemorySource source(container);
  Result<DecryptedStream> stream = DecryptStreamHeader(source, code);
  EXPECT_TRUE(stream.ok()) << stream.status().ToString();
  if (!stream.ok()) return {};
  Opened opened{stream->metadata, ""};
  std::vector<uint8_t> buf(65536);
  while (true) {
    Result<size_t> n = stream->reader->Read(buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    opened.plaintext.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return opened;
}

class UploadTest : public TransferTest {
 protected:
  // A cut-off upload goes on after short waits here; tests that need
  // another policy set their own.
  UploadTest() {
    SetResumePolicy({.tries = 3,
                     .ask_timeout = std::chrono::milliseconds(500),
                     .first_wait = std::chrono::milliseconds(10)});
  }
  void SetResumePolicy(ResumePolicy policy) {
    NetworkSettings settings = app_.networkSettings();
    settings.upload_resume = policy;
    app_.setNetworkSettings(settings);
  }
  // A file in the work folder with `size` pseudo-random bytes.
  std::string MakeFile(const std::string& name, size_t size, uint32_t seed = 7) {
    std::string path = WorkPath(name);
    WriteFile(path, RandomBytes(size, seed));
    return path;
  }
};

TEST_F(UploadTest, BadInputIsRefusedBeforeAnyWork) {
  std::string file = MakeFile("a.txt", 10);
  struct Case {
    std::string path, code;
    OutcomeCode expected;
  } cases[] = {
      {"", "", OutcomeCode::kNoPath},
      {"", kCode, OutcomeCode::kNoPath},
      {file, "", OutcomeCode::kNoCode},
      {file, " \t\n ", OutcomeCode::kNoCode},
      {file, "  abcde  ", OutcomeCode::kCodeTooShort},
      {WorkPath("missing/file"), kCode, OutcomeCode::kPathUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.code);
    const TransferOutcome outcome = app_.Upload(c.path, c.code);
    EXPECT_EQ(outcome.kind, TransferKind::kUpload);
    EXPECT_EQ(outcome.code, c.expected);
  }
  EXPECT_THAT(shell_.keep_awake_calls(), SizeIs(0));  // nothing was registered
  EXPECT_THAT(shell_.events(), SizeIs(0));
}

TEST_F(UploadTest, SendsAChunkedFormWithTheTokenAndTheContainer) {
  const std::string content = RandomBytes(700000, 3);
  const std::string path = WorkPath("bericht final.pdf");
  WriteFile(path, content);
  RawRequest seen;
  RawServer server([&seen](TestSocket fd) {
    seen = ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  UseServer(server.base_url());

  // The code arrives with blanks; the receiver types it without them.
  const TransferOutcome outcome = app_.Upload(path, std::string("  ") + kCode + " \n");
  EXPECT_EQ(outcome.code, OutcomeCode::kUploaded);
  EXPECT_EQ(outcome.name, "bericht final.pdf");

  ASSERT_TRUE(seen.complete) << seen.head;
  // The token in the address too: the server may hold a cut-off upload.
  EXPECT_THAT(seen.head, ::testing::StartsWith("POST /upload?token=" + DeriveLookupToken(kCode) +
                                               "&resumable=1 HTTP/1.1\r\n"));
  EXPECT_TRUE(seen.chunked);
  EXPECT_EQ(seen.Header("Content-Length"), "");
  // Streamed as it is read, never gathered whole, and in chunks as large as
  // one round of the upload takes, not one per 32 KiB read of the container
  // (more than 20 here): each chunk is a send and a server write.
  const size_t fill = UploadFillBytes();
  EXPECT_GE(seen.chunk_sizes.size(), (seen.body.size() + fill - 1) / fill);
  EXPECT_LE(seen.chunk_sizes.size(), 8u);
  for (size_t size : seen.chunk_sizes) EXPECT_LE(size, UploadFillBytes());

  std::smatch m;
  const std::string content_type = seen.Header("Content-Type");
  ASSERT_TRUE(
      std::regex_match(content_type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})")))
      << content_type;
  const std::string b = m[1];
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                           DeriveLookupToken(kCode) + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"myFile\"; "
                           "filename=\"encrypted.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + b + "--\r\n";
  ASSERT_GT(seen.body.size(), head.size() + tail.size());
  EXPECT_EQ(seen.body.substr(0, head.size()), head);
  EXPECT_EQ(seen.body.substr(seen.body.size() - tail.size()), tail);
  const std::string container =
      seen.body.substr(head.size(), seen.body.size() - head.size() - tail.size());
  Opened opened = OpenContainer(container, kCode);
  EXPECT_EQ(opened.metadata, (FileMetadata{"bericht final.pdf", 700000, false}));
  EXPECT_TRUE(opened.plaintext == content);

  // A file has no packing phase; the upload's last event is complete.
  EXPECT_THAT(shell_.EventsNamed("zip-progress"), SizeIs(0));
  std::vector<nlohmann::ordered_json> encrypt = Payloads(shell_, "encrypt-progress");
  std::vector<nlohmann::ordered_json> upload = Payloads(shell_, "upload-progress");
  ASSERT_GE(encrypt.size(), 2u);
  ASSERT_GE(upload.size(), 2u);
  EXPECT_EQ(encrypt.back()["percentage"], 100);
  EXPECT_EQ(upload.front()["percentage"], 0);
  EXPECT_EQ(upload.back()["current"], static_cast<int64_t>(container.size()));
  EXPECT_EQ(upload.back()["eta_str"], "Fertig");
  EXPECT_THAT(shell_.keep_awake_calls(), ElementsAre(true, false));
}

TEST_F(UploadTest, AFolderIsPackedEncryptedAndSentInThatOrder) {
  namespace fs = std::filesystem;
  const std::string folder = WorkPath("Fotos");
  fs::create_directories(folder + "/2023");
  WriteFile(folder + "/a.jpg", RandomBytes(70000, 1));
  WriteFile(folder + "/2023/b.jpg", RandomBytes(5000, 2));
  FakeTransferServer server;
  UseServer(server.base_url());

  const TransferOutcome outcome = app_.Upload(folder + "/", kCode);
  EXPECT_EQ(outcome.code, OutcomeCode::kUploaded);
  EXPECT_EQ(outcome.name, "Fotos.zip");
  EXPECT_EQ(server.token(), DeriveLookupToken(kCode));
  EXPECT_EQ(server.file_name(), "encrypted.bin");
  Opened opened = OpenContainer(server.file_content(), kCode);
  EXPECT_EQ(opened.metadata.Filename, "Fotos.zip");
  EXPECT_TRUE(opened.metadata.IsDir);
  EXPECT_EQ(opened.metadata.Size, static_cast<int64_t>(opened.plaintext.size()));
  EXPECT_EQ(opened.plaintext.substr(0, 2), "PK");
  EXPECT_THAT(opened.plaintext, HasSubstr("2023/b.jpg"));

  // Packing comes first; the upload then sends the container while the
  // encryption writes it.
  std::vector<std::string> phases;
  for (const FakeShell::Event& e : shell_.events()) {
    if (phases.empty() || phases.back() != e.name) phases.push_back(e.name);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "zip-progress");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "zip-progress"), 1);
  EXPECT_EQ(Payloads(shell_, "zip-progress").back()["percentage"], 100);
  EXPECT_EQ(Payloads(shell_, "encrypt-progress").back()["percentage"], 100);
  EXPECT_EQ(Payloads(shell_, "upload-progress").back()["percentage"], 100);
}

// Sending the temporary folder itself (or a folder that holds it): the
// archive being written there and other transfers' files stay out of it.
TEST_F(UploadTest, SendingTheTemporaryFolderLeavesTheTransfersOwnFilesOut) {
  const std::string notes = TestTempDir() + "/notes.txt";
  const std::string other = TestTempDir() + "/transfer_enc_1.bin";
  WriteFile(notes, RandomBytes(200000, 4));
  WriteFile(other, "another transfer's container");
  FakeTransferServer server;
  UseServer(server.base_url());
  // Without the exclusion the archive grows from itself: stop it there.
  shell_.SetHook([&](const std::string& name, const nlohmann::ordered_json& args) {
    if (name == "zip-progress" && args[0]["current"].get<int64_t>() > (64 << 20)) {
      app_.CancelTransfer();
    }
  });

  const TransferOutcome outcome = app_.Upload(TestTempDir(), kCode);
  std::filesystem::remove(notes);
  std::filesystem::remove(other);
  ASSERT_EQ(outcome.code, OutcomeCode::kUploaded);
  Opened opened = OpenContainer(server.file_content(), kCode);
  EXPECT_THAT(opened.plaintext, HasSubstr("notes.txt"));
  EXPECT_THAT(opened.plaintext, ::testing::Not(HasSubstr("transfer_")));
  EXPECT_LT(opened.plaintext.size(), 300000u);
  ExpectCleanState();
}

TEST_F(UploadTest, NoResponseMeansUnreachable) {
  const std::string file = MakeFile("x.bin", 1 << 20);
  {
    SCOPED_TRACE("server closes in the middle of the body");
    RawServer server([](TestSocket fd) { ReadAtLeast(fd, 64 * 1024); });
    UseServer(server.base_url());
    EXPECT_EQ(app_.Upload(file, kCode).code, OutcomeCode::kServerUnreachable);
    ExpectCleanState();
  }
  {
    SCOPED_TRACE("nobody listens");
    std::string base;
    {
      RawServer gone([](TestSocket) {});
      base = gone.base_url();
    }
    UseServer(base);
    EXPECT_EQ(app_.Upload(file, kCode).code, OutcomeCode::kServerUnreachable);
    ExpectCleanState();
  }
  {
    SCOPED_TRACE("a base that is no URL");
    UseServer("http://[::1");
    EXPECT_EQ(app_.Upload(file, kCode).code, OutcomeCode::kRequestFailed);
  }
}

// A server or proxy that answers 200 before it has read the form body, then
// drops the connection: the container never arrived, so the upload fails.
TEST_F(UploadTest, AnEarlyOkIsNoSuccess) {
  // Larger than what the loopback connection's buffers take in.
  const std::string file = MakeFile("large.bin", 16 << 20);
  static constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    size_t body_read_first;  // body bytes read before the answer
  } cases[] = {{"right after the head", 0}, {"in the middle of the body", 512 << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server([&c](TestSocket fd) {
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        std::string more = ReadAtLeast(fd, 1);
        if (more.empty()) return;
        got += more;
      }
      if (c.body_read_first > 0) ReadAtLeast(fd, c.body_read_first);
      WriteAll(fd, kOk);
      ReadAtLeast(fd, 1 << 20);  // a little more, then the connection is dropped
    });
    UseServer(server.base_url());
    EXPECT_EQ(app_.Upload(file, kCode).code, OutcomeCode::kServerUnreachable);
    std::vector<nlohmann::ordered_json> upload = Payloads(shell_, "upload-progress");
    ASSERT_FALSE(upload.empty());
    EXPECT_LT(upload.back()["percentage"], 100);
    ExpectCleanState();
  }
}

// A file whose content ends before the size the system reports for it: the
// container records the size actually read, so the receiver accepts it.
TEST_F(UploadTest, ContentShorterThanItsReportedSizeIsRecordedWithItsTrueSize) {
  const std::string path = "/sys/devices/system/cpu/online";  // 4096 bytes by stat, "0-1\n"
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) GTEST_SKIP() << path << " is not readable here";
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_LT(static_cast<int64_t>(content.size()), std::filesystem::file_size(path));
  FakeTransferServer server;
  UseServer(server.base_url());

  const TransferOutcome outcome = app_.Upload(path, kCode);
  EXPECT_EQ(outcome.code, OutcomeCode::kUploaded);
  EXPECT_EQ(outcome.name, "online");
  Opened opened = OpenContainer(server.file_content(), kCode);
  EXPECT_EQ(opened.metadata, (FileMetadata{"online", static_cast<int64_t>(content.size()), false}));
  EXPECT_EQ(opened.plaintext, content);
  EXPECT_EQ(Payloads(shell_, "encrypt-progress").back()["percentage"], 100);
  ExpectCleanState();
}

// Writing the container fails part of the way, as on a full disk (here:
// past the process's file size limit): the upload, which sends the
// container while it is written, ends with the encryption's failure,
// nothing is stored and no temporary file is left.
TEST_F(UploadTest, AFailingContainerWriteEndsTheUploadInTheEncryption) {
#ifdef _WIN32
  GTEST_SKIP() << "the failing write comes from a file size limit (setrlimit), which "
                  "Windows has not";
#else
  const std::string file = MakeFile("large.bin", 3 << 20);
  FakeTransferServer server;
  UseServer(server.base_url());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const TransferOutcome outcome = app_.Upload(file, kCode);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(outcome.code, OutcomeCode::kEncryptFailed);
  for (const nlohmann::ordered_json& event : Payloads(shell_, "upload-progress")) {
    EXPECT_LT(event["percentage"], 100);
  }
  EXPECT_EQ(server.posts(), 0);
  ExpectCleanState();
#endif
}

// The passes of one encryption: how many content bytes each pass reads.
TEST(EncryptWithTrueSizeTest, RepeatsOnceWithTheSizeReadWhenTheContentEndedEarly) {
  struct Case {
    const char* what;
    int64_t reported;
    std::vector<int64_t> reads;     // what each pass reads
    std::vector<int64_t> recorded;  // the size each pass must record
    int64_t result;                 // -1: fails
  } cases[] = {
      {"as reported", 10, {10}, {10}, 10},
      {"empty", 0, {0}, {0}, 0},
      {"runs past: kept", 10, {25}, {10}, 10},
      {"shrank once", 4096, {4, 4}, {4096, 4}, 4},
      {"shrank to nothing", 100, {0, 0}, {100, 0}, 0},
      {"shrank again", 4096, {4, 3}, {4096, 4}, -1},
      // Grown again between the passes: runs past the size, as in the
      // first pass, and is kept.
      {"grew in the second pass", 4096, {4, 6}, {4096, 4}, 4},
      {"grew past the reported size", 4096, {4, 9000}, {4096, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> recorded;
    Result<int64_t> size = EncryptWithTrueSize(
        [&](int64_t size) -> Result<int64_t> {
          recorded.push_back(size);
          if (recorded.size() > c.reads.size()) return InternalError("one pass too many");
          return c.reads[recorded.size() - 1];
        },
        c.reported);
    EXPECT_EQ(recorded, c.recorded);
    if (c.result < 0) {
      EXPECT_EQ(size.status().code(), StatusCode::kDataLoss);
    } else {
      ASSERT_TRUE(size.ok()) << size.status().ToString();
      EXPECT_EQ(*size, c.result);
    }
  }
  // A failing pass ends it with that pass's error.
  Result<int64_t> failed =
      EncryptWithTrueSize([](int64_t) -> Result<int64_t> { return IoError("disk"); }, 10);
  EXPECT_EQ(failed.status().message(), "disk");
}

// A file that is shorter than its reported size in the first pass and has
// grown again by the second: the container records the first pass's count
// and holds the whole grown content, which the receiver takes.
TEST_F(UploadTest, ContentThatGrowsBetweenThePassesIsKept) {
  const std::string path = WorkPath("growing.log");
  WriteFile(path, "first\n");
  MemorySink container;
  int passes = 0;
  Result<int64_t> recorded = EncryptWithTrueSize(
      [&](int64_t size) -> Result<int64_t> {
        if (++passes == 2)
          std::ofstream(path, std::ios::app | std::ios::binary) << "and more lines\n";
        ASSIGN_OR_RETURN(FileSource file, FileSource::Open(path));
        CountingSource counted(file);
        container = MemorySink();
        RETURN_IF_ERROR(EncryptStream(counted, container, kCode, "growing.log", size, false));
        return counted.count();
      },
      /*recorded_size=*/4096);
  ASSERT_TRUE(recorded.ok()) << recorded.status().ToString();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(*recorded, 6);
  Opened opened = OpenContainer(container.str(), kCode);
  EXPECT_EQ(opened.metadata, (FileMetadata{"growing.log", 6, false}));
  EXPECT_EQ(opened.plaintext, "first\nand more lines\n");
}

// A named pipe would block a plain open until something writes to it.
TEST_F(UploadTest, ANamedPipeIsRefusedAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in the file system (mkfifo)";
#else
  const std::string fifo = WorkPath("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeTransferServer server;
  UseServer(server.base_url());
  std::promise<TransferOutcome> result;
  std::thread upload([&] { result.set_value(app_.Upload(fifo, kCode)); });
  std::future<TransferOutcome> answer = result.get_future();
  const bool returned = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    // Free the blocked open so that the test can end.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  upload.join();
  ASSERT_TRUE(returned) << "Upload blocked on the named pipe";
  EXPECT_EQ(answer.get().code, OutcomeCode::kOpenSourceFailed);
  EXPECT_EQ(server.posts(), 0);
  ExpectCleanState();
#endif
}

// Cancels from inside the first event of `phase` (its 0 % event, sent just
// before the phase starts its work).
class UploadCancelTest : public UploadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UploadCancelTest, CancelInAPhaseStopsItAndCleansUp) {
  const std::string phase = GetParam();
  namespace fs = std::filesystem;
  const std::string folder = WorkPath("Ordner");
  fs::create_directories(folder);
  WriteFile(folder + "/big.bin", RandomBytes(3 << 20, 5));
  FakeTransferServer server;
  UseServer(server.base_url());
  shell_.SetHook([&](const std::string& name, const nlohmann::ordered_json&) {
    if (name == phase) {
      EXPECT_TRUE(app_.CancelTransfer());
    }
  });

  EXPECT_EQ(app_.Upload(folder, kCode).code, OutcomeCode::kCancelled);
  EXPECT_THAT(shell_.EventsNamed(phase), SizeIs(1));  // silent after the cancel
  if (phase == "zip-progress") {
    EXPECT_EQ(shell_.events().back().name, phase);  // and no later phase began
  } else {
    // The encryption and the upload run side by side: the other one may
    // have sent events of its own, but nothing was sent whole.
    for (const nlohmann::ordered_json& event : Payloads(shell_, "upload-progress")) {
      EXPECT_LT(event["percentage"], 100);
    }
  }
  EXPECT_EQ(server.posts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Phases, UploadCancelTest,
                         ::testing::Values("zip-progress", "encrypt-progress", "upload-progress"));

TEST_F(UploadTest, CancelWhileTheServerStallsInTheBody) {
  Gate got_bytes, release;
  std::atomic<bool> connection_ended{false};
  RawServer server([&](TestSocket fd) {
    ReadAtLeast(fd, 256 * 1024);
    got_bytes.Open();
    release.Wait(std::chrono::seconds(20));
    // The client has given up: what it had sent drains, then the connection ends.
    SetReadTimeout(fd, std::chrono::seconds(5));
    char buf[65536];
    std::ptrdiff_t n;
    while ((n = ReadSome(fd, buf, sizeof buf)) > 0) {
    }
    connection_ended = n == 0;
  });
  UseServer(server.base_url());
  const std::string file = MakeFile("big.bin", 8 << 20);
  TransferOutcome result;
  std::chrono::steady_clock::time_point returned;
  Worker upload([&] {
    result = app_.Upload(file, kCode);
    returned = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(got_bytes.Wait(std::chrono::seconds(20)));
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(app_.CancelTransfer());
  upload.Join();
  release.Open();
  EXPECT_EQ(result.code, OutcomeCode::kCancelled);
  EXPECT_LT(returned - cancelled, std::chrono::seconds(2));
  server.Stop();
  EXPECT_TRUE(connection_ended);
}

// The container in a request's form (the content of its file part).
std::string FilePart(const RawRequest& request) {
  static constexpr char kFileHead[] = "Content-Type: application/octet-stream\r\n\r\n";
  const size_t start = request.body.find(kFileHead);
  const size_t end = request.body.rfind("\r\n--");
  if (start == std::string::npos || end == std::string::npos) return "";
  const size_t from = start + sizeof kFileHead - 1;
  return end > from ? request.body.substr(from, end - from) : "";
}

// A POST whose answer never comes (the connection closes after the whole
// body): the upload asks what arrived and goes on as the server says.
TEST_F(UploadTest, ACutUploadGoesOnFromWhatTheServerHolds) {
  const std::string content = RandomBytes(600000, 11);
  const std::string file = WorkPath("cut.bin");
  WriteFile(file, content);
  const std::string token = DeriveLookupToken(kCode);
  static constexpr char kOk[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n";
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // to the questions, in order
    int64_t held;                      // what the last answer says arrived; -1: all of it
    bool sent_again;                   // a POST follows the questions
  } cases[] = {
      {"held part",
       {"HTTP/1.1 200 OK\r\nUpload-Offset: 100000\r\nContent-Length: 7\r\n\r\n100000\n"},
       100000,
       true},
      {"busy, then held",
       {"HTTP/1.1 423 Locked\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nUpload-Offset: 65536\r\nContent-Length: 6\r\n\r\n65536\n"},
       65536,
       true},
      {"nothing held", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 0, true},
      {"a server without the exchange",
       {"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"},
       0,
       true},
      {"stored: only the answer was lost",
       {"HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n"},
       -1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t earlier_events = Payloads(shell_, "upload-progress").size();
    std::vector<RawRequest> seen;
    std::mutex seen_mutex;
    RawServer server([&](TestSocket fd) {
      RawRequest request = ReadRequest(fd);
      size_t index;
      {
        std::lock_guard lock(seen_mutex);
        seen.push_back(request);
        index = seen.size() - 1;
      }
      if (index == 0) return;  // cut: no answer
      if (index <= c.answers.size()) {
        WriteAll(fd, c.answers[index - 1]);
      } else {
        WriteAll(fd, kOk);
      }
    });
    UseServer(server.base_url());
    const TransferOutcome outcome = app_.Upload(file, kCode);
    EXPECT_EQ(outcome.code, OutcomeCode::kUploaded);
    EXPECT_EQ(outcome.name, "cut.bin");
    server.Stop();
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), c.answers.size() + (c.sent_again ? 2 : 1));
    const std::string first = FilePart(seen[0]);
    for (size_t i = 1; i <= c.answers.size(); ++i) {
      EXPECT_THAT(seen[i].head,
                  ::testing::StartsWith("GET /upload?token=" + token + " HTTP/1.1\r\n"));
    }
    if (c.sent_again) {
      const RawRequest& last = seen.back();
      const std::string offset = c.held > 0 ? "&offset=" + std::to_string(c.held) : "";
      EXPECT_THAT(last.head, ::testing::StartsWith("POST /upload?token=" + token + "&resumable=1" +
                                                   offset + " HTTP/1.1\r\n"));
      // What was held and what came after it make the whole container.
      Opened opened = OpenContainer(first.substr(0, c.held) + FilePart(last), kCode);
      EXPECT_TRUE(opened.plaintext == content);
    }
    // The card went on: never back, and complete at the end.
    std::vector<nlohmann::ordered_json> upload = Payloads(shell_, "upload-progress");
    upload.erase(upload.begin(), upload.begin() + static_cast<std::ptrdiff_t>(earlier_events));
    ASSERT_FALSE(upload.empty());
    for (size_t i = 1; i < upload.size(); ++i) {
      EXPECT_GE(upload[i]["current"], upload[i - 1]["current"]);
    }
    EXPECT_EQ(upload.back()["current"], static_cast<int64_t>(first.size()));
    ExpectCleanState();
  }
}

// A 409 to the question while not all of the container went out is someone
// else's transfer: the upload fails as a conflict, it does not go on.
TEST_F(UploadTest, AStoredTokenBeforeTheWholeContainerWentOutIsAConflict) {
#ifdef _WIN32
  // Wine's loopback buffers take the whole 4 MiB before the server has read
  // 256 KiB, so the client has handed out the whole container.
  GTEST_SKIP() << "the socket buffers hold the whole container under Wine";
#endif
  const std::string file = MakeFile("x.bin", 4 << 20);
  std::atomic<int> connections{0};
  RawServer server([&](TestSocket fd) {
    if (connections++ == 0) {
      ReadAtLeast(fd, 256 * 1024);  // then the connection is dropped
      return;
    }
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n");
  });
  UseServer(server.base_url());
  EXPECT_EQ(app_.Upload(file, kCode).code, OutcomeCode::kConflict);
  EXPECT_EQ(connections.load(), 2);
}

// A cancel during the wait before asking again ends the upload at once,
// and it is not resumed.
TEST_F(UploadTest, CancelWhileWaitingToGoOn) {
  SetResumePolicy({.first_wait = std::chrono::seconds(30)});
  const std::string file = MakeFile("x.bin", 1 << 20);
  Gate cut;
  std::atomic<int> connections{0};
  RawServer server([&](TestSocket fd) {
    ++connections;
    ReadAtLeast(fd, 64 * 1024);
    cut.Open();  // the connection closes as the handler returns
  });
  UseServer(server.base_url());
  TransferOutcome result;
  Worker upload([&] { result = app_.Upload(file, kCode); });
  ASSERT_TRUE(cut.Wait(std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(app_.CancelTransfer());
  upload.Join();
  EXPECT_EQ(result.code, OutcomeCode::kCancelled);
  EXPECT_LT(Since(cancelled), std::chrono::seconds(5));  // not the 30 s wait
  server.Stop();
  EXPECT_EQ(connections.load(), 1);
}

TEST_F(UploadTest, CancelWhileWaitingForTheServer) {
  const std::string file = MakeFile("x.bin", 1000);
  for (const char* scheme : {"http://", "https://"}) {
    SCOPED_TRACE(scheme);  // https: blocked in the probe that precedes the upload
    Gate contacted, release;
    RawServer server([&](TestSocket fd) {  // takes what comes and never answers
      ReadAtLeast(fd, 1);
      contacted.Open();
      release.Wait(std::chrono::seconds(20));
    });
    UseServer(scheme + server.base_url().substr(7));
    TransferOutcome result;
    Worker upload([&] { result = app_.Upload(file, kCode); });
    ASSERT_TRUE(contacted.Wait(std::chrono::seconds(20)));
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_.CancelTransfer());
    upload.Join();
    release.Open();
    EXPECT_EQ(result.code, OutcomeCode::kCancelled);
    EXPECT_LT(Since(cancelled), std::chrono::seconds(2));
    ExpectCleanState();
  }
}

// Quitting during an upload: the exit cancels it and waits until its
// temporary files are gone.
TEST_F(UploadTest, ShutdownCancelsTheTransferAndWaitsForItsFiles) {
  Gate got_bytes, release;
  RawServer server([&](TestSocket fd) {
    ReadAtLeast(fd, 256 * 1024);
    got_bytes.Open();
    release.Wait(std::chrono::seconds(20));
  });
  UseServer(server.base_url());
  const std::string file = MakeFile("big.bin", 8 << 20);
  TransferOutcome result;
  Worker upload([&] { result = app_.Upload(file, kCode); });
  ASSERT_TRUE(got_bytes.Wait(std::chrono::seconds(20)));
  EXPECT_THAT(TempDirEntries(), SizeIs(1));  // the container being sent

  EXPECT_TRUE(app_.shutdown(std::chrono::seconds(10)));
  // Before the worker is joined (on Windows the name may outlive the
  // removal until the guard's handle is closed).
  EXPECT_EQ(SettledTempDirEntries(), std::vector<std::string>{});
  upload.Join();
  release.Open();
  EXPECT_EQ(result.code, OutcomeCode::kCancelled);
}

}  // namespace
}  // namespace velmorin
