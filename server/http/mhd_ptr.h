// Owning pointers for the HTTP library's handles. Include only from .cc
// files of the server.
// Thread-safety: as the handles themselves.
#pragma once

#include <microhttpd.h>

#include <memory>

namespace velmorin::server {

struct MhdDaemonDeleter {
  void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
};
using MhdDaemonPtr = std::unique_ptr<MHD_Daemon, MhdDaemonDeleter>;

struct MhdResponseDeleter {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using MhdResponsePtr = std::unique_ptr<MHD_Response, MhdResponseDeleter>;

struct MhdPostProcessorDeleter {
  void operator()(MHD_PostProcessor* processor) const { MHD_destroy_post_processor(processor); }
};
using MhdPostProcessorPtr = std::unique_ptr<MHD_PostProcessor, MhdPostProcessorDeleter>;

}  // namespace velmorin::server
