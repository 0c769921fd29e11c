// The upload and download pipelines end to end on loopback against the
// transfer server of this build, beside curl moving the same container bytes.
//
// One run, rounds alternating which side goes first; medians are reported:
//   whole send     UploadFile of a --size-mib file: key derivation, encryption
//                  into the temporary container, upload
//   upload leg     the upload phase of that call alone (from its first
//                  upload-progress event to the answer)
//   download       DownloadFile: download and decryption into the target
//   curl upload    the same container bytes as a chunked multipart form
//   curl download  curl -o into a file
//   limits         one key derivation, a bare AES-256-GCM file-to-file loop
//                  over 64 KiB chunks into a new file
//   diagnostic     our HTTP layer posting curl's (already written) container
// Times are from the call to its return: the storage of a removed temporary
// file is freed on a background thread (temp_files.h) and not counted.
// Each of our legs runs in a child process of its own (this binary with
// --leg), whose peak resident memory is reported. Last, cancel latency: an
// upload cancelled while it encrypts and while it sends, a download
// cancelled while it copies; the time from CancelTransfer to the return.
//
// Build: cmake --preset bench && cmake --build build/bench --target transfer_bench velmorin-server
// Usage: transfer_bench [--size-mib N] [--rounds R] [--work DIR] [--server BINARY]
// (the server defaults to ../server/velmorin-server beside this binary's folder)
// Needs curl. The work folder (default: a new folder in $TMPDIR or /tmp)
// must hold about five times the size.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_stream.h"
#include "crypto/container_writer.h"
#include "crypto/pickup_key.h"
#include "engine/app.h"
#include "engine/form_data_body.h"
#include "engine/shell_port.h"
#include "net/http_client.h"
#include "net/server_url.h"
#include "net/transfer_api_client.h"

extern char** environ;

namespace velmorin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(2);
}

// A shell that only notes when progress events arrive and how far they got.
class TimingShell : public Shell {
 public:
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_.count(name)) first_[name] = Clock::now();
    if (!args.empty() && args[0].contains("current")) current_[name] = args[0]["current"];
    changed_.notify_all();
  }
  std::string OpenFileDialog(const std::string&) override { return ""; }
  std::string OpenFolderDialog(const std::string&) override { return ""; }
  std::string SaveFileDialog(const std::string&, const std::string&) override { return ""; }
  void OpenExternal(const std::string&) override {}
  void SetFileDropCallback(FileDropCallback) override {}
  void KeepAwake(bool) override {}
  void Quit() override {}

  std::optional<Clock::time_point> First(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = first_.find(name);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }
  // Waits until event `name` reported more than `bytes`.
  void WaitPast(const std::string& name, int64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return current_.count(name) && current_[name] > bytes; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> first_;
  std::map<std::string, int64_t> current_;
};

// An App that talks to `base` only.
void Configure(App& app, Shell& shell, const std::string& base) {
  app.startup(&shell);
  NetworkSettings settings;
  settings.server.config_dir.clear();
  app.setNetworkSettings(settings);
  app.setServerURL(base);
}

// ---- Child legs --------------------------------------------------------------

int RunLeg(int argc, char** argv) {
  // --leg upload BASE FILE CODE OUT | --leg download BASE CODE TARGET OUT
  if (argc != 7) Die("bad --leg arguments");
  ::unsetenv(kServerEnvVar);
  std::string kind = argv[2], base = argv[3];
  TimingShell shell;
  App app;
  Configure(app, shell, base);
  std::ofstream out(argv[6]);
  Clock::time_point start = Clock::now();
  if (kind == "upload") {
    std::string result = app.UploadFile(argv[4], argv[5]);
    double total = MsSince(start);
    std::optional<Clock::time_point> upload = shell.First("upload-progress");
    double leg =
        upload ? std::chrono::duration<double, std::milli>(Clock::now() - *upload).count() : 0;
    out << total << "\n" << leg << "\n" << result << "\n";
  } else if (kind == "download") {
    std::string result = app.DownloadFile(argv[4], argv[5]);
    out << MsSince(start) << "\n0\n" << result << "\n";
  } else {
    // Our HTTP layer alone: the form-data POST of a container that is already
    // on disk, without the pipeline around it.
    Result<FileSource> file = FileSource::Open(argv[4]);
    Result<std::string> boundary = NewFormBoundary();
    if (!file.ok() || !boundary.ok()) Die("post leg");
    FormDataBody body(*boundary, argv[5], *file);
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/upload";
    request.headers = {{"Content-Type", body.ContentType()}};
    request.body = &body;
    Result<std::unique_ptr<HttpResponse>> response =
        HttpClient(TransferClientOptions(ServerSettings{})).Send(request);
    int status = response.ok() ? (*response)->status() : 0;
    out << MsSince(start) << "\n0\n" << (status == 200 ? "Erfolg!" : "status ") << status << "\n";
  }
  return 0;
}

