/*
 * Tests createArchiveFile, zipFolder and folderSize by packing scratch folders and reading the
 * archives back with independent readers: Python's zipfile through Inspect and unzip -t. The
 * fixture owns a source and an output folder. Pack recreates the archive file each time and can
 * route read-byte counts into a ProgressTracker and share a cancel context. The cases cover header
 * fields and walk order, links and special files, entries that cannot be read (checked in a child
 * process without privileges), cancellation, leaving out the archive itself and entries the caller
 * names, and a failing sink.
 */
#include "archive/zip_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "archive_test_util.h"
#include "progress/progress_tracker.h"
#include "tests/support/failing_sink.h"

namespace velmorin {
namespace {

using testing_util::Inspect;
using testing_util::Names;
using testing_util::RandomBytes;
using testing_util::ScratchDir;
using testing_util::TextBytes;
using testing_util::UnzipTestsClean;
using testing_util::WriteFile;
using Json = nlohmann::json;

// 2021-03-04 05:06:08 UTC
constexpr int64_t kMtime = 1614834368;

// The times are set on a link itself, not its target (AT_SYMLINK_NOFOLLOW), and access and
// modification times get the same value.
void SetMtime(const std::string& path, int64_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds the hex that Inspect reports for the 0x5455 extended-timestamp field: a flags byte 01
// (modification time present), then the time as 32 bits, little-endian. For kMtime, 1614834368 =
// 0x60406AC0, the result is "01c06a4060".
std::string TimestampHex(int64_t t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "01%02x%02x%02x%02x", static_cast<unsigned>(t & 0xFF),
                static_cast<unsigned>((t >> 8) & 0xFF), static_cast<unsigned>((t >> 16) & 0xFF),
                static_cast<unsigned>((t >> 24) & 0xFF));
  return buf;
}

class ZipFolderTest : public ::testing::Test {
 protected:
  std::string Src(const std::string& rel) const { return src_ / rel; }

  // Packs `folder` into archive_ through a new 0600 file.
  Status Pack(const std::string& folder, ProgressTracker* tracker = nullptr,
              CancelContextPtr ctx = CancelContext::Root()) {
    // createArchiveFile refuses a path that exists, so the previous archive is removed first.
    unlink(archive_.c_str());
    Result<UniqueFd> fd = createArchiveFile(archive_);
    if (!fd.ok()) return fd.status();
    BytesRead bytes_read;
    // Left empty without a tracker, so zipFolder gets no progress callback.
    if (tracker) bytes_read = [tracker](int64_t bytes) { tracker->Update(bytes); };
    return zipFolder(ctx, folder, std::move(*fd), bytes_read);
  }

