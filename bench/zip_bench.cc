// Folder packing against Info-ZIP's zip, at the same deflate level, on
// three generated trees of about 300 MiB each: text, incompressible data
// (photos, videos and archives look like this to deflate) and a mixed tree.
//
// Each run is a fresh process (this binary re-executed with --pack, or
// /usr/bin/zip -r), so that its peak resident memory (ru_maxrss from
// wait4) is its own. Wall time runs from fork to reaping; the sources sit
// in the page cache (read once before the runs), the archives go to the
// same disk. Counters: source MB/s, archive size, compression ratio and
// peak memory. A summary compares the tools per tree.
//
// Also: deflate throughput and ratio of the text tree at levels 1 and 6,
// in process, through the archive writer into a discarding sink; that is
// what the choice of the archive level rests on.
//
// Flags: --zip_bench_dir=DIR keeps the generated trees in DIR (reused when
// present) instead of a temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/zip_folder.h"
#include "archive/zip_writer.h"

namespace velmorin {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// Each tree generator writes files until this total, 314,572,800 bytes, is reached; the last file
// is cut so that the sum lands on it exactly.
constexpr uint64_t kTreeBytes = 300 * kMiB;
const char* const kInfoZip = "/usr/bin/zip";

// xoshiro256**: fast, reproducible bytes.
class Rng {
 public:
  // Steps a 64-bit linear congruential sequence once per state word, so each seed always yields
  // the same stream and regenerated trees are identical byte for byte.
  explicit Rng(uint64_t seed) {
    for (auto& x : s_) x = seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Below needs n > 0. Between includes both ends: Between(256 * 1024, 4 * kMiB) yields 262144 to
  // 4194304.
  uint64_t Below(uint64_t n) { return Next() % n; }
  uint64_t Between(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Appends exactly n bytes after what `out` already holds, one Next() per 8 bytes; the last word is
// copied only in part, so n = 13 takes two calls and copies 8 then 5 bytes.
void RandomFill(Rng& rng, std::string& out, size_t n) {
  size_t start = out.size();
  out.resize(start + n);
  for (size_t i = start; i < out.size(); i += 8) {
    uint64_t v = rng.Next();
    std::memcpy(&out[i], &v, std::min<size_t>(8, out.size() - i));
  }
}

// Prose-like text: words of a made-up vocabulary drawn with Zipf weights.
class TextMaker {
 public:
  // The vocabulary has 20000 words of 2 to 10 lowercase letters, because Below(9) gives 0 to 8.
  explicit TextMaker(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      const size_t len = 2 + rng_.Below(9);
      for (size_t k = 0; k < len; ++k) w += static_cast<char>('a' + rng_.Below(26));
      words_.push_back(w);
    }
    // 64 Ki slots, word i taking a share proportional to 1/(i+1).
    double norm = 0;
    for (size_t i = 0; i < words_.size(); ++i) norm += 1.0 / static_cast<double>(i + 1);
    for (size_t i = 0; i < words_.size() && table_.size() < 65536; ++i) {
      // norm is the sum of 1/(i+1) over the whole vocabulary, so word 0 gets about 65536 / 10.48 +
      // 1, roughly 6250 slots. Each share is rounded up by one, so the shares add up to more than
      // 65536. min() cuts the last share so the table ends at exactly 65536 entries, and the loop
      // can stop before the last words.
      size_t share = static_cast<size_t>(65536.0 / static_cast<double>(i + 1) / norm) + 1;
      table_.insert(table_.end(), std::min(share, 65536 - table_.size()), static_cast<uint32_t>(i));
    }
  }
  // The line counter starts at 0 on every call. A sentence ends once a line passes 72 characters.
  // The loop may overshoot by a word and its separator, and the final resize trims that, so
  // exactly n bytes are appended and the last word may be cut.
  void Fill(std::string& out, size_t n) {
    const size_t end = out.size() + n;
    size_t line = 0;
    while (out.size() < end) {
      // A slot is drawn uniformly, so word i comes up in proportion to its slot count.
      const std::string& w = words_[table_[rng_.Below(table_.size())]];
      out += w;
      line += w.size() + 1;
      if (line > 72) {
        out += ".\n";
        line = 0;
      } else {
        out += ' ';
      }
    }
    out.resize(end);
  }

 private:
  Rng rng_;
  std::vector<std::string> words_;
  std::vector<uint32_t> table_;
};

// Table-like binary data (a database or log of fixed records).
void RecordFill(Rng& rng, std::string& out, size_t n) {
  // Ids count up from a random start, and stamps never decrease, growing by 0 to 4 per record.
  // Values are quarter steps from 0 to 249.75, kinds run 0 to 5, and flags are 0 or 0x8000.
  const size_t end = out.size() + n;
  uint32_t id = static_cast<uint32_t>(rng.Next());
  uint32_t stamp = 1700000000;
  while (out.size() < end) {
    struct {
      uint32_t id, stamp;
      float value;
      uint16_t kind, flags;
    } r{id++, stamp += static_cast<uint32_t>(rng.Below(5)),
        static_cast<float>(rng.Below(1000)) / 4.0f, static_cast<uint16_t>(rng.Below(6)),
        static_cast<uint16_t>(rng.Below(2) ? 0 : 0x8000)};
    // Records are copied raw, in host byte order and layout, and appended whole; the trailing
    // resize may leave the last one partial.
    out.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  out.resize(end);
}

// Any failure exits with status 2: open, a short write, or close. Close is checked because
// buffered data may only fail when it is flushed.
void WriteOrDie(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

// Calls mkdir on every prefix ending at a '/' and on the whole path, so "a/b/c" makes "a", "a/b"
// and "a/b/c". Errors are ignored, so folders that already exist pass, and the empty prefix before
// a leading '/' is skipped.
void MkdirP(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty()) mkdir(cur.c_str(), 0755);
    }
    if (i < path.size()) cur += path[i];
  }
}

// Gives one to three levels: d0 to d5, then half the time e0 to e3, and one time in three f0 to
// f2. The number of draws varies, so reordering these calls changes all later data.
std::string Subfolder(Rng& rng, const std::string& root) {
  std::string dir = root + "/d" + std::to_string(rng.Below(6));
  if (rng.Below(2)) dir += "/e" + std::to_string(rng.Below(4));
  if (rng.Below(3) == 0) dir += "/f" + std::to_string(rng.Below(3));
  MkdirP(dir);
  return dir;
}

void MakeTextTree(const std::string& root) {
  Rng rng(1);
  TextMaker text(2);
  uint64_t total = 0;
  for (int i = 0; total < kTreeBytes; ++i) {
    std::string data;
    // Files are 256 KiB to 4 MiB, with the last one clipped to what remains of the budget.
    text.Fill(data, std::min<uint64_t>(rng.Between(256 * 1024, 4 * kMiB), kTreeBytes - total));
    WriteOrDie(Subfolder(rng, root) + "/doc" + std::to_string(i) + ".txt", data);
    total += data.size();
  }
}

void MakeIncompressibleTree(const std::string& root) {
  Rng rng(3);
  uint64_t total = 0;
  for (int i = 0; total < kTreeBytes; ++i) {
    std::string data;
    // Files are 1 to 24 MiB of random bytes, the last clipped to the remaining budget.
    RandomFill(rng, data, std::min<uint64_t>(rng.Between(kMiB, 24 * kMiB), kTreeBytes - total));
    WriteOrDie(Subfolder(rng, root) + "/img" + std::to_string(i) + ".jpg", data);
    total += data.size();
  }
}

// Bytes: 40 % media (random), 25 % text, 20 % records, 5 % documents with
// embedded images (alternating random and text pieces), 10 % small files.
void MakeMixedTree(const std::string& root) {
  Rng rng(4);
  TextMaker text(5);
  const struct {
    const char* ext;
    uint64_t share;
    uint64_t lo, hi;
  } kinds[] = {{"mp4", 40, kMiB, 16 * kMiB},
               {"txt", 25, 64 * 1024, 4 * kMiB},
               {"db", 20, kMiB, 8 * kMiB},
               {"pdf", 5, 256 * 1024, 2 * kMiB},
               {"cfg", 10, 512, 32 * 1024}};
  int n = 0;
  for (const auto& k : kinds) {
    // The shares add up to 100, so the five budgets sum to kTreeBytes exactly. n is shared across
    // kinds and counts every file, so no two files in the tree get the same name.
    const uint64_t budget = kTreeBytes * k.share / 100;
    for (uint64_t done = 0; done < budget; ++n) {
      const size_t size = std::min<uint64_t>(rng.Between(k.lo, k.hi), budget - done);
      std::string data;
      const std::string ext = k.ext;
      if (ext == "mp4") {
        RandomFill(rng, data, size);
      } else if (ext == "db") {
        RecordFill(rng, data, size);
      } else if (ext == "pdf") {
        // Pieces alternate, each clipped to what remains. For 100 KiB this gives 48 random, 16
        // text, 36 random, then a text Fill of 0 bytes, which appends nothing.
        while (data.size() < size) {
          RandomFill(rng, data, std::min<size_t>(48 * 1024, size - data.size()));
          text.Fill(data, std::min<size_t>(16 * 1024, size - data.size()));
        }
      } else {
        text.Fill(data, size);
      }
      WriteOrDie(Subfolder(rng, root) + "/f" + std::to_string(n) + "." + k.ext, data);
      done += size;
    }
  }
}

// Sums the sizes of regular files recursively. lstat means symbolic links are neither followed nor
// counted, an unreadable folder adds 0, and entries whose lstat fails are skipped. The result is
// the source size behind MB/s and the ratio.
uint64_t TreeBytes(const std::string& dir) {
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += TreeBytes(path);
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  return total;
}

struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the child
  uint64_t archive_bytes = 0;
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
  double maxrss_mib = 0;
};

// Runs argv in a child (in `cwd`), answers wall time and peak memory.
RunResult RunChild(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::string& archive) {
  // Removes any archive left from an earlier run, so it is neither measured nor, for zip -r, added
  // to.
  unlink(archive.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before fork and stops after wait4, so the time includes process creation,
  // exec and exit.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 126 (chdir failed) and 127 (exec failed) reach the parent as a failed run. _exit
    // skips the stdio buffers and exit handlers the child inherited.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 on this pid reports the resources of this child alone, so ru_maxrss is its own peak.
  wait4(pid, &status, 0, &usage);
  RunResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Any nonzero exit or any signal ends the whole benchmark with status 2; the raw wait status is
  // printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(2);
  }
  struct stat st {};
  // archive_bytes stays 0 when the archive cannot be stat'ed.
  if (stat(archive.c_str(), &st) == 0) r.archive_bytes = static_cast<uint64_t>(st.st_size);
  r.maxrss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  r.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  // The archive is deleted right after measuring, so the next run starts with no archive.
  unlink(archive.c_str());
  return r;
}

// What a re-executed child does for --pack SRC ARCHIVE.
int PackChild(const std::string& src, const std::string& archive) {
  Result<UniqueFd> fd = createArchiveFile(archive);
  if (!fd.ok()) return 3;
  Status st = zipFolder(CancelContext::Root(), src, std::move(*fd), nullptr);
  if (!st.ok()) {
    std::fprintf(stderr, "zipFolder: %s\n", st.ToString().c_str());
    return 4;
  }
  return 0;
}

std::string g_root;  // holds the trees and the archives
std::string g_self;  // this binary
std::map<std::string, uint64_t> g_tree_bytes;
// Keys are the tree name, then "zipFolder" or "infozip". Every run appends one result, and
// PrintSummary reads them.
std::map<std::string, std::map<std::string, std::vector<RunResult>>> g_results;  // tree, tool

const char* const kTrees[] = {"text", "incompressible", "mixed"};

// zipFolder runs as this binary with --pack in g_root. zip runs inside the tree with "." so that
// its entries are relative to the tree's root. Both write the same archive path.
void BM_Pack(benchmark::State& state, const std::string& tree, const std::string& tool) {
  const std::string src = g_root + "/" + tree;
  const std::string archive = g_root + "/out-" + tool + ".zip";
  const std::string level = "-" + std::to_string(kZipLevel);
  RunResult r;
  for (auto _ : state) {
    if (tool == "zipFolder") {
      r = RunChild({g_self, "--pack", src, archive}, g_root, archive);
    } else {
      r = RunChild({kInfoZip, "-q", "-r", level, archive, "."}, src, archive);
    }
    // With manual time, the reported time is the child's wall time, not this loop's.
    state.SetIterationTime(r.seconds);
    g_results[tree][tool].push_back(r);
  }
  // The counters come from the last run only, and use decimal megabytes. A 314,572,800-byte tree
  // packed into 100,000,000 bytes gives a ratio of about 0.318.
  const double mb = static_cast<double>(g_tree_bytes[tree]) / 1e6;
  state.counters["MB/s"] = mb / r.seconds;
  state.counters["cpu_MB/s"] = mb / r.cpu_seconds;
  state.counters["archive_MB"] = static_cast<double>(r.archive_bytes) / 1e6;
  state.counters["ratio"] = static_cast<double>(r.archive_bytes) / (mb * 1e6);
  state.counters["maxrss_MiB"] = r.maxrss_mib;
}

// Deflate alone at a given level over the text tree, in process.
class DiscardSink : public ByteSink {
 public:
  // Only counts bytes, so the compressed size is measured without any disk I/O.
  Status Write(std::span<const uint8_t> data) override {
    bytes_ += data.size();
    return Status::Ok();
  }
  uint64_t bytes_ = 0;
};

void BM_TextLevel(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  std::string text;
  // Uses the same seed as MakeTextTree, so the vocabulary and word stream match the text tree. The
  // text is made once, outside the timed loop.
  TextMaker maker(2);
  maker.Fill(text, 64 * kMiB);
  uint64_t out = 0;
  for (auto _ : state) {
    DiscardSink sink;
    auto zip = ZipWriter::Create(sink, {.level = level});
    if (!zip.ok()) state.SkipWithError("writer");
    (void)(*zip)->BeginEntry({.name = "t.txt", .mode = 0100644, .size_hint = text.size()});
    // Feeds kZipCopyBuffer-sized pieces; the last piece is shorter.
    for (size_t i = 0; i < text.size(); i += kZipCopyBuffer) {
      const size_t n = std::min<size_t>(kZipCopyBuffer, text.size() - i);
      (void)(*zip)->WriteData({reinterpret_cast<const uint8_t*>(text.data()) + i, n});
    }
    (void)(*zip)->EndEntry();
    (void)(*zip)->Finish();
    // The sink's count includes the archive headers, so the ratio is archive bytes over text
    // bytes.
    out = sink.bytes_;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(text.size());
}
BENCHMARK(BM_TextLevel)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// Taking v by value leaves the caller's vector unsorted. For an even count the upper middle value
// is used; for the three repetitions it is index 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Factors are zip's median time over ours, so above 1 means ours is faster: zip 30 s and ours 10 s
// give 3.00. The sizes come from the first run of each tool. Peak memory is the maximum over the
// runs, not a median.
void PrintSummary() {
  std::printf(
      "\nSummary, level %d, medians of the runs. Throughput in source MB/s by wall time and by\n"
      "the child's CPU time (user + system; the fairer figure when other work shares the\n"
      "cores). Target: the minimum speed factor over zip.\n",
      kZipLevel);
  std::printf("%-15s %9s %9s %8s %9s %9s %8s %8s %11s %11s %8s\n", "tree", "ours", "zip", "wall x",
              "ours cpu", "zip cpu", "cpu x", "target", "ours bytes", "zip bytes", "size +%");
  for (const char* tree : kTrees) {
    auto& ours = g_results[tree]["zipFolder"];
    auto& theirs = g_results[tree]["infozip"];
    // A tree is skipped when a benchmark filter left either tool without runs.
    if (ours.empty() || theirs.empty()) continue;
    std::vector<double> ts, tt, cs, ct;
    double peak_ours = 0, peak_theirs = 0;
    for (auto& r : ours) {
      ts.push_back(r.seconds);
      cs.push_back(r.cpu_seconds);
      peak_ours = std::max(peak_ours, r.maxrss_mib);
    }
    for (auto& r : theirs) {
      tt.push_back(r.seconds);
      ct.push_back(r.cpu_seconds);
      peak_theirs = std::max(peak_theirs, r.maxrss_mib);
    }
    const double mb = static_cast<double>(g_tree_bytes[tree]) / 1e6;
    // A positive value means our archive is larger: 105e6 against 100e6 bytes gives 5.00.
    const double size_pct = 100.0 * (static_cast<double>(ours[0].archive_bytes) /
                                         static_cast<double>(theirs[0].archive_bytes) -
                                     1.0);
    const double target = std::string(tree) == "incompressible" ? 10.0 : 1.0;
    std::printf("%-15s %9.1f %9.1f %8.2f %9.1f %9.1f %8.2f %8g %11llu %11llu %8.2f\n", tree,
                mb / Median(ts), mb / Median(tt), Median(tt) / Median(ts), mb / Median(cs),
                mb / Median(ct), Median(ct) / Median(cs), target,
                static_cast<unsigned long long>(ours[0].archive_bytes),
                static_cast<unsigned long long>(theirs[0].archive_bytes), size_pct);
    std::printf("%-15s peak memory: ours %.1f MiB, zip %.1f MiB (target: ours < 32 MiB)\n", "",
                peak_ours, peak_theirs);
  }
}

// Reads every file once so that the timed runs read from the page cache. A failure only prints a
// warning.
void WarmCache(const std::string& dir) {
  std::string cmd = "find '" + dir + "' -type f -exec cat {} + > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warming %s failed\n", dir.c_str());
}

}  // namespace
}  // namespace velmorin