// ---- Processes -----------------------------------------------------------------

struct Finished {
  int status = -1;
  long max_rss_kib = 0;
  double ms = 0;
};

pid_t Spawn(const std::vector<std::string>& args, const std::string& stdout_path,
            const std::string& stderr_path) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0]);
  return pid;
}

Finished Run(const std::vector<std::string>& args, const std::string& stdout_path,
             const std::string& stderr_path) {
  Clock::time_point start = Clock::now();
  pid_t pid = Spawn(args, stdout_path, stderr_path);
  Finished f;
  rusage usage{};
  if (::wait4(pid, &f.status, 0, &usage) != pid) Die("wait4");
  f.ms = MsSince(start);
  f.max_rss_kib = usage.ru_maxrss;
  return f;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& dir) {
    log_ = dir + "/server.log";
    fs::remove(log_);  // the start line below must be this server's
    pid_ = Spawn({binary, "--listen", "127.0.0.1", "--port", "0", "--data", dir + "/data",
                  "--max-size", "64GiB", "--quota", "0", "--upload-limit", "0", "--download-limit",
                  "0", "--miss-limit", "0", "--shutdown-grace", "1s"},
                 "/dev/null", log_);
    std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 1500; ++i) {
      std::smatch m;
      std::string text = ReadText(log_);
      if (std::regex_search(text, m, listening)) {
        base_ = "http://127.0.0.1:" + m[1].str();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("server did not start:\n" + ReadText(log_));
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_;
  std::string log_;
  std::string base_;
};

// ---- Limits ------------------------------------------------------------------------

void WriteRandomFile(const std::string& path, int64_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) Die("create " + path);
  FileSink sink(std::move(fd));
  std::vector<uint8_t> block(1 << 20);
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    RAND_bytes(block.data(), static_cast<int>(n));
    if (!sink.Write(std::span<const uint8_t>(block.data(), n)).ok()) Die("write " + path);
    left -= static_cast<int64_t>(n);
  }
}

// Seals `in` into `out` in 64 KiB chunks with AES-256-GCM, one nonce per
// chunk, tag after each chunk: the work of encryption without the container.
double BareGcmFileLoop(const std::string& in, const std::string& out) {
  fs::remove(out);  // like the pipeline's temporary container, a new file
  Clock::time_point start = Clock::now();
  UniqueFd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!src.valid() || !dst.valid()) Die("bare loop files");
  uint8_t key[32], nonce[12] = {};
  RAND_bytes(key, sizeof key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::vector<uint8_t> plain(65536), sealed(65536 + 16);
  uint32_t index = 0;
  while (true) {
    ssize_t n = ::read(src.get(), plain.data(), plain.size());
    if (n < 0) Die("read");
    if (n == 0) break;
    std::memcpy(nonce + 8, &index, 4);
    ++index;
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n);
    if (::write(dst.get(), sealed.data(), static_cast<size_t>(n) + 16) != n + 16) Die("write");
  }
  (void)dst.reset();
  return MsSince(start);
}

double KeyDerivationMs() {
  uint8_t salt[16];
  RAND_bytes(salt, sizeof salt);
  Clock::time_point start = Clock::now();
  ContentKey key = deriveKey("bench-code-123", salt);
  (void)key;
  return MsSince(start);
}

// ---- Cancel latency ----------------------------------------------------------------

// Starts `op` on a thread, waits for `event` to pass `bytes`, cancels, and
// answers the milliseconds from the cancel to the return, and the result.
std::pair<double, std::string> CancelLatency(App& app, TimingShell& shell,
                                             std::function<std::string()> op,
                                             const std::string& event, int64_t bytes) {
  std::string result;
  std::atomic<bool> done{false};
  Clock::time_point returned;
  std::thread worker([&] {
    result = op();
    returned = Clock::now();
    done = true;
  });
  shell.WaitPast(event, bytes);
  Clock::time_point cancelled = Clock::now();
  app.CancelTransfer();
  worker.join();
  return {std::chrono::duration<double, std::milli>(returned - cancelled).count(), result};
}

std::string LoadAverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return buf;
}

