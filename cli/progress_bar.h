// Progress bars on a terminal, drawn from the engine's progress events
// ("zip-progress", "encrypt-progress", "upload-progress",
// "download-progress"), one line per phase, redrawn in place with a carriage
// return. Nothing is drawn when the output is not a terminal.
//
// Thread-safety: ProgressBar may be fed from any thread (the upload phase is
// advanced by the engine's body writer, the others by the calling thread);
// one mutex serialises drawing. RenderProgressLine is a pure function.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace velmorin::cli {

// The label shown for an event's "step" ("zip", "encrypt", "upload",
// "download"); an unknown step is shown as it is.
std::string StepLabel(const std::string& step);

// One line, at most `width` columns (ASCII only), for a progress payload
// (the object with "step", "percentage", "current", "total", "current_str",
// "total_str", "speed_str", "eta_str"):
//   "Uploading   [#########..................]  35%     1.2 MB / 3.4 MB     2.1 MB/s  ETA 00:02"
// The figures are padded to fixed widths so that they stay in place; the bar
// takes the room left (10 to 40 columns), and without room for it the line
// is cut at `width`. Trailing blanks are dropped.
// A phase without a declared total (total below 1) shows the count only.
// Missing or mistyped entries count as empty.
std::string RenderProgressLine(const nlohmann::ordered_json& payload, int width);

class ProgressBar {
 public:
  // Draws on file descriptor `fd` when `enabled`; otherwise every call does
  // nothing.
  ProgressBar(int fd, bool enabled);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Draws `payload` over the current line; a new step first ends the line
  // of the previous one.
  void Show(const nlohmann::ordered_json& payload);

  // Ends the open line, if any, so that following output starts on a line
  // of its own.
  void Finish();

  bool enabled() const { return enabled_; }

 private:
  // The terminal's width in columns, 80 when unknown.
  int Columns() const;
  void Write(const std::string& text);

  const int fd_;
  const bool enabled_;

  std::mutex mu_;
  std::string open_step_;   // guarded by mu_; step of the line being redrawn, "" when none
  size_t open_length_ = 0;  // guarded by mu_; length of the line last drawn
};

}  // namespace velmorin::cli
