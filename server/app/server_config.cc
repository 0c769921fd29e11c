/*
 * Builds a ServerConfig from the environment and then the command line, driven by one table of
 * settings. Each Setting row ties a flag, an environment variable, a Kind and an accessor that
 * returns a pointer to one ServerConfig member. Assign parses a text value by Kind and writes it
 * through that pointer. ParseServerConfig applies the environment first and the flags after it, so
 * a flag wins, and then runs Validate on the result. ServerHelpText lists the same rows, so a
 * setting and its help cannot drift apart.
 */
#include "server/app/server_config.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

#include "server/http/proxy_header.h"
#include "server/shared/redis_client.h"

namespace velmorin::server {

namespace {

// Assign casts the field pointer by this kind: kText to std::string, kInt to int, kBytes and
// kDuration to int64_t, kList to std::vector<std::string>. A row whose member has another type
// would be written through the wrong type.
enum class Kind { kText, kInt, kBytes, kDuration, kList };

struct Setting {
  const char* flag;  // without the leading "--"
  // Read before any flag, and only when set and non-empty.
  const char* env;
  Kind kind;
  const char* value_name;
  const char* help;
  // Must return a member whose type matches `kind`; the void* carries no type check.
  std::function<void*(ServerConfig&)> field;
};

// Built once on first use as a function-local static. The row order is the order of the help text
// and of the environment scan.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> kSettings = {
      {"listen", "VELMORIN_SERVER_LISTEN", Kind::kText, "ADDR",
       "IPv4 or IPv6 address to listen on (default 127.0.0.1; 0.0.0.0 or :: for every interface)",
       [](ServerConfig& c) -> void* { return &c.listen; }},
      {"port", "VELMORIN_SERVER_PORT", Kind::kInt, "N",
       "TCP port (default 8765; 0 picks a free port, printed at start)",
       [](ServerConfig& c) -> void* { return &c.port; }},
      {"data", "VELMORIN_SERVER_DATA", Kind::kText, "DIR",
       "folder for stored transfers (required; created when missing)",
       [](ServerConfig& c) -> void* { return &c.data_dir; }},
      {"max-size", "VELMORIN_SERVER_MAX_SIZE", Kind::kBytes, "SIZE",
       "largest container accepted, e.g. 512MiB (default 2GiB); larger uploads get 413",
       [](ServerConfig& c) -> void* { return &c.max_size; }},
      {"quota", "VELMORIN_SERVER_QUOTA", Kind::kBytes, "SIZE",
       "total size of all stored transfers (default 20GiB; 0: no quota); beyond it uploads get 507",
       [](ServerConfig& c) -> void* { return &c.quota; }},
      {"ttl", "VELMORIN_SERVER_TTL", Kind::kDuration, "TIME",
       "how long a transfer is kept after its upload, e.g. 90s, 30m, 24h (default 24h)",
       [](ServerConfig& c) -> void* { return &c.ttl_seconds; }},
      {"partial-ttl", "VELMORIN_SERVER_PARTIAL_TTL", Kind::kDuration, "TIME",
       "how long a resumable upload that was cut off is kept for its client (default 15m)",
       [](ServerConfig& c) -> void* { return &c.partial_ttl_seconds; }},
      {"upload-limit", "VELMORIN_SERVER_UPLOAD_LIMIT", Kind::kInt, "N",
       "uploads per client address and rate window (default 30; 0: no limit)",
       [](ServerConfig& c) -> void* { return &c.rate_limits.uploads; }},
      {"download-limit", "VELMORIN_SERVER_DOWNLOAD_LIMIT", Kind::kInt, "N",
       "downloads and previews per client address and rate window (default 120; 0: no limit)",
       [](ServerConfig& c) -> void* { return &c.rate_limits.downloads; }},
      {"miss-limit", "VELMORIN_SERVER_MISS_LIMIT", Kind::kInt, "N",
       "downloads that find nothing (404) per client address and rate window before its downloads "
       "get 429 (default 20; 0: no limit)",
       [](ServerConfig& c) -> void* { return &c.rate_limits.misses; }},
      {"rate-window", "VELMORIN_SERVER_RATE_WINDOW", Kind::kDuration, "TIME",
       "length of a rate window (default 5m)",
       [](ServerConfig& c) -> void* { return &c.rate_limits.window_seconds; }},
      {"block", "VELMORIN_SERVER_BLOCK", Kind::kList, "ADDR[,ADDR...]",
       "client addresses answered with 403 (an IPv6 address, or ADDR/64, blocks its /64); the flag "
       "may be repeated",
       [](ServerConfig& c) -> void* { return &c.blocked; }},
      {"proxy-from", "VELMORIN_SERVER_PROXY_FROM", Kind::kList, "NET[,NET...]",
       "load balancers (addresses or networks such as 10.0.0.0/8) whose connections must start "
       "with a PROXY protocol header (v1 or v2); its source address is the client's. Other peers' "
       "headers are not honoured. The flag may be repeated",
       [](ServerConfig& c) -> void* { return &c.proxy_from; }},
      {"tls-cert", "VELMORIN_SERVER_TLS_CERT", Kind::kText, "FILE",
       "PEM certificate (chain); with --tls-key the server speaks HTTPS only",
       [](ServerConfig& c) -> void* { return &c.tls_cert; }},
      {"tls-key", "VELMORIN_SERVER_TLS_KEY", Kind::kText, "FILE", "PEM private key for --tls-cert",
       [](ServerConfig& c) -> void* { return &c.tls_key; }},
      {"max-connections", "VELMORIN_SERVER_MAX_CONNECTIONS", Kind::kInt, "N",
       "open connections in total (default 512)",
       [](ServerConfig& c) -> void* { return &c.max_connections; }},
      {"per-address-connections", "VELMORIN_SERVER_PER_ADDRESS_CONNECTIONS", Kind::kInt, "N",
       "open connections per client address (default 16)",
       [](ServerConfig& c) -> void* { return &c.per_address_connections; }},
      {"header-timeout", "VELMORIN_SERVER_HEADER_TIMEOUT", Kind::kDuration, "TIME",
       "a request's headers must be complete this long after it began (default 10s)",
       [](ServerConfig& c) -> void* { return &c.header_timeout_seconds; }},
      {"idle-timeout", "VELMORIN_SERVER_IDLE_TIMEOUT", Kind::kDuration, "TIME",
       "a connection that sends or takes nothing this long is closed (default 60s)",
       [](ServerConfig& c) -> void* { return &c.idle_timeout_seconds; }},
      {"upload-wait", "VELMORIN_SERVER_UPLOAD_WAIT", Kind::kDuration, "TIME",
       "a download of a token not known yet waits this long for its upload to begin (the "
       "pickup code is shown before the upload starts) before it is answered 404 (default 3s; "
       "0: at once)",
       [](ServerConfig& c) -> void* { return &c.upload_wait_seconds; }},
      {"threads", "VELMORIN_SERVER_THREADS", Kind::kInt, "N",
       "network threads, and as many for fsync and rename (default 4)",
       [](ServerConfig& c) -> void* { return &c.threads; }},
      {"max-memory", "VELMORIN_SERVER_MAX_MEMORY", Kind::kBytes, "SIZE",
       "memory that the buffers of uploads to an object store may take in all; an upload that "
       "finds it spent waits up to 2s, then is answered 503 (default 1GiB; 0: no limit)",
       [](ServerConfig& c) -> void* { return &c.max_memory; }},
      {"shutdown-grace", "VELMORIN_SERVER_SHUTDOWN_GRACE", Kind::kDuration, "TIME",
       "on SIGINT/SIGTERM, how long running requests may finish (default 10s)",
       [](ServerConfig& c) -> void* { return &c.shutdown_grace_seconds; }},
      {"redis", "VELMORIN_SERVER_REDIS", Kind::kText, "HOST:PORT",
       "Redis server that holds what several instances serving one store share: download "
       "claims, rate-limit windows and the quota (default: none, kept in this process)",
       [](ServerConfig& c) -> void* { return &c.redis; }},
      {"redis-password-file", "VELMORIN_SERVER_REDIS_PASSWORD_FILE", Kind::kText, "FILE",
       "file whose first line is the password for --redis (default: none)",
       [](ServerConfig& c) -> void* { return &c.redis_password_file; }},
      {"redis-prefix", "VELMORIN_SERVER_REDIS_PREFIX", Kind::kText, "TEXT",
       "start of every Redis key, so that several deployments can share one Redis (default "
       "velmorin:)",
       [](ServerConfig& c) -> void* { return &c.redis_prefix; }},
      {"claim-lease", "VELMORIN_SERVER_CLAIM_LEASE", Kind::kDuration, "TIME",
       "with --redis: how long a download's claim outlives an instance that died while sending "
       "(renewed while it sends; default 60s)",
       [](ServerConfig& c) -> void* { return &c.claim_lease_seconds; }},
      {"reconcile-interval", "VELMORIN_SERVER_RECONCILE_INTERVAL", Kind::kDuration, "TIME",
       "with --redis: how often one instance brings the shared quota back in line with a listing "
       "of the store (0: never; default 1h)",
       [](ServerConfig& c) -> void* { return &c.reconcile_interval_seconds; }},
      {"store", "VELMORIN_SERVER_STORE", Kind::kText, "disk|s3",
       "where transfers are kept: disk (under --data, the default) or s3 (an S3-compatible object "
       "store that several instances share; needs --s3-endpoint, --s3-bucket and the keys "
       "VELMORIN_S3_ACCESS_KEY and VELMORIN_S3_SECRET_KEY in the environment)",
       [](ServerConfig& c) -> void* { return &c.store; }},
      {"s3-endpoint", "VELMORIN_S3_ENDPOINT", Kind::kText, "URL",
       "the object store, e.g. https://objects.example.net or http://10.0.2.5:7480",
       [](ServerConfig& c) -> void* { return &c.s3_endpoint; }},
      {"s3-bucket", "VELMORIN_S3_BUCKET", Kind::kText, "NAME",
       "the bucket for transfers (created when missing)",
       [](ServerConfig& c) -> void* { return &c.s3_bucket; }},
      {"s3-region", "VELMORIN_S3_REGION", Kind::kText, "NAME",
       "the region the requests are signed for (default us-east-1)",
       [](ServerConfig& c) -> void* { return &c.s3_region; }},
      {"s3-part-size", "VELMORIN_S3_PART_SIZE", Kind::kBytes, "SIZE",
       "uploads reach the store in parts of this size, two of them in memory per upload "
       "(default 8MiB, at least 5MiB)",
       [](ServerConfig& c) -> void* { return &c.s3_part_size; }},
  };
  return kSettings;
}

