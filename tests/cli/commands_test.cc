// RunSend and RunReceive against a server on 127.0.0.1 that lies: it shows
// the real transfer in the preview, then answers the transfer itself with a
// 429 whose text reads like our own success. The command must report the
// failure, exit with a failure status and keep nothing.
#include "cli/commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/byte_stream.h"
#include "cli/console_shell.h"
#include "crypto/container_writer.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pausing_download_server.h"
#include "tests/support/temp_folder.h"

namespace velmorin::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kCode[] = "K7QX-M2PD-9WZA";

std::string Container(const std::string& plaintext, const std::string& name) {
  MemorySource source(plaintext);
  MemorySink sink;
  EXPECT_TRUE(EncryptStream(source, sink, kCode, name, static_cast<int64_t>(plaintext.size()),
                            /*is_dir=*/false)
                  .ok());
  return sink.str();
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : null_fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        progress_(null_fd_, /*enabled=*/false),
        shell_(progress_) {
    app_.startup(&shell_);
  }
  ~CommandsTest() override { ::close(null_fd_); }

  // Starts `server` and points the App at it.
  void Use(LoopbackHttpServer& server) {
    server.Start();
    app_.setServerURL(server.base_url());
  }

  int null_fd_;
  ProgressBar progress_;
  ConsoleShell shell_;
  App app_;
  TempFolder tmp_{"velmorin-cli-test-"};
  const std::string dir_ = tmp_.path();
  std::ostringstream out_;
  std::ostringstream err_;
  Console console_{out_, err_, progress_, [] { return 0; }};
};

constexpr char kFakeDownloadSuccess[] = "Erfolg! 'x.bin' (1.0 KB) sicher gespeichert.";
constexpr char kFakeUploadSuccess[] =
    "Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen.";

// No line of `err` begins with a word of success.
void ExpectNoLineReadsAsSuccess(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("Success") || line.starts_with("Erfolg")) << line;
  }
}

TEST_F(CommandsTest, ReceiveDoesNotTakeARateLimitTextForASuccess) {
  const std::string container = Container(std::string(1024, 'x'), "x.bin");
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      // Our own success text is not shown at all.
      {kFakeDownloadSuccess, "Rate limit reached: Too many requests. Please wait 5 minutes."},
      // Other words of the server only behind a lead-in that makes them its own.
      {"Success! 'x.bin' (1 MB) saved securely.",
       "Too many requests (status 429). The server says: Success! 'x.bin' (1 MB) saved "
       "securely."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    out_.str("");
    err_.str("");
    LoopbackHttpServer server;
    server.http().Get("/download", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("preview")) {
        res.set_content(container, "application/octet-stream");
      } else {
        res.status = 429;
        res.set_content(c.body, "text/plain");
      }
    });
    Use(server);

    CliOptions options;
    options.command = Command::kReceive;
    options.code = kCode;
    options.output = dir_;
    EXPECT_EQ(RunReceive(app_, options, console_), kExitFailure);
    EXPECT_EQ(out_.str(), "");
    EXPECT_THAT(err_.str(), HasSubstr("Receiving 'x.bin' (1.0 KB)"));
    EXPECT_THAT(err_.str(), HasSubstr("\n" + c.shown + "\n"));
    ExpectNoLineReadsAsSuccess(err_.str());
    EXPECT_THAT(err_.str(), Not(HasSubstr("Erfolg")));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));  // the reserved file is gone again
  }
}

TEST_F(CommandsTest, SendDoesNotTakeARateLimitTextForASuccess) {
  const std::string file = dir_ + "/x.bin";
  std::ofstream(file) << std::string(1024, 'x');
  LoopbackHttpServer server;
  server.http().Get("/upload",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  server.http().Post("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_content(kFakeUploadSuccess, "text/plain");
  });
  Use(server);

  CliOptions options;
  options.command = Command::kSend;
  options.path = file;
  EXPECT_EQ(RunSend(app_, options, console_), kExitFailure);
  // The code was written before the upload; the status says it is void.
  EXPECT_THAT(out_.str(), MatchesRegex("[A-Z0-9]{12}\n"));
  EXPECT_THAT(err_.str(), HasSubstr("Rate limit reached"));
  ExpectNoLineReadsAsSuccess(err_.str());
  EXPECT_THAT(err_.str(), Not(HasSubstr("Erfolg")));
}

