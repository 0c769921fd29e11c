#include "server/http/transfer_http_server.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text_util.h"
#include "server/common/request_log.h"
#include "server/common/token.h"
#include "server/http/byte_range.h"
#include "server/http/client_address.h"
#include "server/http/listen_socket.h"
#include "server/http/mhd_ptr.h"
#include "server/http/request_framing.h"
#include "server/http/upload_receiver.h"

namespace velmorin::server {

namespace {

constexpr size_t kPostBufferSize = 64 * 1024;
constexpr size_t kConnectionMemory = 256 * 1024;
constexpr uint64_t kFormOverhead = 1 << 20;
constexpr uint64_t kRefusedBodyLimit = 64 << 20;
// A balancer sends its address header with the connection's first packet.
constexpr int kBalancerHeaderTimeout = 2000;  // ms
// How long a request waits for the calls that admit and open it (rate
// limits, claims, the object store's first byte) before it is answered 503.
constexpr std::chrono::milliseconds kStartDeadline{2500};

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return IoError("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "90 seconds", "1 minute", "5 minutes", "2 hours": the largest whole unit.
std::string WindowText(int64_t seconds) {
  const char* unit = "second";
  int64_t count = seconds;
  if (seconds % 3600 == 0) {
    unit = "hour";
    count = seconds / 3600;
  } else if (seconds % 60 == 0) {
    unit = "minute";
    count = seconds / 60;
  }
  return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::string TerminationText(int toe) {
  switch (toe) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK:
      return "ok";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "timeout";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "shutdown";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
    case MHD_REQUEST_TERMINATED_READ_ERROR:
      return "aborted";
    default:
      return "error";
  }
}

// True when the client has closed or reset the connection's socket. The
// library reports a reset like a failure of its own; the log tells them
// apart.
bool PeerGone(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  struct tcp_info tcp = {};
  socklen_t size = sizeof tcp;
  if (::getsockopt(info->connect_fd, IPPROTO_TCP, TCP_INFO, &tcp, &size) != 0) return false;
  return tcp.tcpi_state == TCP_CLOSE || tcp.tcpi_state == TCP_CLOSE_WAIT ||
         tcp.tcpi_state == TCP_LAST_ACK || tcp.tcpi_state == TCP_CLOSING;
}

// Writes `data` to the connection, through its TLS session when it has one,
// waiting at most a second for room in the socket's buffer. Answers how
// many bytes went out.
size_t WriteToConnection(MHD_Connection* connection, std::string_view data) {
  const MHD_ConnectionInfo* fd_info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (fd_info == nullptr) return 0;
  const int fd = fd_info->connect_fd;
  const MHD_ConnectionInfo* tls_info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  auto session =
      static_cast<gnutls_session_t>(tls_info != nullptr ? tls_info->tls_session : nullptr);
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (written < data.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n;
    bool again;
    if (session != nullptr) {
      n = gnutls_record_send(session, data.data() + written, data.size() - written);
      again = n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED;
    } else {
      n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (again) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      ::poll(&pfd, 1, 50);
    } else {
      break;
    }
  }
  int off = 0;  // the library may have corked the socket: push the answer out
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return written;
}

void LogLibraryMessage(void*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = std::string("velmorin-server: http: ") + text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  WriteLogLine(line);
}

}  // namespace

// An upload's receiver and its form parser, shared with the call writing
// its bytes, which still uses them when it ends late. The parser feeds the
// receiver, so it goes first.
struct TransferHttpServer::Upload {
  Upload(TransferStore& store, int64_t max_size, MemoryBudget* budget, int64_t buffer_bytes)
      : receiver(store, max_size, budget, buffer_bytes) {}
  UploadReceiver receiver;
  MhdPostProcessorPtr form;
};

// What the call that admits and opens a download found.
struct TransferHttpServer::DownloadStart {
  bool late = false;            // it did not finish in time
  std::string limiter_failure;  // the rate limits could not be checked
  int64_t wait = 0;             // > 0: rate limited for this many seconds
  bool invalid_token = false;
  Status status;            // of opening or claiming
  int64_t range_start = 0;  // > 0: the rest of the transfer from this byte
  TransferStream stream;    // a preview's
  std::unique_ptr<ClaimedTransfer> claim;
  std::shared_ptr<LiveUpload> live;  // an upload still arriving, to follow
  bool again = false;                // after waiting for an upload to begin
};

// What the store said about the partial upload of a token.
struct TransferHttpServer::HeldUploadStatus {
  bool late = false;  // the store did not answer in time
  Result<int64_t> held = int64_t{0};
  bool stored = false;  // the token names a complete transfer
};

struct TransferHttpServer::Request {
  RequestRecord record;
  std::string client_key;  // what rate limits and blocks count (see ClientKey)
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<Upload> upload;
  std::unique_ptr<ClaimedTransfer> claim;
  std::shared_ptr<const void> reader;  // a preview's hold on the bytes it sends
  std::shared_ptr<LiveUpload> live;    // the live upload a download follows
  bool waiting_for_upload = false;     // suspended until an upload of the token begins
  int64_t response_size = -1;
  int64_t retry_after = 0;      // seconds, for a refused upload
  bool answered = false;        // StartRequest ran (requests other than uploads)
  bool answered_early = false;  // a refused upload's answer went out mid-body
  bool dropped = false;         // its body ran past the drain limit
  enum class Commit { kNone, kRunning, kDone };
  Commit commit = Commit::kNone;  // written by the commit job while suspended
  int commit_status = 0;
  // The calls below write their outcome while the connection is suspended.
  enum class Step { kNone, kRunning, kDone, kApplied };
  Step admission = Step::kNone;  // an upload's rate limits
  Status admit_status;
  int64_t admit_wait = 0;
  Step body = Step::kNone;  // a piece of an upload's body
  bool body_late = false;
  bool body_dropped = false;
  std::unique_ptr<DownloadStart> download;
  std::unique_ptr<HeldUploadStatus> held;  // an upload's status request, answered
};

namespace {

// The decoded query value `name`, with any NUL bytes it carries; empty
// when absent.
std::string QueryValue(MHD_Connection* connection, const char* name) {
  const char* value = nullptr;
  size_t size = 0;
  if (MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, name, std::strlen(name),
                                    &value, &size) != MHD_YES ||
      value == nullptr) {
    return "";
  }
  return std::string(value, size);
}

// The answer while the storage cannot be reached.
constexpr char kStorageUnavailableText[] = "Storage unavailable\n";
constexpr char kStorageRetryAfter[] = "5";

// A response body read from a stream that is not a file (see
// TransferStream::seekable), without blocking.
struct PipeBody {
  int fd;
  MHD_Connection* connection;
  ReadableWatch* watch;
};

// Reads a pipe body. With nothing to read yet, the connection is suspended
// until the pipe has bytes again (or the watch stops). The end of the pipe
// before the announced size is an error: the connection is then closed
// without a complete answer.
ssize_t ReadPipe(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto* body = static_cast<PipeBody*>(cls);
  for (;;) {
    ssize_t n = ::read(body->fd, buf, max);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      MHD_Connection* connection = body->connection;
      MHD_suspend_connection(connection);
      if (body->watch->Add(body->fd, [connection] { MHD_resume_connection(connection); })) {
        return 0;  // called again once resumed
      }
      MHD_resume_connection(connection);  // shutting down
    }
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

// A response body that follows a live upload.
struct LiveBody {
  std::shared_ptr<LiveUpload> upload;
  MHD_Connection* connection;
};

// Reads a live upload's bytes at `pos`. With nothing new yet, the
// connection is suspended until the upload grows or ends. A failed upload
// ends the body with an error: the connection is closed before the chunked
// body's end, so the client sees a cut container.
ssize_t ReadLive(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* body = static_cast<LiveBody*>(cls);
  for (;;) {
    const LiveUpload::View view = body->upload->Look();
    if (static_cast<int64_t>(pos) < view.size) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(max), view.size - static_cast<int64_t>(pos)));
      ssize_t n = body->upload->ReadAt(pos, buf, want);
      return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (view.state == LiveUpload::State::kComplete || view.state == LiveUpload::State::kCommitted) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (view.state == LiveUpload::State::kFailed) return MHD_CONTENT_READER_END_WITH_ERROR;
    MHD_Connection* connection = body->connection;
    MHD_suspend_connection(connection);
    if (body->upload->WaitBeyond(static_cast<int64_t>(pos),
                                 [connection] { MHD_resume_connection(connection); })) {
      return 0;  // called again once resumed
    }
    MHD_resume_connection(connection);  // it changed meanwhile: look again
  }
}

void CloseLive(void* cls) { delete static_cast<LiveBody*>(cls); }

void ClosePipe(void* cls) {
  std::unique_ptr<PipeBody> body(static_cast<PipeBody*>(cls));
  body->watch->Remove(body->fd);
  ::close(body->fd);
}

// True while the connection is suspended. Only its network thread changes
// that (a resume from another thread takes effect there), so the answer
// holds for the rest of a callback.
bool Suspended(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_SUSPENDED);
  return info != nullptr && info->suspended == MHD_YES;
}