// Takes the leading decimal digits as the number and the rest as a unit that must match one name
// exactly, case included. For example "512MiB" gives 512 and "MiB", so 512 × 1048576 = 536870912.
// "", "-5", " 5" and "1.5G" fail: there is no digit, or ".5G" is no unit.
Result<int64_t> ParseNumberWithSuffix(const std::string& text, const std::string& what,
                                      const std::vector<std::pair<std::string, int64_t>>& units) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At most 18 digits always fit in int64_t, so stoll cannot overflow. 19 nines would.
  if (digits == 0 || digits > 18) return InvalidArgumentError("not a " + what + ": '" + text + "'");
  int64_t number = std::stoll(text.substr(0, digits));
  std::string suffix = text.substr(digits);
  for (const auto& [name, factor] : units) {
    if (suffix == name) {
      // Checked before multiplying so the product cannot overflow. For example 9000000 with "T"
      // (2^40) exceeds max/2^40 ≈ 8388607 and is refused.
      if (number > std::numeric_limits<int64_t>::max() / factor) {
        return InvalidArgumentError(what + " too large: '" + text + "'");
      }
      return number * factor;
    }
  }
  return InvalidArgumentError("not a " + what + ": '" + text + "'");
}

// `source` is the environment variable or "--flag" the value came from, and it prefixes every
// error, e.g. "--port: not a number: 'x'".
Status Assign(const Setting& setting, ServerConfig& config, const std::string& value,
              const std::string& source) {
  void* field = setting.field(config);
  auto fail = [&](const Status& st) { return InvalidArgumentError(source + ": " + st.message()); };
  switch (setting.kind) {
    case Kind::kText:
      *static_cast<std::string*>(field) = value;
      return Status::Ok();
    case Kind::kInt: {
      // Only bare digits are accepted, so a negative int cannot be given at all. Values above
      // INT_MAX are refused before the narrowing cast.
      Result<int64_t> n = ParseNumberWithSuffix(value, "number", {{"", 1}});
      if (!n.ok()) return fail(n.status());
      if (*n > std::numeric_limits<int>::max()) return fail(InvalidArgumentError("too large"));
      *static_cast<int*>(field) = static_cast<int>(*n);
      return Status::Ok();
    }
    case Kind::kBytes: {
      Result<int64_t> n = ParseByteSize(value);
      if (!n.ok()) return fail(n.status());
      *static_cast<int64_t*>(field) = *n;
      return Status::Ok();
    }
    case Kind::kDuration: {
      Result<int64_t> n = ParseDuration(value);
      if (!n.ok()) return fail(n.status());
      *static_cast<int64_t*>(field) = *n;
      return Status::Ok();
    }
    // Splits on commas, trims spaces and tabs, and skips empty items. For example " a , ,b"
    // appends "a" and "b". Items are appended, so replacing a list is up to the caller.
    case Kind::kList: {
      auto* list = static_cast<std::vector<std::string>*>(field);
      std::stringstream stream(value);
      std::string item;
      while (std::getline(stream, item, ',')) {
        size_t begin = item.find_first_not_of(" \t");
        size_t end = item.find_last_not_of(" \t");
        if (begin != std::string::npos) list->push_back(item.substr(begin, end - begin + 1));
      }
      return Status::Ok();
    }
  }
  // Reached only for a kind outside the enum's values.
  return InternalError("unknown setting kind");
}

