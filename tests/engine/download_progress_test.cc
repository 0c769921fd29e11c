// The download's progress when the server sends the container without its
// length, as it does while it follows an upload that is still arriving.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "tests/engine/transfer_test_util.h"

namespace velmorin {
namespace {

constexpr char kCode[] = "K7QX-M2PD-9WZA";

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class DownloadProgressTest : public TransferTest {};

TEST_F(DownloadProgressTest, ABodyWithoutLengthIsMeasuredByItsHeader) {
  const std::string plaintext = RandomBytes(600 * 1024 + 5, 41);
  const std::string container = MakeContainer(kCode, plaintext, "live.bin", plaintext.size());
  const size_t half = container.size() / 2;

  // What the card showed while the second half had not been sent yet.
  std::mutex mutex;
  nlohmann::ordered_json midway;  // guarded by mutex
  Gate seen_midway, release;
  shell_.SetHook([&](const std::string& name, const nlohmann::ordered_json& args) {
    if (name != "download-progress" || release.IsOpen()) return;
    const nlohmann::ordered_json& payload = args.at(0);
    if (payload["current"].get<int64_t>() < static_cast<int64_t>(half)) return;
    std::lock_guard<std::mutex> lock(mutex);
    midway = payload;
    seen_midway.Open();
  });
  RawServer server([&](TestSocket fd) {
    ReadRequest(fd);
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
             "Transfer-Encoding: chunked\r\n\r\n");
    for (size_t at = 0; at < half; at += 16 * 1024) {
      WriteAll(fd, Chunk(container.substr(at, std::min<size_t>(16 * 1024, half - at))));
    }
    // Then a little at a time (an event is sent for bytes that come after
    // a pause) until the card has shown the first half; then the rest.
    size_t at = half;
    while (!seen_midway.Wait(std::chrono::milliseconds(100)) && at + 1024 < container.size()) {
      WriteAll(fd, Chunk(container.substr(at, 1024)));
      at += 1024;
    }
    release.Open();
    WriteAll(fd, Chunk(container.substr(at)) + "0\r\n\r\n");
  });
  UseServer(server.base_url());

  const std::string target = WorkPath("live.bin");
  const TransferOutcome outcome = app_.Download(kCode, target);
  shell_.SetHook(nullptr);
  EXPECT_EQ(outcome.code, OutcomeCode::kSaved);
  EXPECT_TRUE(ReadFile(target) == plaintext);

  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(midway.is_null()) << "no progress before the body's end";
    EXPECT_EQ(midway["total"], static_cast<int64_t>(container.size()));
    EXPECT_GE(midway["percentage"], 45);
    EXPECT_LE(midway["percentage"], 80);
  }
  const std::vector<nlohmann::ordered_json> events = Payloads(shell_, "download-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["percentage"], 100);
  EXPECT_EQ(events.back()["total"], static_cast<int64_t>(container.size()));
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i]["percentage"], events[i - 1]["percentage"]) << i;
  }
}

}  // namespace
}  // namespace velmorin
