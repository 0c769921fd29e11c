/*
 * Builds one space-separated log line from a RequestRecord and writes it to standard error; each
 * field taken from the request passes through Sanitize, and the token appears only as its prefix.
 */
#include "server/common/request_log.h"

#include <unistd.h>

#include <ctime>

#include "server/common/token.h"

namespace velmorin::server {

namespace {
// Printable ASCII only, at most 80 characters, so a request cannot forge
// log lines or flood them.
std::string Sanitize(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cap is checked before each character is added, so a text of exactly 80 characters gets
    // no "...", and only longer ones are cut and marked.
    if (out.size() >= 80) {
      out += "...";
      break;
    }
    // Spaces become '?' too, so a field can never split into two; bytes above 0x7f also fail the
    // test.
    out += (c > 0x20 && c < 0x7f) ? c : '?';
  }
  // An empty field prints as "-" so the line keeps its field count.
  return out.empty() ? "-" : out;
}
}  // namespace

std::string FormatRequestLine(const RequestRecord& r, int64_t unix_seconds) {
  char when[32] = "?";
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  struct tm tm;
  // If the time cannot be converted, the line starts with "?".
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = when;
  line += ' ' + Sanitize(r.address) + ' ' + Sanitize(r.method) + ' ' + Sanitize(r.path);
  if (!r.token.empty()) line += " token=" + TokenPrefix(r.token);
  if (r.preview) line += " preview=1";
  line += " status=" + std::to_string(r.status);
  // A byte count of -1 (unknown) leaves the field out.
  if (r.bytes >= 0) line += " bytes=" + std::to_string(r.bytes);
  line += " ms=" + std::to_string(r.millis) + ' ' + Sanitize(r.outcome);
  return line;
}

void WriteLogLine(const std::string& line) {
  std::string out = line + '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero write drops the rest of the line silently; a short write loops to send the
    // remainder.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace velmorin::server
