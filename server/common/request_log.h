// One line per request on standard error. The token is shown only as a
// prefix (see TokenPrefix) and the query string is never written.
// Thread-safety: WriteLogLine may be called from any thread; each line is
// written with one call so lines never interleave.
#pragma once

#include <cstdint>
#include <string>

namespace velmorin::server {

struct RequestRecord {
  std::string address;  // client address
  std::string method;
  std::string path;   // without the query string
  std::string token;  // as received, may be empty or invalid
  bool preview = false;
  int status = 0;      // 0: no answer was sent
  int64_t bytes = -1;  // body bytes delivered or received; -1: unknown
  int64_t millis = 0;
  std::string outcome;  // "ok", "aborted", "timeout", "shutdown", "error"
};

// "2026-01-02T03:04:05Z 127.0.0.1 GET /download token=0123abcd… preview=1
// status=200 bytes=1048576 ms=12 ok"
std::string FormatRequestLine(const RequestRecord& record, int64_t unix_seconds);

// Writes `line` and a line break to standard error.
void WriteLogLine(const std::string& line);

}  // namespace velmorin::server
