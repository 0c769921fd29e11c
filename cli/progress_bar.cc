#include "cli/progress_bar.h"

#include <algorithm>

#include "base/file_stream.h"
#include "cli/console_platform.h"

namespace velmorin::cli {

namespace {

std::string TextOf(const nlohmann::ordered_json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t NumberOf(const nlohmann::ordered_json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

// A finished phase (every byte of a known total counted) reads "done",
// whatever time text came with it; otherwise the remaining time.
std::string EtaText(const std::string& eta, bool finished) {
  if (finished) return "done";
  if (eta.empty()) return "";
  return "ETA " + eta;
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string PadRight(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

constexpr size_t kLabelWidth = 12;  // "Downloading" and a blank
constexpr size_t kSizeWidth = 9;    // "1023.9 KB"
constexpr size_t kSpeedWidth = 11;  // "1023.9 MB/s"
constexpr size_t kEtaWidth = 12;    // "ETA 00:00:00"
constexpr int kMaxBar = 40;
constexpr int kMinBar = 10;

}  // namespace

std::string StepLabel(const std::string& step) {
  if (step == "zip") return "Packing";
  if (step == "encrypt") return "Encrypting";
  if (step == "upload") return "Uploading";
  if (step == "download") return "Downloading";
  return step;
}

std::string RenderProgressLine(const nlohmann::ordered_json& payload, int width) {
  if (!payload.is_object() || width <= 0) return "";
  std::string label = StepLabel(TextOf(payload, "step"));
  label.resize(std::max<size_t>(label.size(), kLabelWidth), ' ');

  // The fields are padded to their widest usual form, so that the bar keeps
  // its length and the figures stay in place while a phase runs.
  const int64_t total = NumberOf(payload, "total");
  const int percentage =
      static_cast<int>(std::clamp<int64_t>(NumberOf(payload, "percentage"), 0, 100));
  std::string tail;
  if (total >= 1) {
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percentage);
    tail = std::string(pct) + "  " + PadLeft(TextOf(payload, "current_str"), kSizeWidth) + " / " +
           TextOf(payload, "total_str");
  } else {
    tail = PadLeft(TextOf(payload, "current_str"), kSizeWidth);
  }
  const std::string speed = TextOf(payload, "speed_str");
  if (!speed.empty()) tail += "  " + PadLeft(speed, kSpeedWidth);
  const bool finished = total >= 1 && NumberOf(payload, "current") >= total;
  const std::string eta = EtaText(TextOf(payload, "eta_str"), finished);
  if (!eta.empty()) tail += "  " + PadRight(eta, kEtaWidth);

  std::string line = label;
  if (total >= 1) {
    // "[" + bar + "] " between the label and the tail; the bar takes what is
    // left, up to kMaxBar columns, and is dropped below kMinBar.
    const int room = width - static_cast<int>(label.size() + tail.size()) - 3;
    const int bar = std::min(room, kMaxBar);
    if (bar >= kMinBar) {
      const int filled = bar * percentage / 100;
      line += "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "] ";
    }
  }
  line += tail;
  if (line.size() > static_cast<size_t>(width)) line.resize(width);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

ProgressBar::ProgressBar(int fd, bool enabled) : fd_(fd), enabled_(enabled) {}

void ProgressBar::Show(const nlohmann::ordered_json& payload) {
  if (!enabled_) return;
  // One column short of the width: a line that fills the last column makes
  // some terminals wrap, and the carriage return would then redraw the
  // wrong line.
  const std::string line = RenderProgressLine(payload, Columns() - 1);
  const std::string step = TextOf(payload, "step");
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  if (!open_step_.empty() && open_step_ != step) {
    out += "\n";
    open_length_ = 0;
  }
  out += "\r" + line;
  // Blanks over what is left of a longer previous line.
  if (open_length_ > line.size()) out += std::string(open_length_ - line.size(), ' ');
  open_step_ = step.empty() ? "?" : step;
  open_length_ = line.size();
  Write(out);
}

void ProgressBar::Finish() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (open_step_.empty()) return;
  open_step_.clear();
  open_length_ = 0;
  Write("\n");
}

int ProgressBar::Columns() const {
  const int columns = TerminalColumns(fd_);
  return columns > 0 ? columns : 80;
}

void ProgressBar::Write(const std::string& text) {
  // A terminal that went away loses the bar, nothing else.
  (void)WriteToFd(fd_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace velmorin::cli
