#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace velmorin {

namespace {

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("loopback_http: " + what);
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port; answers the port.
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
  port = ntohs(addr.sin_port);
  return fd;
}

// Starts a non-blocking connect to 127.0.0.1:port; answers the socket.
int StartConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS expected
  return fd;
}

// True when `fd`'s connect completed within `ms`.
bool Connected(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

std::string Url(std::string_view scheme, int port, std::string_view path) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

// ---- TestCertificate --------------------------------------------------------

const TestCertificate& TestCertificate::Shared() {
  static const TestCertificate* shared = [] {
    auto* c = new TestCertificate();
    c->key_ = EVP_EC_gen("P-256");
    if (c->key_ == nullptr) Die("EVP_EC_gen");
    c->cert_ = X509_new();
    X509* x = c->cert_;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, c->key_);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) Die("X509V3_EXT_conf_nid");
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(x, c->key_, EVP_sha256()) == 0) Die("X509_sign");

    std::string templ = (std::filesystem::temp_directory_path() / "velmorin_ca_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
    c->dir_ = templ;
    c->ca_file_ = c->dir_ + "/ca.pem";
    FILE* f = std::fopen(c->ca_file_.c_str(), "w");
    if (f == nullptr) Die("fopen");
    bool written = PEM_write_X509(f, x) == 1;
    std::fclose(f);
    if (!written) Die("PEM_write_X509");
    // Removed when the process ends normally.
    static struct Remover {
      std::string dir;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } remover{c->dir_};
    return c;
  }();
  return *shared;
}

TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// ---- LoopbackHttpServer -----------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(Kind kind) : kind_(kind) {
  if (kind == Kind::kTls) {
    const TestCertificate& cert = TestCertificate::Shared();
    server_ = std::make_unique<httplib::SSLServer>(cert.cert(), cert.key());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) Die("server setup");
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
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > until) Die("server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackHttpServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackHttpServer::base_url() const {
  return Url(kind_ == Kind::kTls ? "https" : "http", port_, "");
}

// ---- SilentListener ---------------------------------------------------------

SilentListener::SilentListener() {
  fd_ = BindLoopback(port_);
  if (::listen(fd_, 16) != 0) Die("listen");
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::http_url(std::string_view path) const {
  return Url("http", port_, path);
}

bool SilentListener::TakeConnection() {
  // A connection may still be on its way into the queue.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return false;
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  ::close(conn);
  return true;
}

// ---- SaturatedListener ------------------------------------------------------

SaturatedListener::SaturatedListener() {
  fd_ = BindLoopback(port_);
  if (::listen(fd_, 0) != 0) Die("listen");
  // Fill the accept queue; then a probe connect must stay pending.
  for (int i = 0; i < 8; ++i) {
    int filler = StartConnect(port_);
    if (!Connected(filler, 100)) {
      ::close(filler);
      break;
    }
    fillers_.push_back(filler);
  }
  int probe = StartConnect(port_);
  saturated_ = !Connected(probe, 300);
  ::close(probe);
}

SaturatedListener::~SaturatedListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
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
  cv_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return open_; });
}

bool Gate::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

}  // namespace velmorin