// Runs once on the final merged config and returns the first problem found, so only one error is
// reported at a time.
Status Validate(const ServerConfig& c) {
  if (c.store != "disk" && c.store != "s3")
    return InvalidArgumentError("--store must be disk or s3");
  // Only the disk store needs a data folder; the s3 store ignores it.
  if (c.store == "disk" && c.data_dir.empty()) {
    return InvalidArgumentError("no data folder given (--data DIR)");
  }
  if (c.store == "s3") {
    // rfind with position 0 is a prefix test: the endpoint must begin with one of the two schemes.
    if (c.s3_endpoint.rfind("http://", 0) != 0 && c.s3_endpoint.rfind("https://", 0) != 0) {
      return InvalidArgumentError("--s3-endpoint must be an http:// or https:// address");
    }
    if (c.s3_bucket.empty()) return InvalidArgumentError("no bucket given (--s3-bucket NAME)");
    if (c.s3_access_key.empty() || c.s3_secret_key.empty()) {
      return InvalidArgumentError(
          "the object store's keys are missing (VELMORIN_S3_ACCESS_KEY, VELMORIN_S3_SECRET_KEY)");
    }
    // 5 << 20 is 5242880 bytes, i.e. 5MiB.
    if (c.s3_part_size < (int64_t{5} << 20)) {
      return InvalidArgumentError("--s3-part-size must be at least 5MiB");
    }
  }
  // 0 is allowed: it asks for a free port.
  if (c.port < 0 || c.port > 65535) return InvalidArgumentError("--port must be 0..65535");
  if (c.max_size <= 0) return InvalidArgumentError("--max-size must be above 0");
  if (c.ttl_seconds <= 0) return InvalidArgumentError("--ttl must be above 0");
  if (c.partial_ttl_seconds <= 0) return InvalidArgumentError("--partial-ttl must be above 0");
  if (c.rate_limits.window_seconds <= 0)
    return InvalidArgumentError("--rate-window must be above 0");
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    return InvalidArgumentError("--tls-cert and --tls-key go together");
  }
  if (c.max_connections < 1) return InvalidArgumentError("--max-connections must be at least 1");
  if (c.per_address_connections < 1) {
    return InvalidArgumentError("--per-address-connections must be at least 1");
  }
  if (c.upload_wait_seconds < 0) return InvalidArgumentError("--upload-wait must not be negative");
  if (c.header_timeout_seconds < 1 || c.idle_timeout_seconds < 1) {
    return InvalidArgumentError("time-outs must be at least 1s");
  }
  // Parsed here only to reject bad entries at start-up; the parsed list is thrown away.
  if (Result<BalancerList> balancers = BalancerList::Parse(c.proxy_from); !balancers.ok()) {
    return InvalidArgumentError("--proxy-from: " + balancers.status().message());
  }
  if (c.threads < 1 || c.threads > 64) return InvalidArgumentError("--threads must be 1..64");
  if (!c.redis.empty()) {
    // Same for the Redis address: only its syntax is checked, and nothing connects here.
    if (Result<RedisOptions> redis = ParseRedisAddress(c.redis); !redis.ok()) {
      return InvalidArgumentError("--redis: " + redis.status().message());
    }
  }
  if (c.claim_lease_seconds < 1) return InvalidArgumentError("--claim-lease must be at least 1s");
  if (c.reconcile_interval_seconds < 0) {
    return InvalidArgumentError("--reconcile-interval must not be negative");
  }
  if (c.max_memory < 0) return InvalidArgumentError("--max-memory must not be negative");
  // max_memory 0 means no limit and skips this check. Otherwise with the default 8MiB parts it
  // must be at least 16MiB.
  if (c.store == "s3" && c.max_memory > 0 && c.max_memory < 2 * c.s3_part_size) {
    return InvalidArgumentError(
        "--max-memory must hold an upload's two parts (2 x --s3-part-size)");
  }
  return Status::Ok();
}

}  // namespace

