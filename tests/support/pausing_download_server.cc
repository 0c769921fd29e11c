#include "tests/support/pausing_download_server.h"

#include <algorithm>
#include <utility>

namespace velmorin {

namespace {

// How long a body waits at the pause before it goes on by itself, so that
// a test that fails before its release still ends.
constexpr std::chrono::seconds kLongestPause(20);

// The largest piece of the body handed out at once.
constexpr size_t kPiece = 65536;

}  // namespace

PausingDownloadServer::PausingDownloadServer(std::string body, size_t pause_at, AfterRelease after)
    : body_(std::move(body)), pause_at_(pause_at), after_(after) {
  server_.http().Get("/download", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("preview")) {
      res.set_content(body_, "application/octet-stream");
      return;
    }
    res.set_content_provider(body_.size(), "application/octet-stream",
                             [this](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= pause_at_) {
                                 paused_.Open();
                                 released_.Wait(kLongestPause);
                                 if (after_ == AfterRelease::kHangUp) return false;
                               }
                               return sink.write(body_.data() + offset, std::min(length, kPiece));
                             });
  });
  server_.Start();
}

PausingDownloadServer::~PausingDownloadServer() {
  Release();
  server_.Stop();
}

}  // namespace velmorin