int RunBench(int argc, char** argv) {
  int64_t size_mib = 1024;
  int rounds = 5;
  std::string work, server_binary;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--size-mib") {
      size_mib = std::stoll(next());
    } else if (a == "--rounds") {
      rounds = std::stoi(next());
    } else if (a == "--work") {
      work = next();
    } else if (a == "--server") {
      server_binary = next();
    } else {
      Die("unknown argument " + a);
    }
  }
  if (server_binary.empty()) {
    server_binary =
        (fs::path(self).parent_path().parent_path() / "server/velmorin-server").string();
  }
  if (work.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/velmorin-transfer-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
    work = pattern;
  }
  fs::create_directories(work + "/tmp");
  ::setenv("TMPDIR", (work + "/tmp").c_str(), 1);  // our legs' temporary container
  ::unsetenv(kServerEnvVar);
  const int64_t size = size_mib << 20;
  const std::string log = work + "/bench.log";
  const std::string plain = work + "/plain.bin";
  const std::string container = work + "/curl_container.bin";
  const std::string target = work + "/ours_target.bin";
  const std::string curl_target = work + "/curl_target.bin";
  const std::string bare_out = work + "/bare_gcm.bin";

  std::printf("transfer_bench: %lld MiB, %d rounds, work folder %s\n",
              static_cast<long long>(size_mib), rounds, work.c_str());
  std::printf("machine: %u cores, load average at start %s\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  std::fflush(stdout);
  ServerProcess server(server_binary, work);
  WriteRandomFile(plain, size);
  {
    Result<FileSource> in = FileSource::Open(plain);
    UniqueFd out(::open(container.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!in.ok() || !out.valid()) Die("container files");
    FileSink sink(std::move(out));
    if (!EncryptStream(*in, sink, "curl-bench-code", "plain.bin", size, false).ok()) {
      Die("EncryptStream");
    }
  }
  const int64_t container_size = static_cast<int64_t>(fs::file_size(container));

  std::vector<double> send, upload_leg, download, curl_up, curl_down, kdf, bare, post;
  long rss_upload = 0, rss_download = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string code = "bench-round-" + std::to_string(r);
    const std::string curl_token = DeriveLookupToken("curl-round-" + std::to_string(r));
    auto ours = [&] {
      Finished up = Run({self, "--leg", "upload", server.base(), plain, code, work + "/leg.out"},
                        "/dev/null", log);
      std::istringstream u(ReadText(work + "/leg.out"));
      double total, leg;
      std::string text;
      u >> total >> leg;
      std::getline(u >> std::ws, text);
      if (up.status != 0 || !text.starts_with("Erfolg!")) Die("upload leg: " + text);
      send.push_back(total);
      upload_leg.push_back(leg);
      rss_upload = std::max(rss_upload, up.max_rss_kib);

      // A new file, for curl -o too: an existing file is flushed to the
      // disk before it is replaced (plaintext_target.h), which curl never
      // does, and curl pays for emptying its old file instead.
      fs::remove(target);
      Finished down =
          Run({self, "--leg", "download", server.base(), code, target, work + "/leg.out"},
              "/dev/null", log);
      std::istringstream d(ReadText(work + "/leg.out"));
      double down_ms, unused;
      d >> down_ms >> unused;
      std::getline(d >> std::ws, text);
      if (down.status != 0 || !text.starts_with("Erfolg!")) Die("download leg: " + text);
      if (static_cast<int64_t>(fs::file_size(target)) != size) Die("download size");
      download.push_back(down_ms);
      rss_download = std::max(rss_download, down.max_rss_kib);
    };
    auto theirs = [&] {
      Finished up =
          Run({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Transfer-Encoding: chunked", "-F",
               "token=" + curl_token, "-F",
               "myFile=@" + container + ";filename=encrypted.bin;type=application/octet-stream",
               server.base() + "/upload"},
              "/dev/null", log);
      if (up.status != 0) Die("curl upload failed; see " + log);
      curl_up.push_back(up.ms);
      fs::remove(curl_target);
      Finished down = Run({"curl", "-sS", "--fail", "-o", curl_target,
                           server.base() + "/download?token=" + curl_token},
                          "/dev/null", log);
      if (down.status != 0 || static_cast<int64_t>(fs::file_size(curl_target)) != container_size) {
        Die("curl download failed; see " + log);
      }
      curl_down.push_back(down.ms);

      // Diagnostic: our HTTP layer posting the very file curl posted.
      const std::string post_token = DeriveLookupToken("post-round-" + std::to_string(r));
      Finished p =
          Run({self, "--leg", "post", server.base(), container, post_token, work + "/leg.out"},
              "/dev/null", log);
      std::istringstream in(ReadText(work + "/leg.out"));
      double post_ms = 0;
      in >> post_ms;
      if (p.status != 0) Die("post leg");
      post.push_back(post_ms);
      Finished drain = Run({"curl", "-sS", "--fail", "-o", "/dev/null",
                            server.base() + "/download?token=" + post_token},
                           "/dev/null", log);
      if (drain.status != 0) Die("post leg: nothing stored");
    };
    auto limits = [&] {
      kdf.push_back(KeyDerivationMs());
      bare.push_back(BareGcmFileLoop(plain, bare_out));
    };
    if (r % 2 == 0) {
      ours();
      theirs();
      limits();
    } else {
      limits();
      theirs();
      ours();
    }
    std::printf(
        "round %d: send %.0f ms (upload leg %.0f), download %.0f ms | curl up %.0f ms, "
        "down %.0f ms | kdf %.1f ms, bare gcm %.0f ms | our POST of curl's file %.0f ms\n",
        r, send.back(), upload_leg.back(), download.back(), curl_up.back(), curl_down.back(),
        kdf.back(), bare.back(), post.back());
    std::fflush(stdout);
  }

  // Cancel latency, in this process.
  TimingShell shell;
  App app;
  Configure(app, shell, server.base());
  auto [enc_ms, enc_text] = CancelLatency(
      app, shell, [&] { return app.UploadFile(plain, "cancel-encrypt"); }, "encrypt-progress",
      size / 4);
  TimingShell shell2;
  App app2;
  Configure(app2, shell2, server.base());
  auto [up_ms, up_text] = CancelLatency(
      app2, shell2, [&] { return app2.UploadFile(plain, "cancel-upload"); }, "upload-progress",
      size / 4);
  TimingShell shell3;
  App app3;
  Configure(app3, shell3, server.base());
  if (!app3.UploadFile(plain, "cancel-download").starts_with("Erfolg!")) Die("upload for cancel");
  auto [down_ms, down_text] = CancelLatency(
      app3, shell3, [&] { return app3.DownloadFile("cancel-download", target); },
      "download-progress", size / 4);

  double m_send = Median(send), m_leg = Median(upload_leg), m_down = Median(download);
  double m_cup = Median(curl_up), m_cdown = Median(curl_down), m_kdf = Median(kdf),
         m_bare = Median(bare);
  double mib = static_cast<double>(size_mib);
  auto rate = [&](double ms) { return mib / (ms / 1000.0); };
  double limit_sum = m_kdf + m_bare + m_cup;
  std::printf("\nmedians of %d rounds, %lld MiB file (%lld bytes container)\n", rounds,
              static_cast<long long>(size_mib), static_cast<long long>(container_size));
  std::printf(
      "  upload leg      %8.0f ms  %7.1f MiB/s | curl upload   %8.0f ms  %7.1f MiB/s | "
      "ours/curl %.2f (target >= 0.90)\n",
      m_leg, rate(m_leg), m_cup, rate(m_cup), m_cup / m_leg);
  std::printf(
      "  download        %8.0f ms  %7.1f MiB/s | curl -o       %8.0f ms  %7.1f MiB/s | "
      "ours/curl %.2f (target >= 0.90)\n",
      m_down, rate(m_down), m_cdown, rate(m_cdown), m_cdown / m_down);
  std::printf(
      "  whole send      %8.0f ms | limits: kdf %.1f + bare gcm %.0f + curl upload %.0f = "
      "%.0f ms | send/limits %.2f (target <= 1.30)\n",
      m_send, m_kdf, m_bare, m_cup, limit_sum, m_send / limit_sum);
  std::printf(
      "  diagnostic      our POST of curl's already-written container %.0f ms (%.1f MiB/s)\n",
      Median(post), rate(Median(post)));
  std::printf("  peak RSS        upload child %.1f MB, download child %.1f MB (target < 64 MB)\n",
              rss_upload / 1024.0, rss_download / 1024.0);
  std::printf(
      "  cancel          while encrypting %.1f ms (%s), while sending %.1f ms (%s), "
      "while downloading %.1f ms (%s) (target <= 100 ms)\n",
      enc_ms, enc_text.c_str(), up_ms, up_text.c_str(), down_ms, down_text.c_str());
  std::printf("  load average at end %s\n", LoadAverage().c_str());

  for (const std::string& f : {plain, container, target, curl_target, bare_out}) fs::remove(f);
  return 0;
}

}  // namespace
}  // namespace velmorin

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--leg") return velmorin::RunLeg(argc, argv);
  return velmorin::RunBench(argc, argv);
}