// True when the request announces a body.
bool HasBody(MHD_Connection* connection) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr && std::strtoull(length, nullptr, 10) > 0) return true;
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                     MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
      key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result Answer(MHD_Connection* connection, TransferHttpServer::Request& request, int status,
                  const std::string& body,
                  std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
  MhdResponsePtr response(MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                          "text/plain; charset=utf-8");
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(response.get(), name, value.c_str());
  }
  request.record.status = status;
  return MHD_queue_response(connection, static_cast<unsigned>(status), response.get());
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload_data, size_t* upload_data_size,
                     void** request_slot) {
  try {
    return static_cast<TransferHttpServer*>(cls)->HandleRequest(
               connection, url, method, upload_data, upload_data_size, request_slot) == MHD_YES
               ? MHD_YES
               : MHD_NO;
  } catch (...) {
    return MHD_NO;  // the library closes the connection
  }
}

void OnRequestEnded(void* cls, MHD_Connection* connection, void** request_slot,
                    enum MHD_RequestTerminationCode toe) {
  try {
    static_cast<TransferHttpServer*>(cls)->RequestEnded(connection, request_slot, toe);
  } catch (...) {
  }
}

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  enum MHD_ConnectionNotificationCode code) {
  try {
    static_cast<TransferHttpServer*>(cls)->ConnectionEvent(connection,
                                                           code == MHD_CONNECTION_NOTIFY_STARTED);
  } catch (...) {
  }
}

// The bytes an upload to the store configured holds in memory at most: an
// object-store upload keeps the part being received and the part being sent.
int64_t UploadBufferBytes(const ServerConfig& config) {
  return config.store == "s3" ? 2 * config.s3_part_size : 0;
}

MHD_Result OnFormPart(void* cls, enum MHD_ValueKind, const char* key, const char*, const char*,
                      const char*, const char* data, uint64_t offset, size_t size) {
  auto* receiver = static_cast<UploadReceiver*>(cls);
  receiver->OnPart(key != nullptr ? key : "",
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), size), offset);
  return MHD_YES;
}

}  // namespace

void TransferHttpServer::DaemonStopper::operator()(MHD_Daemon* daemon) const {
  MHD_stop_daemon(daemon);
}

TransferHttpServer::TransferHttpServer(const ServerConfig& config, TransferStore& store,
                                       RequestLimiter& limiter, const Clock& clock)
    : config_(config),
      store_(store),
      limiter_(limiter),
      clock_(clock),
      rate_limit_text_("Rate limit reached: Too many requests. Please wait " +
                       WindowText(config.rate_limits.window_seconds) + "."),
      watch_(std::chrono::seconds(config.header_timeout_seconds)),
      commits_(config.threads),
      deliveries_(std::chrono::seconds(config.idle_timeout_seconds)),
      upload_memory_(config.max_memory),
      upload_buffer_bytes_(UploadBufferBytes(config)),
      calls_(std::max(8, 4 * config.threads)) {}

