// velmorin-server: the transfer server. Reads its settings (see --help),
// serves until SIGINT or SIGTERM, then shuts down gracefully.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/app/server_config.h"
#include "server/common/clock.h"
#include "server/common/request_log.h"
#include "server/http/transfer_http_server.h"
#include "server/shared/rate_limiter.h"
#include "server/shared/redis_claims.h"
#include "server/shared/redis_client.h"
#include "server/shared/redis_quota.h"
#include "server/shared/redis_rate_limiter.h"
#include "server/shared/redis_sweep_lock.h"
#include "server/shared/shared_store.h"
#include "server/store/disk_store.h"
#include "server/store/s3_store.h"

namespace velmorin::server {
namespace {

// Removes expired transfers and forgotten rate windows in the background.
// With a lock, instances sharing a store take turns: only the one holding
// it sweeps.
class Sweeper {
 public:
  Sweeper(TransferStore& store, RequestLimiter& limiter, RedisSweepLock* lock,
          std::chrono::seconds interval)
      : store_(store), limiter_(limiter), lock_(lock), interval_(interval), thread_([this] {
          Run();
        }) {}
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
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
      lock.unlock();
      int removed = 0;
      if (Result<bool> mine = lock_ != nullptr ? lock_->Acquire() : Result<bool>(true);
          mine.ok() && *mine) {
        removed = store_.Expire();
        if (lock_ != nullptr) (void)lock_->Release();
      }
      limiter_.Prune();
      if (removed > 0) {
        WriteLogLine("velmorin-server: expired " + std::to_string(removed) + " transfer(s)");
      }
      lock.lock();
    }
  }

  TransferStore& store_;
  RequestLimiter& limiter_;
  RedisSweepLock* const lock_;  // may be null
  const std::chrono::seconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The state shared with other instances through Redis, and the store and
// limiter that use it.
struct SharedState {
  std::unique_ptr<RedisClient> redis;
  std::unique_ptr<RedisClaims> claims;
  std::unique_ptr<RedisQuota> quota;
  std::unique_ptr<SharedStore> store;
  std::unique_ptr<RedisRateLimiter> limiter;
  std::unique_ptr<RedisSweepLock> sweep_lock;
};

// Longer than a sweep of a large store takes; an instance that died while
// sweeping keeps the others from it this long.
constexpr std::chrono::minutes kSweepLease{5};

// A name for this instance among those sharing one Redis.
std::string HolderName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device device;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ":%d:%08x", static_cast<int>(getpid()), device());
  return host + std::string(suffix);
}

Result<SharedState> ConnectShared(const ServerConfig& config, TransferStore& inner,
                                  const Clock& clock) {
  SharedState shared;
  ASSIGN_OR_RETURN(RedisOptions options, ParseRedisAddress(config.redis));
  if (!config.redis_password_file.empty()) {
    std::ifstream in(config.redis_password_file);
    if (!in || !std::getline(in, options.password)) {
      return InvalidArgumentError("cannot read " + config.redis_password_file);
    }
  }
  shared.redis = std::make_unique<RedisClient>(std::move(options));
  // Reachable or not, the server starts: requests that need Redis get 503
  // until it answers.
  if (Result<RedisReply> pong = shared.redis->Command({"PING"}); !pong.ok()) {
    WriteLogLine("velmorin-server: " + pong.status().message());
  }
  const std::string holder = HolderName();
  const std::chrono::milliseconds lease(config.claim_lease_seconds * 1000);
  shared.claims = std::make_unique<RedisClaims>(*shared.redis, config.redis_prefix, holder, lease);
  shared.quota =
      std::make_unique<RedisQuota>(*shared.redis, config.redis_prefix, holder, config.quota, lease);
  shared.store =
      std::make_unique<SharedStore>(inner, *shared.claims, *shared.quota, clock, config.ttl_seconds,
                                    std::chrono::seconds(config.reconcile_interval_seconds));
  shared.limiter =
      std::make_unique<RedisRateLimiter>(*shared.redis, config.redis_prefix, config.rate_limits);
  shared.sweep_lock =
      std::make_unique<RedisSweepLock>(*shared.redis, config.redis_prefix, holder, kSweepLease);
  return shared;
}