// Every unit is a power of 1024, whatever its spelling: "KB" and "KiB" both mean 1024. For example
// "2G" gives 2147483648. Units are case-sensitive, so "2g" and "2TB" are refused.
Result<int64_t> ParseByteSize(const std::string& text) {
  constexpr int64_t kKi = 1024;
  return ParseNumberWithSuffix(text, "size",
                               {{"", 1},
                                {"B", 1},
                                {"K", kKi},
                                {"KB", kKi},
                                {"KiB", kKi},
                                {"M", kKi * kKi},
                                {"MB", kKi * kKi},
                                {"MiB", kKi * kKi},
                                {"G", kKi * kKi * kKi},
                                {"GB", kKi * kKi * kKi},
                                {"GiB", kKi * kKi * kKi},
                                {"T", kKi * kKi * kKi * kKi},
                                {"TiB", kKi * kKi * kKi * kKi}});
}

// Result in seconds. A bare number is seconds: "90" and "90s" give 90, "30m" gives 1800, "24h" and
// "1d" give 86400.
Result<int64_t> ParseDuration(const std::string& text) {
  return ParseNumberWithSuffix(text, "duration",
                               {{"", 1}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}});
}

// Order: environment rows, then the two S3 keys, then flags from left to right. A later flag
// replaces an earlier scalar value. Any error returns at once, naming the variable or flag.
Result<ServerConfig> ParseServerConfig(const std::vector<std::string>& args, const EnvLookup& env) {
  ServerConfig config;
  for (const Setting& setting : Settings()) {
    const char* value = env(setting.env);
    if (value != nullptr && *value != '\0') {
      RETURN_IF_ERROR(Assign(setting, config, value, setting.env));
    }
  }
  // Unlike the table's variables, the keys are taken even when set to an empty string. Validate
  // then refuses that for the s3 store.
  if (const char* key = env("VELMORIN_S3_ACCESS_KEY")) config.s3_access_key = key;
  if (const char* key = env("VELMORIN_S3_SECRET_KEY")) config.s3_secret_key = key;
  std::vector<const Setting*> lists_from_flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, unvalidated, and ignores later arguments. An earlier bad argument has
    // already failed, though.
    if (arg == "--help" || arg == "-h") {
      config.help = true;
      return config;
    }
    // Only "--name VALUE" and "--name=VALUE" are accepted; short forms other than -h are refused.
    if (arg.rfind("--", 0) != 0) return InvalidArgumentError("unexpected argument '" + arg + "'");
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // With "=" the value may be empty, e.g. "--listen=" stores "". Without it the next argument is
    // taken as the value even when it starts with "--".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Setting* found = nullptr;
    for (const Setting& setting : Settings()) {
      if (name == setting.flag) found = &setting;
    }
    if (found == nullptr) return InvalidArgumentError("unknown flag '--" + name + "' (see --help)");
    if (!has_value) {
      if (i + 1 >= args.size()) return InvalidArgumentError("--" + name + " needs a value");
      value = args[++i];
    }
    // Flags replace a list that came from the environment; repeated flags add.
    if (found->kind == Kind::kList && std::find(lists_from_flags.begin(), lists_from_flags.end(),
                                                found) == lists_from_flags.end()) {
      // Cleared only the first time each list flag appears. For example VELMORIN_SERVER_BLOCK=a
      // with "--block b --block c,d" yields b, c, d.
      static_cast<std::vector<std::string>*>(found->field(config))->clear();
      lists_from_flags.push_back(found);
    }
    RETURN_IF_ERROR(Assign(*found, config, value, "--" + name));
  }
  // Validation sees flags and environment merged, so a check such as the TLS pair holds whichever
  // source gave each half.
  RETURN_IF_ERROR(Validate(config));
  return config;
}