TransferHttpServer::~TransferHttpServer() {
  acceptor_.reset();
  StopCommits();
  // No connection may stay suspended when the library stops.
  live_.Stop();
  calls_.Stop();
  pipes_.Stop();
  daemon_.reset();
  deliveries_.Stop();
}

void TransferHttpServer::StopCommits() {
  {
    std::lock_guard lock(commit_mutex_);
    commits_stopped_ = true;
  }
  commits_.Drain();
}

Result<std::unique_ptr<TransferHttpServer>> TransferHttpServer::Start(const ServerConfig& config,
                                                                      TransferStore& store,
                                                                      RequestLimiter& limiter,
                                                                      const Clock& clock) {
  std::unique_ptr<TransferHttpServer> server(new TransferHttpServer(config, store, limiter, clock));
  for (const std::string& address : config.blocked) {
    ASSIGN_OR_RETURN(std::string key, BlockKey(address));
    server->blocked_.insert(key);
  }
  ASSIGN_OR_RETURN(ListenAddress address, ParseListenAddress(config.listen, config.port));
  ASSIGN_OR_RETURN(BalancerList balancers, BalancerList::Parse(config.proxy_from));
  // Behind balancers our own socket accepts, to read their address header
  // before the library sees a connection; otherwise the library listens.
  UniqueFd listener;
  if (!balancers.empty()) {
    ASSIGN_OR_RETURN(listener, ListenOn(address));
  }
  RETURN_IF_ERROR(server->LoadTlsMaterial());
  RETURN_IF_ERROR(server->StartDaemon(address, /*library_listens=*/!listener.valid()));
  if (listener.valid()) {
    RETURN_IF_ERROR(server->StartAcceptor(std::move(listener), std::move(balancers)));
  } else {
    const MHD_DaemonInfo* info =
        MHD_get_daemon_info(server->daemon_.get(), MHD_DAEMON_INFO_BIND_PORT);
    server->port_ = info != nullptr ? info->port : static_cast<uint16_t>(config.port);
  }
  return server;
}

Status TransferHttpServer::LoadTlsMaterial() {
  if (config_.tls_cert.empty()) return Status::Ok();
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return UnavailableError("this HTTP library was built without TLS");
  }
  ASSIGN_OR_RETURN(tls_cert_, ReadWholeFile(config_.tls_cert));
  ASSIGN_OR_RETURN(tls_key_, ReadWholeFile(config_.tls_key));
  return Status::Ok();
}

Status TransferHttpServer::StartDaemon(const ListenAddress& address, bool library_listens) {
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                       MHD_USE_ERROR_LOG;
  // "::" takes IPv4 clients too, as addresses mapped into IPv6.
  if (address.ipv6()) flags |= MHD_USE_DUAL_STACK;
  if (!library_listens) flags |= MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
  const bool use_tls = !config_.tls_cert.empty();
  if (use_tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogLibraryMessage), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, config_.threads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, config_.max_connections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, config_.per_address_connections, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(config_.idle_timeout_seconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnRequestEnded), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
  };
  if (library_listens) {
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<struct sockaddr*>(address.get())});
    options.push_back({MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr});
  }
  if (use_tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tls_cert_.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tls_key_.data()});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_.reset(MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY,
                                 options.data(), MHD_OPTION_END));
  if (!daemon_) {
    return UnavailableError("cannot listen on " + address.name +
                            (use_tls ? " (or the TLS files are unusable)" : ""));
  }
  return Status::Ok();
}

Status TransferHttpServer::StartAcceptor(UniqueFd listener, BalancerList balancers) {
  port_ = BoundPort(listener.get());
  MHD_Daemon* daemon = daemon_.get();
  ASSIGN_OR_RETURN(
      acceptor_,
      ProxyAcceptor::Start(listener.release(), std::move(balancers),
                           std::chrono::milliseconds(kBalancerHeaderTimeout),
                           [daemon](int fd, const struct sockaddr* address, socklen_t length) {
                             // The library closes `fd` itself when it refuses it.
                             MHD_add_connection(daemon, fd, address, length);
                           }));
  return Status::Ok();
}