// Another program takes the name while the download runs: its file stays,
// and the command saves beside it and prints the path it wrote.
TEST_F(CommandsTest, ReceivePrintsWhereItSavedWhenTheNameWasTakenMeanwhile) {
  const std::string plaintext(3 << 20, 'p');
  const std::string container = Container(plaintext, "two.bin");
  PausingDownloadServer server(container, 1u << 20);
  app_.setServerURL(server.base_url());
  const std::string folder = std::filesystem::canonical(dir_).string();
  const std::string target = folder + "/two.bin";

  CliOptions options;
  options.command = Command::kReceive;
  options.code = kCode;
  options.output = target;
  int status = -1;
  std::thread receive([&] { status = RunReceive(app_, options, console_); });
  ASSERT_TRUE(server.WaitForPause(std::chrono::seconds(20)));
  std::filesystem::remove(target);  // removed and made anew by someone else
  std::ofstream(target) << "another program's file";
  server.Release();
  receive.join();

  EXPECT_EQ(status, kExitSuccess);
  EXPECT_EQ(out_.str(), folder + "/two (1).bin\n");
  EXPECT_THAT(err_.str(), HasSubstr("Success! 'two (1).bin' (3.0 MB) saved securely."));
  std::ifstream other(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "another program's file");
  std::ifstream saved(folder + "/two (1).bin", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(saved), {}) == plaintext);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

// An output stream whose every write fails, as standard output on a full
// disk or into a pipe whose reader has gone.
class FailingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type /*c*/) override { return traits_type::eof(); }
  std::streamsize xsputn(const char* /*s*/, std::streamsize /*n*/) override { return 0; }
};

class UnwritableOutputTest : public CommandsTest {
 protected:
  FailingBuffer failing_;
  std::ostream bad_out_{&failing_};
  Console bad_console_{bad_out_, err_, progress_, [] { return 0; }};
};

// The pickup code is the only way to the transfer: when it cannot be
// written, nothing is uploaded.
TEST_F(UnwritableOutputTest, SendStopsBeforeTheUpload) {
  const std::string file = dir_ + "/x.bin";
  std::ofstream(file) << std::string(1024, 'x');
  std::atomic<int> requests{0};
  LoopbackHttpServer server;
  server.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 405;
  });
  server.http().Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 200;
  });
  Use(server);

  CliOptions options;
  options.command = Command::kSend;
  options.path = file;
  EXPECT_EQ(RunSend(app_, options, bad_console_), kExitFailure);
  EXPECT_EQ(requests, 0);
  EXPECT_THAT(err_.str(), HasSubstr("cannot write the pickup code to standard output"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("Success")));
}

// The file is saved whole (the server has handed the transfer out), but the
// command does not end as a success, and says where the file is.
TEST_F(UnwritableOutputTest, ReceiveFailsWhenItCannotWriteThePath) {
  const std::string content(1024, 'y');
  const std::string container = Container(content, "y.bin");
  LoopbackHttpServer server;
  server.http().Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(container, "application/octet-stream");
  });
  Use(server);

  CliOptions options;
  options.command = Command::kReceive;
  options.code = kCode;
  options.output = dir_;
  EXPECT_EQ(RunReceive(app_, options, bad_console_), kExitFailure);
  const std::string saved = dir_ + "/y.bin";
  EXPECT_THAT(err_.str(), HasSubstr("saved to '" + saved + "', but cannot write that path"));
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

}  // namespace
}  // namespace velmorin::cli