std::string ServerHelpText() {
  std::ostringstream out;
  out << "Usage: velmorin-server --data DIR [flags]\n"
         "       velmorin-server --store s3 --s3-endpoint URL --s3-bucket NAME [flags]\n\n"
         "Stores end-to-end encrypted containers under their lookup token until\n"
         "their first complete download or until they expire.\n\n"
         "  POST /upload                  multipart form: field \"token\" (64 lowercase hex\n"
         "                                digits) and file \"myFile\"\n"
         "  GET  /download?token=T        the container; deleted once sent completely\n"
         "  GET  /download?token=T&preview=1   the container, kept\n\n"
         "Flags (each also read from the environment variable shown; a flag wins):\n";
  // Each row prints its flag, value name, help and environment variable, so a new row is
  // documented without further edits.
  for (const Setting& s : Settings()) {
    out << "  --" << s.flag << ' ' << s.value_name << "\n      " << s.help << "\n      [" << s.env
        << "]\n";
  }
  out << "  --help\n      this text\n\n"
         "Environment only:\n"
         "  VELMORIN_S3_ACCESS_KEY, VELMORIN_S3_SECRET_KEY\n"
         "      the object store's access key and secret key (with --store s3)\n\n"
         "Sizes take K, M, G, T (powers of 1024, also KiB/KB...); times take s, m, h, d.\n"
         "One line per request goes to standard error. SIGINT or SIGTERM stops the\n"
         "server after running requests finish (at most --shutdown-grace).\n";
  return out.str();
}

}  // namespace velmorin::server
