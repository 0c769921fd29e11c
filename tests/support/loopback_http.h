// Local HTTP servers for tests: cpp-httplib servers on 127.0.0.1 with an
// ephemeral port (plain or HTTPS with a certificate made at run time), and
// raw listeners that accept connections but never answer, or that let no
// connection complete. The HTTPS servers need OpenSSL, which the Windows
// build has not (kTlsTestServers).
// Thread-safety: configure a server (handlers) before Start(); Start/Stop
// from one thread. Handlers run on the server's threads: state they share
// with the test needs a lock or an atomic. Gate may be used from any thread.
#pragma once

// The Debian library is built with these; every user of the header must see
// the same ones. On Windows the header is the header-only form, plain HTTP.
#ifndef _WIN32
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#endif
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_socket.h"

namespace velmorin {

// Whether this build has HTTPS test servers (Kind::kTls, a real
// TestCertificate).
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
inline constexpr bool kTlsTestServers = true;
#else
inline constexpr bool kTlsTestServers = false;
#endif

// Skips the running test when the build has no HTTPS test servers.
#define VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER()                                \
  if (!::velmorin::kTlsTestServers)                                            \
  GTEST_SKIP() << "no HTTPS test server in this build: the loopback servers' " \
                  "TLS is OpenSSL's, which the Windows build has not"

// A self-signed certificate for 127.0.0.1 and "localhost" (P-256 key),
// generated once per process. Clients trust it through ca_file(). Without
// kTlsTestServers there is none and ca_file() is "".
class TestCertificate {
 public:
  static const TestCertificate& Shared();
  ~TestCertificate();

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
#endif
  // A PEM file holding the certificate; it is its own authority.
  const std::string& ca_file() const { return ca_file_; }

 private:
  TestCertificate() = default;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
#endif
  std::string dir_;
  std::string ca_file_;
};

class LoopbackHttpServer {
 public:
  enum class Kind { kPlain, kTls };

  // kTls needs kTlsTestServers.
  explicit LoopbackHttpServer(Kind kind = Kind::kPlain);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Register handlers here before Start().
  httplib::Server& http() { return *server_; }

  // Lets connections stay open between requests (closed after 1 s idle);
  // by default every answer closes its connection. Before Start().
  void AllowKeepAlive();

  // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own.
  void Start();
  // Stops serving and waits for the server's threads. Handlers that block
  // must have been released first.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

 private:
  Kind kind_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A socket on 127.0.0.1 that listens and never accepts: connects complete
// and requests are taken in by the kernel, but nothing ever answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string http_url(std::string_view path = "") const;
  // True when a connection has come in since the last call (it is then
  // taken from the queue and closed).
  bool TakeConnection();

 private:
  TestSocket fd_ = kNoSocket;
  int port_ = 0;
};

// A socket on 127.0.0.1 whose accept queue is full, so that a further
// connect hangs (the kernel drops its handshake). saturated() tells whether
// that state was reached on this machine.
class SaturatedListener {
 public:
  SaturatedListener();
  ~SaturatedListener();
  SaturatedListener(const SaturatedListener&) = delete;
  SaturatedListener& operator=(const SaturatedListener&) = delete;

  bool saturated() const { return saturated_; }
  std::string http_url(std::string_view path = "") const;

 private:
  TestSocket fd_ = kNoSocket;
  int port_ = 0;
  bool saturated_ = false;
  std::vector<TestSocket> fillers_;
};

// A one-way gate: handlers wait on it, the test opens it.
class Gate {
 public:
  void Open();
  // True once the gate is open; false when `limit` passed first.
  bool Wait(std::chrono::milliseconds limit);
  bool IsOpen();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
};

}  // namespace velmorin
