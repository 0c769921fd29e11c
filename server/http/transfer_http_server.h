// TransferHttpServer: the HTTP front of the transfer service.
//
//   GET  /upload                        405 (clients probe reachability with it)
//   POST /upload                        multipart upload, see UploadReceiver:
//                                       200, 400, 409, 413, 507
//   POST /upload?token=T&resumable=1[&offset=N]
//                                       the same, resumable: when it is cut
//                                       off the store holds what arrived;
//                                       offset N > 0 continues that
//   GET  /upload?token=T                200 with the bytes held of T's cut-off
//                                       upload (Upload-Offset), 423 while it
//                                       still runs, 409 when T is stored,
//                                       404 when nothing is held
//   GET  /download?token=T&preview=1    200 with the container, kept
//   GET  /download?token=T              200 with the container; it is deleted
//                                       once the client has acknowledged the
//                                       whole body, a broken-off download
//                                       keeps it
//   unknown or expired token            404 (counted as a miss)
//   too many requests                   429 with Retry-After
//   shared state out of reach           503 (see SharedStore)
//   blocked client address              403
//
// Runs on an event-driven HTTP library with a pool of network threads, which
// never wait for the disk or another service: an upload's commit (fsync,
// rename) runs on a WorkPool while its connection is suspended, so a slow
// disk does not stall other connections; so do the calls that may wait on
// shared state or the object store (rate limits, claims, opening a
// download, writing an upload's bytes, letting go of claims and uploads),
// on DeadlineCalls: a request whose call does not finish in time is
// answered 503. A download fed through a pipe waits for its next bytes with
// its connection suspended (ReadableWatch). The buffers of uploads to the
// object store share one MemoryBudget;
// connections from configured load balancers carry the client's address in
// a PROXY protocol header (ProxyAcceptor);
// connection limits (total and per address), an idle time-out and a header
// deadline (ConnectionWatch) keep slow clients from starving others.
// Thread-safety: Start, Shutdown and the destructor from one thread; the
// request handling runs on the pool's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/status.h"
#include "server/app/server_config.h"
#include "server/common/clock.h"
#include "server/common/work_pool.h"
#include "server/http/connection_watch.h"
#include "server/http/deadline_calls.h"
#include "server/http/delivery_watch.h"
#include "server/http/listen_socket.h"
#include "server/http/live_uploads.h"
#include "server/http/memory_budget.h"
#include "server/http/proxy_acceptor.h"
#include "server/http/readable_watch.h"
#include "server/shared/shared_state.h"
#include "server/store/transfer_store.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace velmorin::server {

class TransferHttpServer {
 public:
  // Binds and starts serving. `store`, `limiter` and `clock` must outlive
  // the server. Fails when the address cannot be bound, the TLS files cannot
  // be read, or a blocked address is not an IP address.
  static Result<std::unique_ptr<TransferHttpServer>> Start(const ServerConfig& config,
                                                           TransferStore& store,
                                                           RequestLimiter& limiter,
                                                           const Clock& clock);
  // Stops at once (see Shutdown for the graceful way).
  ~TransferHttpServer();

  uint16_t port() const { return port_; }
  bool tls() const { return !tls_cert_.empty(); }

  // Stops accepting connections, lets running requests finish for at most
  // `grace`, then closes every connection. Uploads cut off are discarded.
  void Shutdown(std::chrono::milliseconds grace);

  // Requests being handled right now, downloads waiting for the client's
  // acknowledgement included.
  int active_requests() const { return active_requests_.load(); }

  // Library callbacks; public only so the .cc file's C trampolines reach them.
  struct Request;
  struct Upload;
  struct DownloadStart;
  struct HeldUploadStatus;
  int HandleRequest(MHD_Connection* connection, const char* url, const char* method,
                    const char* upload_data, size_t* upload_data_size, void** request_slot);
  void RequestEnded(MHD_Connection* connection, void** request_slot, int termination);
  void ConnectionEvent(MHD_Connection* connection, bool opened);

 private:
  TransferHttpServer(const ServerConfig& config, TransferStore& store, RequestLimiter& limiter,
                     const Clock& clock);

  // Reads the TLS certificate and key when configured.
  Status LoadTlsMaterial();
  // Starts the HTTP library: listening on `address` itself, or fed by our
  // own socket (see StartAcceptor).
  Status StartDaemon(const ListenAddress& address, bool library_listens);
  // Accepts on `listener` behind `balancers` and hands the connections to
  // the library.
  Status StartAcceptor(UniqueFd listener, BalancerList balancers);

