// A file and a folder sent by one App and received by another through the
// real transfer server of this build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "archive/zip_folder.h"
#include "base/byte_stream.h"
#include "tests/engine/transfer_test_util.h"

namespace velmorin {
namespace {

class RoundTripTest : public TransferTest {
 protected:
  RoundTripTest() {
    receiver_app_.startup(&receiver_shell_);
    receiver_app_.setNetworkSettings(app_.networkSettings());
  }
  void SetUp() override {
    if (!kServerProcesses) {
      GTEST_SKIP() << "the transfer server is a Linux program; tests/windows/interop_test.py "
                      "runs velmorin-cli.exe against it";
    }
    ASSERT_TRUE(server_.started()) << server_.log();
    UseServer(server_.base_url());
    receiver_app_.setServerURL(server_.base_url());
  }

  ServerProcess server_;
  FakeShell receiver_shell_;
  App receiver_app_;
};

TEST_F(RoundTripTest, AFolderArrivesAsTheArchiveThatWasSent) {
  namespace fs = std::filesystem;
  const std::string folder = WorkPath("Urlaub");
  fs::create_directories(folder + "/Tag 1");
  fs::create_directories(folder + "/leer");
  WriteFile(folder + "/notizen.txt", "Strand, Sonne, Meer\n");
  WriteFile(folder + "/Tag 1/foto.raw", RandomBytes(300000, 21));
  // The archive the sender made, as it would be made again from the same folder.
  MemorySink expected_zip;
  ASSERT_TRUE(zipFolder(nullptr, folder, expected_zip, nullptr).ok());

  const TransferOutcome sent = app_.Upload(folder, "urlaub-2024");
  EXPECT_EQ(sent.code, OutcomeCode::kUploaded);
  EXPECT_EQ(sent.name, "Urlaub.zip");

  const PreviewOutcome info = receiver_app_.Preview("urlaub-2024");
  ASSERT_EQ(info.outcome.code, OutcomeCode::kPreviewed);
  EXPECT_EQ(info.metadata.Filename, "Urlaub.zip");
  EXPECT_TRUE(info.metadata.IsDir);
  EXPECT_EQ(info.metadata.Size, static_cast<int64_t>(expected_zip.bytes().size()));

  const std::string target = WorkPath("empfangen.zip");
  const TransferOutcome received = receiver_app_.Download("urlaub-2024", target);
  EXPECT_EQ(received.code, OutcomeCode::kSaved);
  EXPECT_EQ(received.name, "Urlaub.zip");
  EXPECT_EQ(received.size, info.metadata.Size);
  EXPECT_EQ(received.saved_path, target);
  EXPECT_TRUE(ReadFile(target) == expected_zip.str());
  EXPECT_FALSE(receiver_app_.IsTransferActive());

  // The server hands a transfer out once.
  const TransferOutcome again = receiver_app_.Download("urlaub-2024", WorkPath("again.zip"));
  EXPECT_EQ(again.code, OutcomeCode::kNotFound);
  EXPECT_EQ(again.status, 404);
}

TEST_F(RoundTripTest, AFileArrivesByteForByte) {
  const std::string content = RandomBytes((1 << 20) + 12345, 22);
  WriteFile(WorkPath("daten.bin"), content);
  const TransferOutcome sent = app_.Upload(WorkPath("daten.bin"), "  7HJK-22LP-QQ9M ");
  EXPECT_EQ(sent.code, OutcomeCode::kUploaded);
  EXPECT_EQ(sent.name, "daten.bin");

  // Another code names another transfer.
  EXPECT_EQ(receiver_app_.Preview("7HJK-22LP-QQ9N").outcome.code, OutcomeCode::kNotFound);

  const std::string target = WorkPath("daten-empfangen.bin");
  const TransferOutcome received = receiver_app_.Download("7HJK-22LP-QQ9M", target);
  EXPECT_EQ(received.code, OutcomeCode::kSaved);
  EXPECT_EQ(received.name, "daten.bin");
  EXPECT_EQ(received.size, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(ReadFile(target) == content);
}

// The server counts a transfer as delivered once the receiver's side has its
// last byte. A save that cannot begin (here: a target under a regular file,
// which stops root too) must not have fetched it: the next download into a
// writable folder gets it whole. Sizes around the buffers between the
// socket and the target.
TEST_F(RoundTripTest, ASaveThatCannotBeginLeavesTheTransferOnTheServer) {
  WriteFile(WorkPath("a-file"), "not a folder");
  const std::string unwritable = WorkPath("a-file/x.bin");
  for (const size_t size : {size_t{64} << 10, size_t{2} << 20, size_t{6} << 20}) {
    SCOPED_TRACE(size);
    const std::string code = "SIZE-" + std::to_string(size);
    const std::string content = RandomBytes(size, 23);
    WriteFile(WorkPath("source.bin"), content);
    ASSERT_EQ(app_.Upload(WorkPath("source.bin"), code).code, OutcomeCode::kUploaded);

    EXPECT_EQ(receiver_app_.Download(code, unwritable).code, OutcomeCode::kTargetNotCreated);
    const std::string target = WorkPath("received-" + std::to_string(size) + ".bin");
    const TransferOutcome received = receiver_app_.Download(code, target);
    EXPECT_EQ(received.code, OutcomeCode::kSaved);
    EXPECT_EQ(received.name, "source.bin");
    EXPECT_EQ(received.size, static_cast<int64_t>(size));
    EXPECT_TRUE(ReadFile(target) == content);
  }
}

// The sender's upload goes out while its container is still being written.
// With the sender's encryption held at a quarter, a receiver who has the
// code already sees the name and size, and its download, started then,
// follows the upload to the end.
TEST_F(RoundTripTest, AReceiverFollowsWhileTheSenderStillEncrypts) {
  const std::string code = "LIVE-7Q2M-PX4K";
  const std::string content = RandomBytes(24 << 20, 24);
  WriteFile(WorkPath("live.bin"), content);
  const std::string target = WorkPath("live-received.bin");

  PreviewOutcome preview;
  TransferOutcome received;
  std::unique_ptr<Worker> receiving;
  bool download_answered = false;
  std::atomic<bool> held{false};
  shell_.SetHook([&](const std::string& name, const nlohmann::ordered_json& args) {
    // On the sender's encryption thread: it waits here.
    if (name != "encrypt-progress" || args.at(0)["percentage"].get<int>() < 25 ||
        held.exchange(true)) {
      return;
    }
    preview = receiver_app_.Preview(code);
    receiving = std::make_unique<Worker>([&] { received = receiver_app_.Download(code, target); });
    // The download's first event comes with the server's answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Payloads(receiver_shell_, "download-progress").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    download_answered = !Payloads(receiver_shell_, "download-progress").empty();
  });
  const TransferOutcome sent = app_.Upload(WorkPath("live.bin"), code);
  shell_.SetHook(nullptr);
  ASSERT_TRUE(receiving);
  receiving->Join();

  EXPECT_EQ(sent.code, OutcomeCode::kUploaded);
  EXPECT_EQ(preview.outcome.code, OutcomeCode::kPreviewed);
  EXPECT_EQ(preview.metadata.Filename, "live.bin");
  EXPECT_EQ(preview.metadata.Size, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(download_answered);
  EXPECT_EQ(received.code, OutcomeCode::kSaved);
  EXPECT_TRUE(ReadFile(target) == content);
  // Delivered once.
  EXPECT_EQ(receiver_app_.Download(code, WorkPath("again.bin")).code, OutcomeCode::kNotFound);
}

}  // namespace
}  // namespace velmorin
