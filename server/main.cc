// velmorin-server: the transfer server. Reads its settings (see --help),
// serves until SIGINT or SIGTERM, then shuts down gracefully.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/clock.h"
#include "server/disk_store.h"
#include "server/rate_limiter.h"
#include "server/request_log.h"
#include "server/s3_store.h"
#include "server/server_config.h"
#include "server/transfer_server.h"

namespace velmorin::server {
namespace {

// Removes expired transfers and forgotten rate windows in the background.
class Sweeper {
 public:
  // thread_ is declared after every other member, so the worker starts in the last initializer,
  // with the store, limiter, interval, mutex and flag already built.
  Sweeper(TransferStore& store, RateLimiter& limiter, std::chrono::seconds interval)
      : store_(store), limiter_(limiter), interval_(interval), thread_([this] { Run(); }) {}
  // stopping_ is set under the mutex before the notify, so Run either sees it in its predicate or
  // is woken by the notify. join then waits for any sweep in progress, which can last one full
  // Expire pass.
  ~Sweeper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    // wait_for returns true only once stopping_ is set. Each timeout runs one sweep. The lock is
    // dropped during the sweep so that the destructor can set the flag without waiting for the
    // store.
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
      lock.unlock();
      int removed = store_.Expire();
      limiter_.Prune();
      if (removed > 0) {
        WriteLogLine("velmorin-server: expired " + std::to_string(removed) + " transfer(s)");
      }
      lock.lock();
    }
  }

  TransferStore& store_;
  RateLimiter& limiter_;
  const std::chrono::seconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// A store setting of "s3" opens the object store. Any other value opens the disk store in
// data_dir. Both come back as the TransferStore base so the rest of Run does not depend on which
// one was chosen.
Result<std::unique_ptr<TransferStore>> OpenStore(const ServerConfig& config, const Clock& clock) {
  if (config.store == "s3") {
    S3Settings settings{config.s3_endpoint,
                        config.s3_bucket,
                        {config.s3_access_key, config.s3_secret_key, config.s3_region}};
    ASSIGN_OR_RETURN(
        std::unique_ptr<S3Store> store,
        S3Store::Open(std::move(settings),
                      S3StoreOptions{config.ttl_seconds, config.quota, config.s3_part_size},
                      clock));
    return std::unique_ptr<TransferStore>(std::move(store));
  }
  ASSIGN_OR_RETURN(
      std::unique_ptr<DiskStore> store,
      DiskStore::Open(config.data_dir, DiskStoreOptions{config.ttl_seconds, config.quota}, clock));
  return std::unique_ptr<TransferStore>(std::move(store));
}

int Run(int argc, char** argv) {
  // argv[0] is skipped; only the options reach the parser.
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<ServerConfig> parsed =
      ParseServerConfig(args, [](const char* name) { return std::getenv(name); });
  if (!parsed.ok()) {
    std::fprintf(stderr, "velmorin-server: %s\n", parsed.status().message().c_str());
    // Exit code 2 means the settings were unusable. Exit code 1 means the store or the server
    // could not be started.
    return 2;
  }
  const ServerConfig& config = *parsed;
  if (config.help) {
    std::fputs(ServerHelpText().c_str(), stdout);
    return 0;
  }

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask. Writes to a closed peer or past a file-size limit
  // report errors instead of killing the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  SystemClock clock;
  Result<std::unique_ptr<TransferStore>> store = OpenStore(config, clock);
  if (!store.ok()) {
    std::fprintf(stderr, "velmorin-server: %s: %s\n",
                 config.store == "s3" ? "object store" : "data folder",
                 store.status().message().c_str());
    return 1;
  }
  RateLimiter limiter(config.rate_limits, clock);
  Result<std::unique_ptr<TransferServer>> server =
      TransferServer::Start(config, **store, limiter, clock);
  if (!server.ok()) {
    std::fprintf(stderr, "velmorin-server: %s\n", server.status().message().c_str());
    return 1;
  }
  // The sweep interval is a quarter of the TTL, clamped to between 1 and 60 seconds. For example,
  // a TTL of 86400 gives 21600, clamped to 60; a TTL of 2 gives 0, raised to 1.
  Sweeper sweeper(**store, limiter,
                  std::chrono::seconds(std::clamp<int64_t>(config.ttl_seconds / 4, 1, 60)));
  // An address containing a colon is bracketed for the URL in the log line, so "::1" is shown as
  // "[::1]".
  std::string host =
      config.listen.find(':') != std::string::npos ? "[" + config.listen + "]" : config.listen;
  WriteLogLine(
      std::string("velmorin-server: listening on ") + ((*server)->tls() ? "https://" : "http://") +
      host + ":" + std::to_string((*server)->port()) + " data " +
      (config.store == "s3" ? config.s3_endpoint + "/" + config.s3_bucket : config.data_dir));

  int signal_number = 0;
  // The main thread sleeps here until SIGINT or SIGTERM arrives; these were blocked above, so they
  // are taken only here.
  sigwait(&stop_signals, &signal_number);
  WriteLogLine(std::string("velmorin-server: ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
               ", finishing running requests");
  (*server)->Shutdown(std::chrono::seconds(config.shutdown_grace_seconds));
  // The server is destroyed here, before "stopped" is logged. At return, the sweeper goes first,
  // then the limiter, then the store, in reverse order of declaration.
  server->reset();
  WriteLogLine("velmorin-server: stopped");
  return 0;
}

}  // namespace
}  // namespace velmorin::server

int main(int argc, char** argv) { return velmorin::server::Run(argc, argv); }
