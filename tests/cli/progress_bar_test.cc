#include "cli/progress_bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace velmorin::cli {
namespace {

nlohmann::ordered_json Payload(const std::string& step, int percentage, int64_t total,
                               const std::string& current_str, const std::string& total_str,
                               const std::string& speed_str, const std::string& eta_str) {
  nlohmann::ordered_json p;
  p["step"] = step;
  p["percentage"] = percentage;
  // Every byte is counted only at 100 %; any other percentage, even one
  // out of range, leaves some to go.
  p["current"] = percentage == 100 ? total : total * std::min(percentage, 99) / 100;
  p["total"] = total;
  p["current_str"] = current_str;
  p["total_str"] = total_str;
  p["speed_str"] = speed_str;
  p["eta_str"] = eta_str;
  return p;
}

TEST(ProgressLineTest, ShowsLabelBarPercentageSizesSpeedAndTimeLeft) {
  struct Case {
    nlohmann::ordered_json payload;
    int width;
    std::string want;
  };
  const Case cases[] = {
      // 80 columns: 12 label, "[" 27 "] ", 38 tail; 35 % of 27 is 9 filled.
      {Payload("encrypt", 35, 3565158, "1.2 MB", "3.4 MB", "", "00:02"), 80,
       "Encrypting  [" + std::string(9, '#') + std::string(18, '.') +
           "]  35%     1.2 MB / 3.4 MB  ETA 00:02"},
      // The bar is at most 40 wide; speed shown; a finished phase is "done".
      {Payload("upload", 100, 20971520, "20.0 MB", "20.0 MB", "3.0 MB/s", "Fertig"), 200,
       "Uploading   [" + std::string(40, '#') + "] 100%    20.0 MB / 20.0 MB     3.0 MB/s  done"},
      {Payload("zip", 0, 1, "0 B", "1 B", "", "--:--"), 60,
       "Packing     [" + std::string(10, '.') + "]   0%        0 B / 1 B  ETA --:--"},
      // No declared total: the count only, no bar or percentage.
      {Payload("download", 100, -1, "5.0 MB", "-1 B", "1.2 MB/s", "--:--"), 80,
       "Downloading    5.0 MB     1.2 MB/s  ETA --:--"},
      // Too narrow for a bar of 10: no bar, and the line is cut at the width.
      {Payload("download", 50, 100, "50 B", "100 B", "-- MB/s", "--:--"), 50,
       "Downloading  50%       50 B / 100 B      -- MB/s"},
      {Payload("download", 50, 100, "50 B", "100 B", "-- MB/s", "--:--"), 20, "Downloading  50%"},
      // A percentage out of range is held to 0..100.
      {Payload("encrypt", 250, 10, "x", "y", "", ""), 50,
       "Encrypting  [" + std::string(16, '#') + "] 100%          x / y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = RenderProgressLine(c.payload, c.width);
    EXPECT_EQ(line, c.want);
    EXPECT_LE(line.size(), static_cast<size_t>(c.width));
  }
  EXPECT_EQ(RenderProgressLine(nlohmann::ordered_json::array(), 80), "");
  EXPECT_EQ(RenderProgressLine(nlohmann::ordered_json::object(), 80), "");
}

TEST(ProgressLineTest, BarKeepsItsLengthWhileTheFiguresChange) {
  const std::string early = RenderProgressLine(
      Payload("upload", 3, 1 << 30, "30.7 MB", "1.0 GB", "-- MB/s", "--:--"), 100);
  const std::string late = RenderProgressLine(
      Payload("upload", 97, 1 << 30, "1022.9 KB", "1.0 GB", "112.4 MB/s", "01:02:05"), 100);
  EXPECT_EQ(early.find("] "), late.find("] "));
  EXPECT_EQ(early.find(" / "), late.find(" / "));
}

// Reads what the bar wrote into a pipe.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProgressBarTest, RedrawsOneLinePerStepAndEndsItOnFinish) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  {
    ProgressBar bar(fds[1], /*enabled=*/true);
    bar.Show(Payload("encrypt", 0, 1000, "0 B", "1000 B", "", "--:--"));
    bar.Show(Payload("encrypt", 100, 1000, "1000 B", "1000 B", "", "Fertig"));
    bar.Show(Payload("upload", 0, 1000, "0 B", "1000 B", "-- MB/s", "--:--"));
    bar.Finish();
    bar.Finish();  // nothing open: nothing written
  }
  const std::string out = Drain(fds[0]);
  // Not a terminal: 80 columns, drawn one short.
  const std::string e0 =
      RenderProgressLine(Payload("encrypt", 0, 1000, "0 B", "1000 B", "", "--:--"), 79);
  const std::string e1 =
      RenderProgressLine(Payload("encrypt", 100, 1000, "1000 B", "1000 B", "", "Fertig"), 79);
  const std::string u0 =
      RenderProgressLine(Payload("upload", 0, 1000, "0 B", "1000 B", "-- MB/s", "--:--"), 79);
  // The shorter redraw blanks the rest of the longer line before it.
  std::string want = "\r" + e0 + "\r" + e1;
  if (e0.size() > e1.size()) want += std::string(e0.size() - e1.size(), ' ');
  want += "\n\r" + u0 + "\n";
  EXPECT_EQ(out, want);
  close(fds[0]);
  close(fds[1]);
}

TEST(ProgressBarTest, DisabledBarWritesNothing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ProgressBar bar(fds[1], /*enabled=*/false);
  bar.Show(Payload("upload", 10, 100, "10 B", "100 B", "-- MB/s", "--:--"));
  bar.Finish();
  EXPECT_EQ(Drain(fds[0]), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace velmorin::cli