// Opens the store that holds the bytes. Instances that share Redis count the
// quota there for all of them, so their store runs without one of its own.
Result<std::unique_ptr<TransferStore>> OpenStore(const ServerConfig& config, const Clock& clock) {
  const bool shared = !config.redis.empty();
  const int64_t quota = shared ? 0 : config.quota;
  if (config.store == "s3") {
    S3Settings settings{config.s3_endpoint,
                        config.s3_bucket,
                        {config.s3_access_key, config.s3_secret_key, config.s3_region}};
    ASSIGN_OR_RETURN(
        std::unique_ptr<S3Store> store,
        S3Store::Open(std::move(settings),
                      S3StoreOptions{config.ttl_seconds, quota, config.s3_part_size,
                                     config.claim_lease_seconds, config.partial_ttl_seconds},
                      clock));
    return std::unique_ptr<TransferStore>(std::move(store));
  }
  // Instances that share Redis share the data folder too. An upload that has
  // had no byte for twice the idle time-out has been cut off.
  DiskStoreOptions disk_options{config.ttl_seconds, quota};
  disk_options.shared_folder = shared;
  disk_options.abandoned_upload_seconds = 2 * config.idle_timeout_seconds;
  disk_options.partial_ttl_seconds = config.partial_ttl_seconds;
  ASSIGN_OR_RETURN(std::unique_ptr<DiskStore> store,
                   DiskStore::Open(config.data_dir, disk_options, clock));
  return std::unique_ptr<TransferStore>(std::move(store));
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<ServerConfig> parsed =
      ParseServerConfig(args, [](const char* name) { return std::getenv(name); });
  if (!parsed.ok()) {
    std::fprintf(stderr, "velmorin-server: %s\n", parsed.status().message().c_str());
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
  const bool shared = !config.redis.empty();
  Result<std::unique_ptr<TransferStore>> opened = OpenStore(config, clock);
  if (!opened.ok()) {
    std::fprintf(stderr, "velmorin-server: %s: %s\n",
                 config.store == "s3" ? "object store" : "data folder",
                 opened.status().message().c_str());
    return 1;
  }
  RateLimiter local_limiter(config.rate_limits, clock);
  LocalRequestLimiter local(local_limiter);
  TransferStore* store = opened->get();
  RequestLimiter* limiter = &local;
  SharedState state;
  if (shared) {
    Result<SharedState> connected = ConnectShared(config, **opened, clock);
    if (!connected.ok()) {
      std::fprintf(stderr, "velmorin-server: --redis: %s\n", connected.status().message().c_str());
      return 2;
    }
    state = std::move(connected).value();
    store = state.store.get();
    limiter = state.limiter.get();
  }
  Result<std::unique_ptr<TransferHttpServer>> server =
      TransferHttpServer::Start(config, *store, *limiter, clock);
  if (!server.ok()) {
    std::fprintf(stderr, "velmorin-server: %s\n", server.status().message().c_str());
    return 1;
  }
  if (shared) {
    WriteLogLine("velmorin-server: claims, rate limits and quota shared via redis " + config.redis);
  }
  // On a shared folder the sweeper also finds abandoned uploads.
  // Partial uploads expire by the sweep too.
  const int64_t ttl = std::min(config.ttl_seconds, config.partial_ttl_seconds);
  const int64_t sweep_seconds = shared ? std::min(ttl / 4, config.idle_timeout_seconds) : ttl / 4;
  Sweeper sweeper(*store, *limiter, state.sweep_lock.get(),
                  std::chrono::seconds(std::clamp<int64_t>(sweep_seconds, 1, 60)));
  std::string host =
      config.listen.find(':') != std::string::npos ? "[" + config.listen + "]" : config.listen;
  WriteLogLine(
      std::string("velmorin-server: listening on ") + ((*server)->tls() ? "https://" : "http://") +
      host + ":" + std::to_string((*server)->port()) + " data " +
      (config.store == "s3" ? config.s3_endpoint + "/" + config.s3_bucket : config.data_dir));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  WriteLogLine(std::string("velmorin-server: ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
               ", finishing running requests");
  (*server)->Shutdown(std::chrono::seconds(config.shutdown_grace_seconds));
  server->reset();
  WriteLogLine("velmorin-server: stopped");
  return 0;
}

}  // namespace
}  // namespace velmorin::server

int main(int argc, char** argv) { return velmorin::server::Run(argc, argv); }
