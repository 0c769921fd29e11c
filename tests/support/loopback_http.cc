#include "tests/support/loopback_http.h"

#include <cstdlib>
#include <stdexcept>

namespace velmorin {

namespace {

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("loopback_http: " + what);
}

std::string Url(std::string_view scheme, int port, std::string_view path) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

// ---- LoopbackHttpServer -----------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(Kind kind) : kind_(kind) {
  // Without OpenSSL a kTls server throws here, in the constructor.
  if (kind == Kind::kTls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    const TestCertificate& cert = TestCertificate::Shared();
    server_ = std::make_unique<httplib::SSLServer>(cert.cert(), cert.key());
#else
    Die("no HTTPS test server in this build");
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) Die("server setup");
  // One request per connection: each answer closes its connection until AllowKeepAlive raises the
  // count.
  server_->set_keep_alive_max_count(1);
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::AllowKeepAlive() {
  server_->set_keep_alive_max_count(100);
  server_->set_keep_alive_timeout(1);
}

void LoopbackHttpServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) Die("bind_to_any_port");
  // Polls is_running every millisecond for up to 5 s, so clients may connect as soon as Start
  // returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > until) Die("server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackHttpServer::Stop() {
  // A server never started, or already stopped, has no joinable thread, so the destructor after
  // Stop does nothing more.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackHttpServer::base_url() const {
  return Url(kind_ == Kind::kTls ? "https" : "http", port_, "");
}

// ---- SilentListener ---------------------------------------------------------

SilentListener::SilentListener() {
  // The queue takes up to 16 pending connections that are never accepted here.
  fd_ = ListenLoopback(16, &port_);
  if (fd_ == kNoSocket) Die("listen");
}

SilentListener::~SilentListener() { CloseSocket(fd_); }

std::string SilentListener::http_url(std::string_view path) const {
  return Url("http", port_, path);
}

bool SilentListener::TakeConnection() {
  // A connection may still be on its way into the queue.
  TestSocket conn = AcceptWithin(fd_, std::chrono::milliseconds(50));
  // False when nothing arrived within 50 ms.
  if (conn == kNoSocket) return false;
  CloseSocket(conn);
  return true;
}

// ---- SaturatedListener ------------------------------------------------------

SaturatedListener::SaturatedListener() {
  // A backlog of 0 makes the queue fill after few connections.
  fd_ = ListenLoopback(0, &port_);
  if (fd_ == kNoSocket) Die("listen");
  // Fill the accept queue; then a probe connect must stay pending.
  using std::chrono::milliseconds;
  for (int i = 0; i < 8; ++i) {
    TestSocket filler = StartConnect(port_);
    // Stops filling at the first connect that does not complete in 100 ms; the fillers stay open
    // until destruction so the queue stays full.
    if (!ConnectedWithin(filler, milliseconds(100))) {
      CloseSocket(filler);
      break;
    }
    fillers_.push_back(filler);
  }
  TestSocket probe = StartConnect(port_);
  // A probe that still connects within 300 ms means the queue was not full, and saturated()
  // answers false.
  saturated_ = !ConnectedWithin(probe, milliseconds(300));
  CloseSocket(probe);
}

SaturatedListener::~SaturatedListener() {
  for (TestSocket s : fillers_) CloseSocket(s);
  CloseSocket(fd_);
}

std::string SaturatedListener::http_url(std::string_view path) const {
  return Url("http", port_, path);
}

// ---- Gate -------------------------------------------------------------------

void Gate::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  // Notifies after unlocking; waiters re-check open_ under the lock, so none misses the change.
  cv_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Answers true at once when the gate is already open.
  return cv_.wait_for(lock, limit, [this] { return open_; });
}

bool Gate::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

}  // namespace velmorin