void TransferHttpServer::Shutdown(std::chrono::milliseconds grace) {
  if (!daemon_) return;
  if (acceptor_) {
    acceptor_.reset();
  } else {
    MHD_socket listener = MHD_quiesce_daemon(daemon_.get());
    if (listener != MHD_INVALID_SOCKET) ::close(listener);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (active_requests_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  StopCommits();
  live_.Stop();
  calls_.Stop();
  pipes_.Stop();
  daemon_.reset();  // closes what is left; their requests end as "shutdown"
  deliveries_.Stop();
}

void TransferHttpServer::ConnectionEvent(MHD_Connection* connection, bool opened) {
  if (!opened) {
    watch_.Closed(connection);
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) watch_.Opened(connection, info->connect_fd);
}

int TransferHttpServer::HandleRequest(MHD_Connection* connection, const char* url,
                                      const char* method, const char* upload_data,
                                      size_t* upload_data_size, void** request_slot) {
  auto* request = static_cast<Request*>(*request_slot);
  if (request == nullptr) {
    watch_.HeadersDone(connection);
    request = new Request;
    *request_slot = request;
    ++active_requests_;
    request->record.method = method;
    request->record.path = url;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    request->record.address = FormatAddress(info != nullptr ? info->client_addr : nullptr);
    request->client_key = ClientKey(request->record.address);
    // A body framed in more than one way is refused before anything reads
    // it; the library closes the connection after the answer.
    std::vector<std::pair<std::string, std::string>> headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
    if (int refused = FramingError(headers); refused != 0) {
      request->answered = true;
      return Answer(connection, *request, refused,
                    refused == MHD_HTTP_BAD_REQUEST ? "Bad request framing\n"
                                                    : "Transfer coding not implemented\n");
    }
    // The library closes the connection after an answer queued in this
    // first call, so a request without a body is answered in the next one,
    // which keeps the connection open for the client's next request. One
    // with a body (other than an upload) is answered at once and closed.
    if (std::string_view(url) == "/upload" && request->record.method == MHD_HTTP_METHOD_POST) {
      int result = StartRequest(connection, *request, url);
      if (request->upload) watch_.ReceivingBody(connection, true);
      return result;
    }
    if (!HasBody(connection)) return MHD_YES;
    request->answered = true;
    return StartRequest(connection, *request, url);
  }
  if (request->upload) return ContinueUpload(connection, *request, upload_data, upload_data_size);
  *upload_data_size = 0;  // a body on any other request is ignored
  if (request->waiting_for_upload) {
    request->waiting_for_upload = false;
    return StartDownload(connection, *request, true);
  }
  if (request->download) return AnswerDownload(connection, *request);
  if (request->held) return AnswerHeldUpload(connection, *request);
  if (request->answered) return MHD_YES;
  request->answered = true;
  return StartRequest(connection, *request, url);
}

int TransferHttpServer::StartRequest(MHD_Connection* connection, Request& request,
                                     const char* url) {
  const std::string path = url;
  const std::string& method = request.record.method;
  const bool blocked = blocked_.count(request.client_key) != 0;
  if (path == "/upload" && method == MHD_HTTP_METHOD_POST) {
    request.upload = std::make_shared<Upload>(store_, config_.max_size,
                                              upload_buffer_bytes_ > 0 ? &upload_memory_ : nullptr,
                                              upload_buffer_bytes_);
    request.upload->receiver.Live(&live_);
    // Refusals wait for the end of the body (see UploadReceiver::Refuse).
    if (blocked) {
      request.upload->receiver.Refuse(MHD_HTTP_FORBIDDEN);
      return MHD_YES;
    }
    if (QueryValue(connection, "resumable") == "1") {
      std::string token = QueryValue(connection, "token");
      std::string offset_text = QueryValue(connection, "offset");
      const std::optional<int64_t> offset =
          offset_text.empty() ? std::optional<int64_t>(0) : ParseDecimal(offset_text);
      if (!IsValidToken(token) || !offset) {
        request.upload->receiver.Refuse(MHD_HTTP_BAD_REQUEST);
        return MHD_YES;
      }
      request.record.token = token;
      request.upload->receiver.Resumable(std::move(token), *offset);
    }
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    uint64_t declared = length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
    if (declared > static_cast<uint64_t>(config_.max_size) + kFormOverhead &&
        declared > kRefusedBodyLimit) {
      request.upload.reset();  // too much to read: answer now
      return Answer(connection, request, MHD_HTTP_CONTENT_TOO_LARGE, "Upload too large\n");
    }
    AdmitUpload(connection, request);
    return MHD_YES;
  }
  if (blocked) return Answer(connection, request, MHD_HTTP_FORBIDDEN, "Forbidden\n");
  if (path == "/upload" && method == MHD_HTTP_METHOD_GET &&
      MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token") != nullptr) {
    return StartHeldUpload(connection, request);
  }
  if (path == "/upload") {
    return Answer(connection, request, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n",
                  {{MHD_HTTP_HEADER_ALLOW, "POST"}});
  }
  if (path == "/download") {
    if (method != MHD_HTTP_METHOD_GET) {
      return Answer(connection, request, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n",
                    {{MHD_HTTP_HEADER_ALLOW, "GET"}});
    }
    return StartDownload(connection, request);
  }
  return Answer(connection, request, MHD_HTTP_NOT_FOUND, "Not found\n");
}

void TransferHttpServer::AdmitUpload(MHD_Connection* connection, Request& request) {
  struct Admitted {
    Status status;
    int64_t wait = 0;
  };
  auto admitted = std::make_shared<Admitted>();
  request.admission = Request::Step::kRunning;
  MHD_suspend_connection(connection);
  calls_.Run(
      [&limiter = limiter_, key = request.client_key, admitted] {
        Result<int64_t> wait = limiter.Admit(key, RequestKind::kUpload);
        if (wait.ok()) {
          admitted->wait = *wait;
        } else {
          admitted->status = wait.status();
        }
      },
      [connection, &request, admitted](bool in_time) {
        request.admit_status = in_time ? admitted->status : UnavailableError("no answer in time");
        request.admit_wait = in_time ? admitted->wait : 0;
        request.admission = Request::Step::kDone;
        MHD_resume_connection(connection);
      },
      kStartDeadline);
}

void TransferHttpServer::ApplyAdmission(MHD_Connection* connection, Request& request) {
  request.admission = Request::Step::kApplied;
  UploadReceiver& upload = request.upload->receiver;
  if (!request.admit_status.ok()) {
    WriteLogLine("velmorin-server: rate limits: " + request.admit_status.message());
    upload.Refuse(MHD_HTTP_SERVICE_UNAVAILABLE);
    return;
  }
  if (request.admit_wait > 0) {
    request.retry_after = request.admit_wait;
    upload.Refuse(MHD_HTTP_TOO_MANY_REQUESTS);
    return;
  }
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t declared = length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
  if (declared > static_cast<uint64_t>(config_.max_size) + kFormOverhead) {
    upload.Refuse(MHD_HTTP_CONTENT_TOO_LARGE);
    return;
  }
  const char* type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type == nullptr || !IsMultipartForm(type)) {
    upload.Refuse(MHD_HTTP_BAD_REQUEST);  // only a multipart form is an upload
    return;
  }
  request.upload->form.reset(
      MHD_create_post_processor(connection, kPostBufferSize, &OnFormPart, &upload));
  if (!request.upload->form) upload.Refuse(MHD_HTTP_BAD_REQUEST);  // not a multipart form
}

int TransferHttpServer::StartDownload(MHD_Connection* connection, Request& request, bool again) {
  request.record.token = QueryValue(connection, "token");
  request.record.preview = QueryValue(connection, "preview") == "1";
  auto start = std::make_shared<DownloadStart>();
  start->again = again;
  // A preview is always sent whole; a download may go on from a byte on.
  const char* range =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  if (range != nullptr && !request.record.preview) {
    start->range_start = OpenEndedRangeStart(range).value_or(0);
  }
  MHD_suspend_connection(connection);
  calls_.Run(
      [&store = store_, &limiter = limiter_, &live = live_, key = request.client_key,
       token = request.record.token, preview = request.record.preview,
       range_start = start->range_start, waits = config_.upload_wait_seconds > 0, start] {
        if (!start->again) {
          Result<int64_t> wait = limiter.Admit(key, RequestKind::kDownload);
          if (!wait.ok()) {
            start->limiter_failure = wait.status().message();
            return;
          }
          start->wait = *wait;
          if (start->wait > 0) return;
        }
        if (!IsValidToken(token)) {
          limiter.RecordMiss(key);
          start->invalid_token = true;
          return;
        }
        // An upload still arriving is followed; a second consuming
        // download of it is refused as if it were unknown. A ranged one
        // (the rest after a cut) has no length to answer with yet: it
        // finds the transfer once it is committed.
        Result<std::shared_ptr<LiveUpload>> following =
            range_start == 0 ? live.Attach(token, !preview)
                             : Result<std::shared_ptr<LiveUpload>>(std::shared_ptr<LiveUpload>());
        if (!following.ok()) {
          start->status = following.status();
        } else if (*following) {
          start->live = std::move(following).value();
        } else if (preview) {
          Result<TransferStream> opened = store.Open(token);
          if (opened.ok()) {
            start->stream = std::move(opened).value();
          } else {
            start->status = opened.status();
          }
        } else {
          Result<std::unique_ptr<ClaimedTransfer>> claimed = store.Claim(token, range_start);
          if (claimed.ok()) {
            start->claim = std::move(claimed).value();
          } else {
            start->status = claimed.status();
          }
        }
        // A first miss may still find an upload that begins shortly (not
        // so a ranged one, see AnswerDownload).
        if (start->status.code() == StatusCode::kNotFound &&
            (start->again || range_start > 0 || !waits)) {
          limiter.RecordMiss(key);
        }
      },
      [connection, &request, start](bool in_time) {
        if (in_time) {
          request.download = std::make_unique<DownloadStart>(std::move(*start));
        } else {
          request.download = std::make_unique<DownloadStart>();
          request.download->late = true;
        }
        MHD_resume_connection(connection);
      },
      kStartDeadline);
  return MHD_YES;
}

int TransferHttpServer::StartHeldUpload(MHD_Connection* connection, Request& request) {
  request.record.token = QueryValue(connection, "token");
  if (!IsValidToken(request.record.token)) {
    return Answer(connection, request, MHD_HTTP_BAD_REQUEST, "Invalid token\n");
  }
  auto found = std::make_shared<HeldUploadStatus>();
  MHD_suspend_connection(connection);
  calls_.Run(
      [&store = store_, token = request.record.token, found] {
        found->held = store.HeldUpload(token);
        if (!found->held.ok() && found->held.status().code() == StatusCode::kNotFound) {
          Result<bool> stored = store.Exists(token);
          if (!stored.ok()) {
            found->held = stored.status();
          } else {
            found->stored = *stored;
          }
        }
      },
      [connection, &request, found](bool in_time) {
        request.held = std::make_unique<HeldUploadStatus>(std::move(*found));
        request.held->late = !in_time;
        MHD_resume_connection(connection);
      },
      kStartDeadline);
  return MHD_YES;
}

int TransferHttpServer::AnswerHeldUpload(MHD_Connection* connection, Request& request) {
  std::unique_ptr<HeldUploadStatus> found = std::move(request.held);
  if (found->late) {
    WriteLogLine("velmorin-server: storage: no answer in time");
    return Answer(connection, request, MHD_HTTP_SERVICE_UNAVAILABLE, kStorageUnavailableText,
                  {{MHD_HTTP_HEADER_RETRY_AFTER, kStorageRetryAfter}});
  }
  if (found->held.ok()) {
    const std::string offset = std::to_string(*found->held);
    request.record.bytes = *found->held;
    return Answer(connection, request, MHD_HTTP_OK, offset + "\n", {{"Upload-Offset", offset}});
  }
  const Status& status = found->held.status();
  if (status.SameAs(UploadBusyError())) {
    // The cut-off request has not ended here yet: ask again shortly.
    return Answer(connection, request, MHD_HTTP_LOCKED, "Upload in progress\n",
                  {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}});
  }
  if (status.code() == StatusCode::kNotFound) {
    if (found->stored) {
      return Answer(connection, request, MHD_HTTP_CONFLICT,
                    "A transfer with this token already exists\n");
    }
    return Answer(connection, request, MHD_HTTP_NOT_FOUND, "Not found\n");
  }
  WriteLogLine("velmorin-server: storage: " + status.message());
  if (status.code() == StatusCode::kUnavailable) {
    return Answer(connection, request, MHD_HTTP_SERVICE_UNAVAILABLE, kStorageUnavailableText,
                  {{MHD_HTTP_HEADER_RETRY_AFTER, kStorageRetryAfter}});
  }
  return Answer(connection, request, MHD_HTTP_INTERNAL_SERVER_ERROR, "Storage error\n");
}