int main(int argc, char** argv) {
  using namespace velmorin;
  // --pack is checked before benchmark::Initialize, so a packing child neither parses benchmark
  // flags nor touches the trees.
  if (argc == 4 && std::string(argv[1]) == "--pack") return PackChild(argv[2], argv[3]);

  std::string keep_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Only the first --zip_bench_dir is taken. It is shifted out of argv, so benchmark::Initialize
    // never sees it. The 16 is the prefix's length.
    if (a.rfind("--zip_bench_dir=", 0) == 0) {
      keep_dir = a.substr(16);
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);

  char self[4096];
  // readlink does not write a terminator, so the path is taken by length. execv needs this path
  // because it does no PATH search.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  g_self.assign(self, static_cast<size_t>(n));
  if (keep_dir.empty()) {
    char tmpl[] = "/tmp/zip-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    g_root = tmpl;
  } else {
    MkdirP(keep_dir);
    g_root = keep_dir;
  }

  void (*makers[])(const std::string&) = {MakeTextTree, MakeIncompressibleTree, MakeMixedTree};
  for (int i = 0; i < 3; ++i) {
    const std::string dir = g_root + "/" + kTrees[i];
    struct stat st {};
    // An existing tree folder is reused as it is. TreeBytes then measures what is actually on
    // disk.
    if (stat(dir.c_str(), &st) != 0) {
      std::fprintf(stderr, "generating %s ...\n", dir.c_str());
      makers[i](dir);
    }
    g_tree_bytes[kTrees[i]] = TreeBytes(dir);
    // All trees are generated, measured and warmed before RunSpecifiedBenchmarks starts any run.
    WarmCache(dir);
    for (const char* tool : {"zipFolder", "infozip"}) {
      // Each tree and tool runs three times, once per repetition, and every run feeds g_results
      // for the summary.
      benchmark::RegisterBenchmark((std::string("BM_Pack/") + kTrees[i] + "/" + tool).c_str(),
                                   [tree = std::string(kTrees[i]), t = std::string(tool)](
                                       benchmark::State& s) { BM_Pack(s, tree, t); })
          ->Iterations(1)
          ->Repetitions(3)
          ->ReportAggregatesOnly(false)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  // Only a temporary root is removed, and a failed removal returns 1; a folder given with
  // --zip_bench_dir is kept.
  if (keep_dir.empty()) {
    std::string cmd = "rm -rf '" + g_root + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