  int StartRequest(MHD_Connection* connection, Request& request, const char* url);
  // Admits and opens or claims a download on a pool thread while the
  // connection is suspended; AnswerDownload answers once it is resumed.
  // `again`: after waiting for an upload of the token to begin (admitted
  // already).
  int StartDownload(MHD_Connection* connection, Request& request, bool again = false);
  // Answers a download with the bytes of a live upload as they arrive.
  int AnswerLiveDownload(MHD_Connection* connection, Request& request,
                         std::shared_ptr<LiveUpload> live);
  int AnswerDownload(MHD_Connection* connection, Request& request);
  // Looks up the partial upload held for a token on a pool thread while
  // the connection is suspended; AnswerHeldUpload answers once resumed.
  int StartHeldUpload(MHD_Connection* connection, Request& request);
  int AnswerHeldUpload(MHD_Connection* connection, Request& request);
  // Admits an upload on a pool thread while the connection is suspended;
  // ApplyAdmission then decides whether its body is taken.
  void AdmitUpload(MHD_Connection* connection, Request& request);
  void ApplyAdmission(MHD_Connection* connection, Request& request);
  int ContinueUpload(MHD_Connection* connection, Request& request, const char* data, size_t* size);
  // Parses and stores a piece of an upload's body on a pool thread while
  // the connection is suspended.
  void ProcessBody(MHD_Connection* connection, Request& request, const char* data, size_t size);
  // Refuses an upload with 503 after a call that did not finish in time
  // (the call keeps what it holds and lets go of it when it ends).
  void GiveUpUpload(Request& request);
  // The answer to an upload that ends with `status`.
  struct UploadAnswer {
    int status;
    std::string body;
    std::string retry_after;  // seconds, for a 429; empty otherwise
  };
  UploadAnswer AnswerFor(const Request& request, int status) const;
  int AnswerUpload(MHD_Connection* connection, Request& request, int status);
  // Sends a refused upload's answer while its body is still arriving (the
  // library queues answers only before a body or after its end), so that
  // a client that reads while it sends learns of the refusal at once and
  // stops. The rest of the body is drained, up to UploadReceiver's limit,
  // and the connection is then closed.
  void AnswerEarly(MHD_Connection* connection, Request& request);
  // A consuming download whose bytes were all handed to the connection:
  // consumes the transfer when the client acknowledged them, else releases
  // the claim; then logs the request. Runs on a pool thread.
  void EndDownload(Request& request, DeliveryWatch::Outcome outcome);
  // The same for a consuming download that followed a live upload: the
  // upload consumes the transfer (see LiveUpload::EndConsumer).
  void EndLiveDownload(Request& request, DeliveryWatch::Outcome outcome);
  // Hands a consuming download whose bytes were all handed to `connection`
  // to the delivery watch, which calls `end` on a pool thread once the
  // client acknowledged them or the wait ended otherwise.
  using DeliveryEnd = void (TransferHttpServer::*)(Request&, DeliveryWatch::Outcome);
  void WatchDelivery(MHD_Connection* connection, std::unique_ptr<Request> request, DeliveryEnd end);
  // Writes the request's log line and stops counting it as active.
  void FinishRequest(Request& request);
  // Lets queued commits finish and makes later ones run inline, so that no
  // connection is left suspended when the library stops.
  void StopCommits();
  // Lets go of the claim and upload a request holds on a pool thread: their
  // release may wait on a service.
  void Dispose(Request& request);
  // Lets go of what an ended request holds, as Dispose does, then writes its
  // log line.
  void DisposeThenFinish(std::unique_ptr<Request> request);

  const ServerConfig config_;
  TransferStore& store_;
  RequestLimiter& limiter_;
  const Clock& clock_;
  // Uploads that downloads may follow while they arrive; outlives every
  // request that uses it.
  LiveUploads live_;
  const std::string rate_limit_text_;  // the body of a 429
  std::set<std::string> blocked_;      // client keys (see ClientKey)
  std::string tls_cert_;
  std::string tls_key_;
  ConnectionWatch watch_;
  std::atomic<int> active_requests_{0};
  std::mutex commit_mutex_;
  bool commits_stopped_ = false;       // guarded by commit_mutex_
  WorkPool commits_;                   // fsync and rename, off the network threads
  DeliveryWatch deliveries_;           // consuming downloads waiting for the last ack
  MemoryBudget upload_memory_;         // the object store's upload buffers
  const int64_t upload_buffer_bytes_;  // per upload; 0: the store buffers nothing
  ReadableWatch pipes_;                // downloads waiting for bytes from a pipe
  DeadlineCalls calls_;                // calls that may wait on another service
  uint16_t port_ = 0;
  struct DaemonStopper {
    void operator()(MHD_Daemon* daemon) const;
  };
  std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;
  // With load balancers configured, connections are accepted here and
  // handed to the library (see ProxyAcceptor); otherwise the library
  // accepts them itself.
  std::unique_ptr<ProxyAcceptor> acceptor_;
};

}  // namespace velmorin::server