int TransferHttpServer::AnswerDownload(MHD_Connection* connection, Request& request) {
  std::unique_ptr<DownloadStart> start = std::move(request.download);
  if (start->late || !start->limiter_failure.empty()) {
    WriteLogLine(start->late ? "velmorin-server: storage: no answer in time"
                             : "velmorin-server: rate limits: " + start->limiter_failure);
    return Answer(connection, request, MHD_HTTP_SERVICE_UNAVAILABLE, kStorageUnavailableText,
                  {{MHD_HTTP_HEADER_RETRY_AFTER, kStorageRetryAfter}});
  }
  if (start->wait > 0) {
    return Answer(connection, request, MHD_HTTP_TOO_MANY_REQUESTS, rate_limit_text_,
                  {{MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(start->wait)}});
  }
  if (start->invalid_token) {
    return Answer(connection, request, MHD_HTTP_BAD_REQUEST, "Invalid token\n");
  }
  if (start->live) return AnswerLiveDownload(connection, request, std::move(start->live));
  const Status& status = start->status;
  if (!status.ok()) {
    if (status.code() == StatusCode::kNotFound) {
      if (!start->again && start->range_start == 0 && config_.upload_wait_seconds > 0) {
        // Wait (bounded) for an upload of the token to begin, then look
        // once more; the miss is counted then. The rest of a download
        // (ranged) does not wait: its upload began long ago.
        request.waiting_for_upload = true;
        MHD_suspend_connection(connection);
        // The code is shown before the sender's first bytes reach us, and a
        // receiver may be quicker than they are: a wrong code is answered
        // 404 this much later.
        if (!live_.WaitForBegin(request.record.token,
                                std::chrono::seconds(config_.upload_wait_seconds),
                                [connection] { MHD_resume_connection(connection); })) {
          MHD_resume_connection(connection);
        }
        return MHD_YES;
      }
      return Answer(connection, request, MHD_HTTP_NOT_FOUND, "Not found\n");
    }
    if (status.SameAs(RangeBeyondEndError())) {
      return Answer(connection, request, MHD_HTTP_RANGE_NOT_SATISFIABLE, "Range not satisfiable\n");
    }
    WriteLogLine("velmorin-server: storage: " + status.message());
    if (status.code() == StatusCode::kUnavailable) {
      return Answer(connection, request, MHD_HTTP_SERVICE_UNAVAILABLE, kStorageUnavailableText,
                    {{MHD_HTTP_HEADER_RETRY_AFTER, kStorageRetryAfter}});
    }
    return Answer(connection, request, MHD_HTTP_INTERNAL_SERVER_ERROR, "Storage error\n");
  }
  request.claim = std::move(start->claim);
  TransferStream* stream = request.claim ? &request.claim->stream() : &start->stream;

  // What this answer sends: the rest from the stream's offset on.
  const int64_t offset = stream->offset;
  const auto length = static_cast<uint64_t>(stream->size - offset);
  MHD_Response* raw = nullptr;
  if (stream->seekable) {
    raw = MHD_create_response_from_fd_at_offset64(length, stream->fd.get(),
                                                  static_cast<uint64_t>(offset));
  } else {
    const int flags = ::fcntl(stream->fd.get(), F_GETFL);
    auto body = std::make_unique<PipeBody>(PipeBody{stream->fd.get(), connection, &pipes_});
    if (flags >= 0 && ::fcntl(stream->fd.get(), F_SETFL, flags | O_NONBLOCK) == 0) {
      raw = MHD_create_response_from_callback(length, 64 * 1024, ReadPipe, body.get(), ClosePipe);
    }
    if (raw != nullptr) body.release();  // the response frees it
  }
  if (raw == nullptr) {
    Dispose(request);
    return Answer(connection, request, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal error\n");
  }
  stream->fd.release();  // the response closes it
  if (request.record.preview) request.reader = std::move(stream->reader);
  MhdResponsePtr response(raw);
  MHD_add_response_header(raw, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  MHD_add_response_header(raw, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  int code = MHD_HTTP_OK;
  if (!request.record.preview) {
    MHD_add_response_header(raw, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    if (offset > 0) {
      code = MHD_HTTP_PARTIAL_CONTENT;
      const std::string content_range = "bytes " + std::to_string(offset) + "-" +
                                        std::to_string(stream->size - 1) + "/" +
                                        std::to_string(stream->size);
      MHD_add_response_header(raw, MHD_HTTP_HEADER_CONTENT_RANGE, content_range.c_str());
    }
  }
  request.record.status = code;
  request.response_size = static_cast<int64_t>(length);
  return MHD_queue_response(connection, code, raw);
}

int TransferHttpServer::AnswerLiveDownload(MHD_Connection* connection, Request& request,
                                           std::shared_ptr<LiveUpload> live) {
  const bool consuming = !request.record.preview;
  auto body = std::make_unique<LiveBody>(LiveBody{live, connection});
  request.live = std::move(live);
  // The size is not known yet: the body goes out chunked as it arrives.
  MHD_Response* raw = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 256 * 1024, ReadLive,
                                                        body.get(), CloseLive);
  if (raw == nullptr) {
    if (consuming) (void)request.live->EndConsumer(false);
    request.live.reset();
    Dispose(request);
    return Answer(connection, request, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal error\n");
  }
  body.release();  // the response frees it
  MhdResponsePtr response(raw);
  MHD_add_response_header(raw, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  MHD_add_response_header(raw, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  request.record.status = MHD_HTTP_OK;
  return MHD_queue_response(connection, MHD_HTTP_OK, raw);
}

int TransferHttpServer::ContinueUpload(MHD_Connection* connection, Request& request,
                                       const char* data, size_t* size) {
  // The library may offer more of the body before it notices a suspension:
  // left unconsumed, it is offered again once resumed. Until then the
  // call's outcome is not ours to read.
  if (Suspended(connection)) return MHD_YES;
  if (request.admission == Request::Step::kDone) {
    ApplyAdmission(connection, request);
    // The library repeats the first call (no body yet) once resumed.
    if (*size == 0) return MHD_YES;
  }
  if (request.body == Request::Step::kDone) {
    request.body = Request::Step::kNone;
    if (request.body_late) {
      GiveUpUpload(request);
    } else if (request.body_dropped) {
      request.dropped = true;
      return MHD_NO;  // drop a body far past the point of refusal
    }
  }
  UploadReceiver& upload = request.upload->receiver;
  if (*size > 0) {
    if (upload.rejected_status() == 0) {
      ProcessBody(connection, request, data, *size);
      *size = 0;
      return MHD_YES;
    }
    // Refused: the rest is only counted, here.
    if (!upload.BodyBytes(*size)) {
      request.dropped = true;
      return MHD_NO;
    }
    *size = 0;
    if (!request.answered_early) AnswerEarly(connection, request);
    return MHD_YES;
  }
  // The whole body has arrived.
  if (request.commit == Request::Commit::kNone) watch_.ReceivingBody(connection, false);
  if (request.answered_early) return MHD_NO;  // answered already; close the connection
  if (request.commit == Request::Commit::kDone) {
    return AnswerUpload(connection, request, request.commit_status);
  }
  if (request.commit == Request::Commit::kRunning) return MHD_YES;
  if (upload.rejected_status() != 0) {
    request.upload->form.reset();  // what it still hands over is ignored
    return AnswerUpload(connection, request, upload.rejected_status());
  }
  // Ends the form and commits: its last part may still be written.
  auto finish = [](Upload& finished) {
    bool form_complete =
        finished.form && MHD_destroy_post_processor(finished.form.release()) == MHD_YES;
    return finished.receiver.Finish(form_complete);
  };
  std::lock_guard lock(commit_mutex_);
  if (commits_stopped_) return AnswerUpload(connection, request, finish(*request.upload));
  // Commit on the pool; the library calls back here once it is resumed.
  request.commit = Request::Commit::kRunning;
  MHD_suspend_connection(connection);
  commits_.Post([connection, &request, finish, upload = request.upload] {
    request.commit_status = finish(*upload);
    request.commit = Request::Commit::kDone;
    MHD_resume_connection(connection);
  });
  return MHD_YES;
}

void TransferHttpServer::ProcessBody(MHD_Connection* connection, Request& request, const char* data,
                                     size_t size) {
  // Until the store has taken some of the file, the upload is new and gets
  // the deadline of a request's first calls (the token's check, the start
  // of the upload); later, storing a piece may wait for the store to take
  // the one before, and is given as long as an idle client.
  const std::chrono::milliseconds deadline =
      request.upload->receiver.file_size() == 0
          ? kStartDeadline
          : std::chrono::milliseconds(std::chrono::seconds(config_.idle_timeout_seconds));
  auto piece = std::make_shared<std::vector<char>>(data, data + size);
  auto dropped = std::make_shared<bool>(false);
  request.body = Request::Step::kRunning;
  MHD_suspend_connection(connection);
  calls_.Run(
      [upload = request.upload, piece, dropped] {
        UploadReceiver& receiver = upload->receiver;
        if (!receiver.BodyBytes(piece->size())) {
          *dropped = true;
          return;
        }
        if (receiver.rejected_status() == 0 &&
            (!upload->form ||
             MHD_post_process(upload->form.get(), piece->data(), piece->size()) != MHD_YES)) {
          receiver.RejectMalformed();
        }
      },
      [connection, &request, dropped](bool in_time) {
        request.body_late = !in_time;
        request.body_dropped = in_time && *dropped;
        request.body = Request::Step::kDone;
        MHD_resume_connection(connection);
      },
      deadline);
}

void TransferHttpServer::GiveUpUpload(Request& request) {
  WriteLogLine("velmorin-server: storage: an upload's bytes could not be stored in time");
  std::shared_ptr<Upload> late = std::move(request.upload);
  calls_.Post([late]() mutable { late.reset(); });
  request.upload = std::make_shared<Upload>(store_, config_.max_size, nullptr, 0);
  request.upload->receiver.Refuse(MHD_HTTP_SERVICE_UNAVAILABLE);
}

TransferHttpServer::UploadAnswer TransferHttpServer::AnswerFor(const Request& request,
                                                               int status) const {
  if (!request.upload->receiver.store_failure().empty()) {
    WriteLogLine("velmorin-server: storage: " + request.upload->receiver.store_failure());
  }
  switch (status) {
    case MHD_HTTP_OK:
      return {status, "OK\n", {}};
    case MHD_HTTP_CONFLICT:
      return {status, "A transfer with this token already exists\n", {}};
    case MHD_HTTP_CONTENT_TOO_LARGE:
      return {status, "Upload too large\n", {}};
    case MHD_HTTP_INSUFFICIENT_STORAGE:
      return {status, "Not enough storage\n", {}};
    case MHD_HTTP_BAD_REQUEST:
      return {status, "Malformed upload or invalid token\n", {}};
    case MHD_HTTP_FORBIDDEN:
      return {status, "Forbidden\n", {}};
    case MHD_HTTP_TOO_MANY_REQUESTS:
      return {status, rate_limit_text_, std::to_string(request.retry_after)};
    case MHD_HTTP_SERVICE_UNAVAILABLE:
      return {status, kStorageUnavailableText, kStorageRetryAfter};
    default:
      return {MHD_HTTP_INTERNAL_SERVER_ERROR, "Storage error\n", {}};
  }
}

int TransferHttpServer::AnswerUpload(MHD_Connection* connection, Request& request, int status) {
  UploadReceiver& upload = request.upload->receiver;
  request.record.token = upload.token();
  request.record.bytes = upload.file_size();
  UploadAnswer answer = AnswerFor(request, status);
  if (!answer.retry_after.empty()) {
    return Answer(connection, request, answer.status, answer.body,
                  {{MHD_HTTP_HEADER_RETRY_AFTER, answer.retry_after}});
  }
  return Answer(connection, request, answer.status, answer.body);
}

void TransferHttpServer::AnswerEarly(MHD_Connection* connection, Request& request) {
  UploadAnswer answer = AnswerFor(request, request.upload->receiver.rejected_status());
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(answer.status));
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason +
                     "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (!answer.retry_after.empty()) text += "Retry-After: " + answer.retry_after + "\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  size_t written = WriteToConnection(connection, text);
  if (written == 0) return;  // nothing went out: answered at the end of the body instead
  // Part of an answer cannot be followed by another one: the connection is
  // closed once the body has ended.
  request.answered_early = true;
  if (written == text.size()) request.record.status = answer.status;
}

void TransferHttpServer::RequestEnded(MHD_Connection* connection, void** request_slot,
                                      int termination) {
  std::unique_ptr<Request> request(static_cast<Request*>(*request_slot));
  *request_slot = nullptr;
  if (!request) return;
  watch_.RequestDone(connection);
  bool complete = termination == MHD_REQUEST_TERMINATED_COMPLETED_OK;
  if (request->upload && request->record.token.empty()) {
    request->record.token = request->upload->receiver.token();
    request->record.bytes = request->upload->receiver.file_size();
  }
  request->record.outcome = termination == MHD_REQUEST_TERMINATED_WITH_ERROR && PeerGone(connection)
                                ? "aborted"
                                : TerminationText(termination);
  // An upload answered mid-body ends by closing its connection, or by the
  // client closing it after reading the answer; only a drop at the drain
  // limit is an error.
  if (request->answered_early && !request->dropped &&
      termination != MHD_REQUEST_TERMINATED_TIMEOUT_REACHED &&
      termination != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN) {
    request->record.outcome = "ok";
  }
  if (request->live && !request->record.preview) {
    // A consuming download that followed a live upload to its end is
    // delivered once the client acknowledged the last byte, as any other;
    // the upload's commit may still be running then.
    if (complete) {
      request->response_size = request->live->Look().size;
      WatchDelivery(connection, std::move(request), &TransferHttpServer::EndLiveDownload);
      return;
    }
    (void)request->live->EndConsumer(false);
  }
  if (request->live) {
    if (complete) request->response_size = request->live->Look().size;
    request->live.reset();
  }
  if (request->claim && complete) {
    WatchDelivery(connection, std::move(request), &TransferHttpServer::EndDownload);
    return;
  }
  // A broken-off download keeps the transfer; an upload cut off mid-body is
  // discarded.
  if (request->response_size >= 0) request->record.bytes = complete ? request->response_size : -1;
  DisposeThenFinish(std::move(request));
}

void TransferHttpServer::WatchDelivery(MHD_Connection* connection, std::unique_ptr<Request> request,
                                       DeliveryEnd end) {
  // Handed to the kernel is not delivered: a small container fits in the
  // socket buffers whole. The watch keeps a descriptor of the socket of its
  // own, as the library may close the connection meanwhile.
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  UniqueFd socket(info != nullptr ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1);
  std::shared_ptr<Request> waiting(std::move(request));
  deliveries_.Watch(std::move(socket), [this, waiting, end](DeliveryWatch::Outcome outcome) {
    // Consuming or releasing may wait on a service: not on the watch's thread.
    calls_.Post([this, waiting, end, outcome] {
      try {
        (this->*end)(*waiting, outcome);
      } catch (...) {
        --active_requests_;
      }
    });
  });
}

void TransferHttpServer::DisposeThenFinish(std::unique_ptr<Request> request) {
  if (!request->upload && !request->claim && !request->reader) {
    FinishRequest(*request);
    return;
  }
  // The line is written once the claim is let go of: whoever reads it may
  // fetch the transfer again at once.
  calls_.Post([this, held = std::shared_ptr<Request>(std::move(request))] {
    try {
      held->claim.reset();
      held->reader.reset();
      held->upload.reset();
      FinishRequest(*held);
    } catch (...) {
      --active_requests_;
    }
  });
}

void TransferHttpServer::Dispose(Request& request) {
  if (!request.upload && !request.claim && !request.reader) return;
  calls_.Post([upload = std::move(request.upload),
               claim = std::shared_ptr<ClaimedTransfer>(std::move(request.claim)),
               reader = std::move(request.reader)]() mutable {
    claim.reset();
    reader.reset();
    upload.reset();
  });
}

void TransferHttpServer::EndDownload(Request& request, DeliveryWatch::Outcome outcome) {
  switch (outcome) {
    case DeliveryWatch::Outcome::kAcknowledged: {
      Status st = request.claim->Consume();
      if (!st.ok()) WriteLogLine("velmorin-server: storage: " + st.message());
      request.record.outcome = "ok";
      break;
    }
    case DeliveryWatch::Outcome::kFailed:
      request.record.outcome = "aborted";
      break;
    case DeliveryWatch::Outcome::kTimedOut:
      request.record.outcome = "timeout";
      break;
    case DeliveryWatch::Outcome::kStopped:
      request.record.outcome = "shutdown";
      break;
  }
  request.claim.reset();  // not acknowledged: the transfer stays
  request.record.bytes =
      outcome == DeliveryWatch::Outcome::kAcknowledged ? request.response_size : -1;
  FinishRequest(request);
}

void TransferHttpServer::EndLiveDownload(Request& request, DeliveryWatch::Outcome outcome) {
  const bool delivered = outcome == DeliveryWatch::Outcome::kAcknowledged;
  Status st = request.live->EndConsumer(delivered);
  if (!st.ok()) WriteLogLine("velmorin-server: storage: " + st.message());
  request.live.reset();
  request.record.outcome = delivered                                      ? "ok"
                           : outcome == DeliveryWatch::Outcome::kFailed   ? "aborted"
                           : outcome == DeliveryWatch::Outcome::kTimedOut ? "timeout"
                                                                          : "shutdown";
  request.record.bytes = delivered ? request.response_size : -1;
  FinishRequest(request);
}

void TransferHttpServer::FinishRequest(Request& request) {
  request.record.millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - request.started)
                              .count();
  WriteLogLine(FormatRequestLine(request.record, clock_.NowSeconds()));
  --active_requests_;
}

}  // namespace velmorin::server