  ScratchDir src_;
  ScratchDir out_;
  const std::string archive_ = out_ / "transfer.zip";
};

TEST_F(ZipFolderTest, EmptyFolderGivesAnArchiveWithoutEntries) {
  ProgressTracker tracker({}, "zip-progress", "zip", folderSize(src_.path()), SpeedDisplay::kHidden,
                          nullptr);
  // folderSize counts an empty folder as 1, so the total is 1 while no byte is ever reported.
  EXPECT_EQ(tracker.total(), 1);
  ASSERT_TRUE(Pack(src_.path(), &tracker).ok());
  EXPECT_EQ(tracker.current(), 0);
  Json z = Inspect(archive_);
  EXPECT_TRUE(z["entries"].empty());
  EXPECT_TRUE(z["bad"].is_null());
}

TEST_F(ZipFolderTest, EntriesInWalkOrderWithTheirHeaders) {
  WriteFile(Src("a.txt"), "lower case");
  WriteFile(Src("B.txt"), "upper case sorts first");
  WriteFile(Src("empty"), "");
  WriteFile(Src("readonly.txt"), TextBytes(200000));
  ASSERT_EQ(chmod(Src("readonly.txt").c_str(), 0444), 0);
  WriteFile(Src("gr\xc3\xbc\xc3\x9f"
                "e.txt"),
            "utf-8 name");
  WriteFile(Src("x~"), "tilde");
  ASSERT_EQ(mkdir(Src("sub").c_str(), 0750), 0);
  // A second chmod gives the exact mode that mkdir's mode may have lost to the umask.
  ASSERT_EQ(chmod(Src("sub").c_str(), 0750), 0);
  WriteFile(Src("sub/a.txt"), "inside");
  for (const char* rel : {"a.txt", "B.txt", "empty", "readonly.txt",
                          "gr\xc3\xbc\xc3\x9f"
                          "e.txt",
                          "x~", "sub/a.txt", "sub"}) {
    // "sub" comes last because writing sub/a.txt changed the folder's time.
    SetMtime(Src(rel), kMtime);
  }

  ProgressTracker tracker({}, "zip-progress", "zip", folderSize(src_.path()), SpeedDisplay::kHidden,
                          nullptr);
  ASSERT_TRUE(Pack(src_.path(), &tracker).ok());
  EXPECT_EQ(tracker.current(), tracker.total());  // every byte counted once

  Json z = Inspect(archive_);
  EXPECT_TRUE(z["bad"].is_null());
  // Names are in byte order: "B.txt" (0x42) precedes "a.txt" (0x61), "sub/" precedes its content,
  // and "x~" (0x7E) is last.
  EXPECT_EQ(Names(z), (std::vector<std::string>{"B.txt", "a.txt", "empty",
                                                "gr\xc3\xbc\xc3\x9f"
                                                "e.txt",
                                                "readonly.txt", "sub/", "sub/a.txt", "x~"}));
  for (const Json& e : z["entries"]) {
    const std::string name = e["name"];
    SCOPED_TRACE(name);
    const bool folder = name.back() == '/';
    struct stat st {};
    ASSERT_EQ(lstat(Src(name).c_str(), &st), 0);
    EXPECT_EQ(e["local_sig"], 0x04034b50);
    EXPECT_EQ(e["create_system"], 3);
    EXPECT_EQ(e["create_version"], 20);
    EXPECT_EQ(e["extract_version"], 20);
    EXPECT_EQ(e["local_version"], 20);
    // Folders are stored (0) and files deflated (8). Only files carry flag 0x8, and only the
    // non-ASCII name and "x~" carry 0x800.
    EXPECT_EQ(e["method"], folder ? 0 : 8);
    EXPECT_EQ(e["local_method"], e["method"]);
    const bool utf8 = name ==
                          "gr\xc3\xbc\xc3\x9f"
                          "e.txt" ||
                      name == "x~";
    EXPECT_EQ(e["flags"], (folder ? 0 : 0x8) | (utf8 ? 0x800 : 0));
    EXPECT_EQ(e["local_flags"], e["flags"]);
    // The Unix mode fills the high 16 bits; MS-DOS bits are added: 0x10 for a folder and 0x01 for
    // the 0444 file.
    uint32_t attrs = static_cast<uint32_t>(st.st_mode) << 16;
    if (folder) attrs |= 0x10;
    if (name == "readonly.txt") attrs |= 0x01;
    EXPECT_EQ(e["external_attr"], attrs);
    // The DOS date and time hold kMtime as UTC; its even second 08 survives the two-second
    // precision.
    EXPECT_EQ(e["date_time"], Json::array({2021, 3, 4, 5, 6, 8}));
    EXPECT_EQ(e["central_extra"]["5455"], TimestampHex(kMtime));
    EXPECT_EQ(e["local_extra"]["5455"], TimestampHex(kMtime));
    if (folder) {
      EXPECT_EQ(e["size"], 0);
      EXPECT_EQ(e["compress_size"], 0);
    } else {
      std::ifstream in(Src(name), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(e["content"] == content);
    }
  }
  // Index 2 is "empty" and index 4 "readonly.txt" in the order above; the 200000 bytes of text
  // must shrink below a tenth.
  EXPECT_EQ(z["entries"][2]["compress_size"], 2);  // the empty file: one empty final block
  EXPECT_LT(z["entries"][4]["compress_size"].get<int>(), 200000 / 10);
  EXPECT_TRUE(UnzipTestsClean(archive_));
}

TEST_F(ZipFolderTest, EmptyFileIsDeflatedWithoutProgress) {
  WriteFile(Src("nothing"), "");
  int events = 0;
  ProgressTracker tracker([&](const std::string&, const nlohmann::ordered_json&) { ++events; },
                          "zip-progress", "zip", folderSize(src_.path()), SpeedDisplay::kHidden,
                          nullptr);
  ASSERT_TRUE(Pack(src_.path(), &tracker).ok());
  // A file without bytes reports no read, so the tracker emits no event, yet the entry is still
  // deflated (method 8).
  EXPECT_EQ(events, 0);
  Json z = Inspect(archive_);
  ASSERT_EQ(Names(z), std::vector<std::string>{"nothing"});
  EXPECT_EQ(z["entries"][0]["method"], 8);
  EXPECT_EQ(z["entries"][0]["content"], "");
}

TEST_F(ZipFolderTest, LinksAndSpecialFiles) {
  ScratchDir outside;
  WriteFile(outside / "far.txt", "outside the folder");
  ASSERT_EQ(chmod((outside / "far.txt").c_str(), 0600), 0);
  WriteFile(Src("data.txt"), "payload");
  ASSERT_EQ(chmod(Src("data.txt").c_str(), 0640), 0);
  ASSERT_EQ(mkdir(Src("sub").c_str(), 0755), 0);
  WriteFile(Src("sub/inner.txt"), "inner");
  ASSERT_EQ(symlink("data.txt", Src("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink((outside / "far.txt").c_str(), Src("link-to-far-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", Src("link-to-folder").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Src("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", Src("loop").c_str()), 0);
  ASSERT_EQ(mkfifo(Src("fifo").c_str(), 0644), 0);  // opening it for reading would block
  ASSERT_EQ(symlink("fifo", Src("link-to-fifo").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Src("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Sizes: data.txt 7, once more through link-to-file, far.txt 18 through its link, and inner.txt
  // 5. The folder link, the dangling and looping links, the FIFO, its link and the socket add
  // nothing.
  EXPECT_EQ(folderSize(src_.path()), 7 + 7 + 18 + 5);
  // If zipFolder opened the FIFO for reading it would block, and SIGALARM then ends the test run
  // instead of letting it hang.
  alarm(60);  // a FIFO opened for reading would block forever: end the test run instead
  ASSERT_TRUE(Pack(src_.path()).ok());
  alarm(0);
  close(sock);

  Json z = Inspect(archive_);
  // Only links to regular files are packed, under the link's name; every other link and special
  // file is left out.
  EXPECT_EQ(Names(z), (std::vector<std::string>{"data.txt", "link-to-far-file", "link-to-file",
                                                "sub/", "sub/inner.txt"}));
  for (const Json& e : z["entries"]) {
    if (e["name"] == "link-to-file") {
      EXPECT_EQ(e["content"], "payload");
      // 0100640 is the regular-file type bits with the target's 0640, not the link's own mode.
      EXPECT_EQ(e["external_attr"].get<uint32_t>() >> 16, 0100640u);  // the target's mode
    }
    if (e["name"] == "link-to-far-file") {
      EXPECT_EQ(e["content"], "outside the folder");
      EXPECT_EQ(e["external_attr"].get<uint32_t>() >> 16, 0100600u);
    }
  }
  EXPECT_TRUE(UnzipTestsClean(archive_));
}

TEST_F(ZipFolderTest, SourceFolderMayBeALinkToAFolder) {
  ASSERT_EQ(mkdir(Src("real").c_str(), 0755), 0);
  WriteFile(Src("real/f.txt"), "through the link");
  ASSERT_EQ(symlink(Src("real").c_str(), Src("alias").c_str()), 0);
  // 16 is the length of "through the link", reached through the linked source path.
  EXPECT_EQ(folderSize(Src("alias")), 16);
  ASSERT_TRUE(Pack(Src("alias")).ok());
  Json z = Inspect(archive_);
  ASSERT_EQ(Names(z), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(z["entries"][0]["content"], "through the link");
}

TEST_F(ZipFolderTest, ArchiveFileIsPrivateAndNeverReplacesAnything) {
  Result<UniqueFd> fd = createArchiveFile(out_ / "new.zip");
  ASSERT_TRUE(fd.ok());
  struct stat st {};
  ASSERT_EQ(stat((out_ / "new.zip").c_str(), &st), 0);
  // The new archive is private: mode 0600 exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(createArchiveFile(out_ / "new.zip").ok());  // exists
  ASSERT_EQ(symlink((out_ / "elsewhere").c_str(), (out_ / "planted.zip").c_str()), 0);
  // A planted symlink is refused rather than followed, and its target is never created.
  EXPECT_FALSE(createArchiveFile(out_ / "planted.zip").ok());
  EXPECT_NE(access((out_ / "elsewhere").c_str(), F_OK), 0);
}

// Runs `fn` in a child process that cannot bypass file permissions (as
// "nobody" when the tests run as root) and answers what `fn` answered.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = fork();
  // In the child, supplementary groups and the group are dropped before the user id, since after
  // setuid to 65534 the process could no longer change them.
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string answer;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      answer = "cannot drop privileges";
    } else {
      answer = fn();
    }
    (void)!write(pipe_fds[1], answer.data(), answer.size());
    // _exit skips the child's copy of exit handlers and buffered output inherited from the test
    // process.
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return answer;
}

TEST_F(ZipFolderTest, UnreadableEntriesAreSkippedByTheSizeWalkButEndTheArchiving) {
  const struct {
    const char* what;
    const char* locked;  // made inaccessible
    bool is_folder;
  } cases[] = {{"folder that cannot be listed", "m-locked", true},
               {"file that cannot be opened", "m-locked.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir src;
    // 0755 lets "nobody" enter the scratch folder while the locked entry stays closed to it.
    ASSERT_EQ(chmod(src.path().c_str(), 0755), 0);  // reachable for "nobody"
    WriteFile(src / "a.txt", "first");
    WriteFile(src / "z.txt", "last");
    if (c.is_folder) {
      ASSERT_EQ(mkdir((src / c.locked).c_str(), 0755), 0);
      WriteFile(src / c.locked + "/secret.txt", "hidden");
    } else {
      WriteFile(src / c.locked, "hidden");
    }
    ASSERT_EQ(chmod((src / c.locked).c_str(), 0), 0);
    const std::string archive = out_ / "locked.zip";
    unlink(archive.c_str());
    Result<UniqueFd> fd = createArchiveFile(archive);
    ASSERT_TRUE(fd.ok());
    // The archive is created here by the test's own user; the child writes into a duplicate of
    // this descriptor.
    const int raw_fd = fd->get();

    std::string answer = RunUnprivileged([&] {
      std::string size = std::to_string(folderSize(src.path()));
      Status st = zipFolder(CancelContext::Root(), src.path(), UniqueFd(dup(raw_fd)), nullptr);
      return size + "|" + (st.ok() ? std::string("ok") : st.message());
    });
    ASSERT_NE(answer, "cannot drop privileges");
    const size_t bar = answer.find('|');
    ASSERT_NE(bar, std::string::npos) << answer;
    // The size walk skips a folder it cannot list; a file it can examine
    // counts even when it cannot be opened.
    EXPECT_EQ(answer.substr(0, bar), c.is_folder ? "9" : "15");
    EXPECT_NE(answer.substr(bar + 1), "ok");
    EXPECT_NE(answer.find(c.locked), std::string::npos) << answer;
    // The partial archive holds what came before the failure.
    Json z = Inspect(archive);
    // "m-locked" sorts between a.txt and z.txt, so the failure there stops the walk before z.txt.
    EXPECT_EQ(Names(z), std::vector<std::string>{"a.txt"});
  }
}

// A clock that moves 100 ms per reading, so that every update is due.
MonotonicClock SteppingClock() {
  // The counter is shared, so every copy of the clock advances the same time by 100 ms on each
  // call.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  return [now] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*now += 100'000'000));
  };
}

TEST_F(ZipFolderTest, CancellingStopsWithinOneBlockAndLeavesThePartialArchive) {
  WriteFile(Src("a.txt"), "done before");
  WriteFile(Src("b.bin"), RandomBytes(1 << 20, 11));
  WriteFile(Src("c.txt"), "never reached");
  auto ctx = CancelContext::Root();
  ProgressTracker tracker(
      [&](const std::string&, const nlohmann::ordered_json& args) {
        // 11 is the length of "done before", so the first update past it falls inside b.bin.
        if (args[0]["current"].get<int64_t>() > 11) ctx->Cancel();  // inside b.bin
      },
      "zip-progress", "zip", folderSize(src_.path()), SpeedDisplay::kHidden, ctx, SteppingClock());
  Status st = Pack(src_.path(), &tracker, ctx);
  EXPECT_TRUE(st.SameAs(CancelContext::ContextCancelled())) << st.ToString();
  // One 64 KiB block of b.bin is counted after the cancel, and nothing after it.
  EXPECT_EQ(tracker.current(), 11 + 65536);  // one block of b.bin, then nothing more
  Json z = Inspect(archive_);
  EXPECT_EQ(Names(z), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(UnzipTestsClean(archive_));
}

TEST_F(ZipFolderTest, CancelledBeforeTheStartPacksNothing) {
  WriteFile(Src("a.txt"), "x");
  auto ctx = CancelContext::Root();
  ctx->Cancel();
  EXPECT_TRUE(Pack(src_.path(), nullptr, ctx).SameAs(CancelContext::ContextCancelled()));
  // Pack had already created the file, and it stays a valid archive with no entries.
  EXPECT_TRUE(Inspect(archive_)["entries"].empty());
}

// The archive written inside the folder being packed (the temporary folder
// inside the sent folder) would grow from its own content without end.
TEST_F(ZipFolderTest, TheArchiveBeingWrittenAndWhatTheCallerNamesAreLeftOut) {
  WriteFile(Src("a.txt"), "kept");
  ASSERT_EQ(mkdir(Src("tmp").c_str(), 0700), 0);
  WriteFile(Src("tmp/other.txt"), "kept too");
  ASSERT_EQ(mkdir(Src("tmp/cache").c_str(), 0700), 0);
  WriteFile(Src("tmp/cache/x.bin"), "left out with its folder");
  WriteFile(Src("tmp/left-out.bin"), "named by the caller");
  const std::string archive = Src("tmp/transfer.zip");
  ASSERT_EQ(symlink(archive.c_str(), Src("link-to-archive").c_str()), 0);
  Result<UniqueFd> fd = createArchiveFile(archive);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(link(archive.c_str(), Src("hard-link").c_str()), 0);

  // Without the exclusion the archive packs itself (through both links and
  // under its own name), and one reached after some content was written
  // grows from itself without end: a watchdog stops that.
  auto ctx = CancelContext::Root();
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // The watchdog cancels after at most 200 × 50 ms, about 10 seconds, and exits early once done
    // is set.
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  // The callback names paths relative to the source folder. Naming the folder "tmp/cache" leaves
  // out its content too, and the archive itself is left out under its own name, its symlink and
  // its hard link.
  Status st = zipFolder(ctx, src_.path(), std::move(*fd), nullptr, [](const WalkEntry& entry) {
    return entry.relative == "tmp/left-out.bin" || entry.relative == "tmp/cache";
  });
  done = true;
  watchdog.join();
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(Names(Inspect(archive)), (std::vector<std::string>{"a.txt", "tmp/", "tmp/other.txt"}));
  EXPECT_TRUE(UnzipTestsClean(archive));
}

TEST_F(ZipFolderTest, WriteFailureIsReturnedUnchanged) {
  WriteFile(Src("big.txt"), TextBytes(3 << 20));
  // The sink fails on its first write with "disk full", and zipFolder must return that exact
  // status, here with no cancel context.
  FailingSink sink({.writes = 0}, IoError("disk full"));
  Status st = zipFolder(nullptr, src_.path(), sink, nullptr);
  EXPECT_TRUE(st.SameAs(sink.error())) << st.ToString();
}

TEST_F(ZipFolderTest, SizeWalkOfAMissingFolderIsOne) {
  // A missing folder counts as 1, the same as an empty one, but packing it fails.
  EXPECT_EQ(folderSize(src_ / "missing"), 1);
  EXPECT_FALSE(Pack(src_ / "missing").ok());
}

}  // namespace
}  // namespace velmorin
