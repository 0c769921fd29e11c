/*
 * Tests the cleanup of leftovers in the temporary folder and the helpers it builds on.
 * isOrphanedTransferFile judges names, userTempDir picks the folder, and createEphemeralWebViewDir
 * makes a fresh private profile folder. cleanupOrphanedTempEntries removes leftover profile
 * folders and transfer files under a root and returns how many are really gone. It spares the kept
 * folder, other users' entries, entries still open, links named like profile folders, and names
 * that differ in letter case. removeDirWithRetry removes one tree in bounded attempts, and
 * RemovalOps lets a test swap the removal and sleep calls so that failures and waits are recorded
 * without real delays.
 */
#include "cleanup/temp_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace velmorin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Only lower-case "transfer_enc_<part>.bin" and "transfer_<part>.zip" match, as whole names and
// with the part possibly empty; "transfer_enc_3.zip" matches the zip rule, and ".bin" without
// "enc_" does not match.
TEST(IsOrphanedTransferFileTest, NameRules) {
  struct Case {
    const char* name;
    bool orphaned;
  };
  const Case cases[] = {
      {"transfer_enc_17.bin", true}, {"transfer_enc_.bin", true},
      {"transfer_42.zip", true},     {"transfer_.zip", true},
      {"transfer_enc_3.zip", true},  {"Transfer_enc_17.bin", false},
      {"Transfer_42.zip", false},    {"transfer_42.ZIP", false},
      {"transfer_42.bin", false},    {"transfer_enc17.bin", false},
      {"transfer_notes.txt", false}, {"transfer.zip", false},
      {"my_transfer_1.zip", false},  {"transfer_enc_1.bin.part", false},
      {"velmorin_wv2_abc", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOrphanedTransferFile(c.name), c.orphaned);
  }
}

TEST(UserTempDirTest, FollowsTmpdirElseTmp) {
  {
    ScopedEnv env("TMPDIR", "/var/somewhere");
    EXPECT_EQ(userTempDir(), "/var/somewhere");
  }
  {
    // An empty TMPDIR counts as unset, and both give /tmp.
    ScopedEnv env("TMPDIR", "");
    EXPECT_EQ(userTempDir(), "/tmp");
  }
  {
    ScopedEnv env("TMPDIR", std::nullopt);
    EXPECT_EQ(userTempDir(), "/tmp");
  }
}

TEST(CreateEphemeralWebViewDirTest, MakesFreshPrivateFolders) {
  TempFolder root;
  auto first = createEphemeralWebViewDir(root.path());
  // Two calls on the same parent must give different folders.
  auto second = createEphemeralWebViewDir(root.path());
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  ASSERT_TRUE(second.ok()) << second.status().ToString();
  EXPECT_NE(*first, *second);
  for (const std::string& dir : {*first, *second}) {
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(root.path()));
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with("velmorin_wv2_")) << dir;
    // A non-empty suffix follows the prefix.
    EXPECT_GT(fs::path(dir).filename().string().size(), kWebViewDirPrefix.size());
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(CreateEphemeralWebViewDirTest, BlankParentMeansUserTempDir) {
  TempFolder root;
  ScopedEnv env("TMPDIR", root.path());
  // A parent of only spaces and tabs counts as blank.
  for (const char* blank : {"", "  \t"}) {
    auto dir = createEphemeralWebViewDir(blank);
    ASSERT_TRUE(dir.ok()) << dir.status().ToString();
    EXPECT_EQ(fs::path(*dir).parent_path(), fs::path(root.path()));
  }
}

TEST(CreateEphemeralWebViewDirTest, MissingParentIsAnError) {
  TempFolder root;
  auto dir = createEphemeralWebViewDir(root / "missing");
  ASSERT_FALSE(dir.ok());
  // The error's message names the missing path.
  EXPECT_NE(dir.status().message().find("missing"), std::string::npos);
}

// Plants one entry of every kind that the cleanup must tell apart.
void PlantLeftovers(const TempFolder& root, const std::string& outside) {
  root.MakeFolder("velmorin_wv2_old/Default/cache");
  root.WriteFile("velmorin_wv2_old/Default/cookies");
  // An empty suffix still counts as a profile folder and is removed.
  root.MakeFolder("velmorin_wv2_");
  root.MakeFolder("velmorin_wv2_current");
  root.WriteFile("velmorin_wv2_current/in_use");
  // The letter case of the prefix must match, so this folder stays.
  root.MakeFolder("Velmorin_wv2_upper");
  root.MakeFolder("unrelated");
  // Only folders count as profile folders, and only files as transfer files; this file and the
  // "transfer_9.zip" folder stay.
  root.WriteFile("velmorin_wv2_plainfile");
  root.WriteFile("transfer_enc_7.bin");
  root.WriteFile("transfer_3.zip");
  root.WriteFile("Transfer_3.zip");
  root.WriteFile("Transfer_enc_7.bin");
  root.WriteFile("transfer_notes.txt");
  root.MakeFolder("transfer_9.zip");
  // A link with the profile prefix stays, but a link named like a transfer file is removed as a
  // link, without touching the target.
  fs::create_directory_symlink(outside, root / "velmorin_wv2_link");
  fs::create_directory_symlink(outside, root / "transfer_5.zip");
}

const std::set<std::string> kAlwaysLeft = {
    "Velmorin_wv2_upper", "unrelated",          "velmorin_wv2_plainfile", "Transfer_3.zip",
    "Transfer_enc_7.bin", "transfer_notes.txt", "transfer_9.zip",         "velmorin_wv2_link"};
// Removed whatever the kept argument is; the kept folder itself is the only entry whose fate
// depends on it.
const std::set<std::string> kAlwaysRemoved = {
    "velmorin_wv2_old", "velmorin_wv2_", "transfer_enc_7.bin", "transfer_3.zip", "transfer_5.zip"};

TEST(CleanupOrphanedTempEntriesTest, SparesTheKeptFolderHoweverItIsWritten) {
  TempFolder outside;
  outside.WriteFile("precious");
  struct Case {
    const char* label;
    // Builds the root and the kept argument from the root's real path.
    std::string (*root)(const std::string&);
    std::string (*kept)(const std::string&);
  };
  // The kept path must match however it is written: another letter case, a trailing separator,
  // doubled separators, or "." and ".." elements.
  const Case cases[] = {
      {"plain", [](const std::string& r) { return r; },
       [](const std::string& r) { return r + "/velmorin_wv2_current"; }},
      {"other letter case", [](const std::string& r) { return r; },
       [](const std::string& r) { return r + "/VELMORIN_WV2_Current"; }},
      {"trailing separator", [](const std::string& r) { return r; },
       [](const std::string& r) { return r + "/velmorin_wv2_current/"; }},
      {"root with trailing separator", [](const std::string& r) { return r + "/"; },
       [](const std::string& r) { return r + "/velmorin_wv2_current"; }},
      {"redundant elements", [](const std::string& r) { return r; },
       [](const std::string& r) { return r + "//./unrelated/../velmorin_wv2_current"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder root;
    PlantLeftovers(root, outside.path());
    // Five go: the old and empty-suffix folders, two transfer files and the link named
    // transfer_5.zip.
    EXPECT_EQ(cleanupOrphanedTempEntries(c.root(root.path()), c.kept(root.path())), 5);
    EXPECT_TRUE(root.Has("velmorin_wv2_current/in_use"));
    for (const std::string& name : kAlwaysLeft) EXPECT_TRUE(root.Has(name)) << name;
    for (const std::string& name : kAlwaysRemoved) EXPECT_FALSE(root.Has(name)) << name;
    // The link was removed without deleting what lay behind it.
    EXPECT_TRUE(outside.Has("precious")) << "a link was followed";
  }
}

TEST(CleanupOrphanedTempEntriesTest, BlankKeptSparesNoProfileFolder) {
  TempFolder outside;
  TempFolder root;
  PlantLeftovers(root, outside.path());
  // A kept path of spaces is blank, so the current folder goes too: 5 + 1 = 6.
  EXPECT_EQ(cleanupOrphanedTempEntries(root.path(), " "), 6);
  EXPECT_FALSE(root.Has("velmorin_wv2_current"));
  EXPECT_FALSE(root.Has("velmorin_wv2_"));
  for (const std::string& name : kAlwaysLeft) EXPECT_TRUE(root.Has(name)) << name;
}

TEST(CleanupOrphanedTempEntriesTest, BlankRootMeansUserTempDir) {
  TempFolder root;
  root.MakeFolder("velmorin_wv2_abc");
  root.WriteFile("transfer_1.zip");
  ScopedEnv env("TMPDIR", root.path());
  // A blank root falls back to TMPDIR, where the two planted entries are removed.
  EXPECT_EQ(cleanupOrphanedTempEntries("", ""), 2);
  EXPECT_FALSE(root.Has("velmorin_wv2_abc"));
  EXPECT_FALSE(root.Has("transfer_1.zip"));
}

// The temporary folder is shared by all users: entries named like ours but
// owned by someone else stay, even for a process with the right to remove
// them. Planting another user's entries needs root.
TEST(CleanupOrphanedTempEntriesTest, LeavesOtherUsersEntriesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's entries";
  // A fixed uid other than root's, assigned with lchown.
  constexpr uid_t kOtherUser = 65534;
  TempFolder root;
  root.MakeFolder("velmorin_wv2_theirs/Default");
  root.WriteFile("velmorin_wv2_theirs/Default/cookies");
  root.WriteFile("transfer_enc_8.bin");
  root.WriteFile("transfer_8.zip");
  root.MakeFolder("velmorin_wv2_mine");
  root.WriteFile("transfer_9.zip");
  for (const char* name : {"velmorin_wv2_theirs", "transfer_enc_8.bin", "transfer_8.zip"}) {
    // lchown changes the entry itself, so ownership is set on each folder or file rather than on a
    // link target.
    ASSERT_EQ(::lchown((root / name).c_str(), kOtherUser, kOtherUser), 0) << name;
  }
  // Only this user's two entries are removed and counted.
  EXPECT_EQ(cleanupOrphanedTempEntries(root.path(), ""), 2);
  EXPECT_TRUE(root.Has("velmorin_wv2_theirs/Default/cookies"));
  EXPECT_TRUE(root.Has("transfer_enc_8.bin"));
  EXPECT_TRUE(root.Has("transfer_8.zip"));
  EXPECT_FALSE(root.Has("velmorin_wv2_mine"));
  EXPECT_FALSE(root.Has("transfer_9.zip"));
}

// Another running copy's entries: the files it still writes or reads, and a
// profile folder with a file open deep inside, stay until they are closed.
// The root is reached through a link, as a temporary folder may be.
TEST(CleanupOrphanedTempEntriesTest, LeavesEntriesInUseUntilTheyAreClosed) {
  TempFolder root;
  TempFolder elsewhere;
  // Cleanup gets the linked path while the files are opened through the real one, so the three
  // held entries stay only if the in-use check sees past the link.
  const std::string linked_root = elsewhere / "tmp-link";
  fs::create_directory_symlink(root.path(), linked_root);
  root.MakeFolder("velmorin_wv2_running/Default/Storage");
  root.WriteFile("velmorin_wv2_running/Default/Storage/db");
  root.WriteFile("transfer_enc_5.bin");
  root.WriteFile("transfer_5.zip");
  root.MakeFolder("velmorin_wv2_left");
  std::vector<int> fds;
  for (const char* name :
       {"velmorin_wv2_running/Default/Storage/db", "transfer_enc_5.bin", "transfer_5.zip"}) {
    fds.push_back(::open((root / name).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0) << name;
  }

  // While the files are held, only the unused folder goes.
  EXPECT_EQ(cleanupOrphanedTempEntries(linked_root, ""), 1);
  EXPECT_TRUE(root.Has("velmorin_wv2_running/Default/Storage/db"));
  EXPECT_TRUE(root.Has("transfer_enc_5.bin"));
  EXPECT_TRUE(root.Has("transfer_5.zip"));
  EXPECT_FALSE(root.Has("velmorin_wv2_left"));

  for (int fd : fds) ::close(fd);
  // Once closed, the three remaining entries go as well.
  EXPECT_EQ(cleanupOrphanedTempEntries(linked_root, ""), 3);
  EXPECT_FALSE(root.Has("velmorin_wv2_running"));
  EXPECT_FALSE(root.Has("transfer_enc_5.bin"));
  EXPECT_FALSE(root.Has("transfer_5.zip"));
}

TEST(CleanupOrphanedTempEntriesTest, UnlistableRootRemovesNothing) {
  TempFolder root;
  root.WriteFile("transfer_1.zip");
  // A missing root and a root that is a file both remove nothing and return 0.
  EXPECT_EQ(cleanupOrphanedTempEntries(root / "missing", ""), 0);
  EXPECT_EQ(cleanupOrphanedTempEntries(root / "transfer_1.zip", ""), 0);
  EXPECT_TRUE(root.Has("transfer_1.zip"));
}

TEST(CleanupOrphanedTempEntriesTest, CountsOnlyWhatIsReallyGone) {
  TempFolder root;
  root.MakeFolder("velmorin_wv2_claims_success");
  root.MakeFolder("velmorin_wv2_fails");
  root.MakeFolder("velmorin_wv2_removed");
  root.WriteFile("transfer_1.zip");
  root.WriteFile("transfer_enc_2.bin");
  root.WriteFile("transfer_3.zip");

  // Starts from the real operations and swaps in scripted ones per path.
  RemovalOps ops = systemRemovalOps();
  std::vector<std::string> tree_calls;
  ops.remove_tree = [&](const std::string& path) {
    tree_calls.push_back(fs::path(path).filename().string());
    // Reports success but leaves the folder, which must not be counted.
    if (path.ends_with("claims_success")) return Status::Ok();  // but leaves it in place
    if (path.ends_with("fails")) return IoError("busy");
    return systemRemovalOps().remove_tree(path);
  };
  ops.remove_file = [&](const std::string& path) {
    if (path.ends_with("transfer_1.zip")) return IoError("busy");
    return systemRemovalOps().remove_file(path);
  };

  // Three are gone: one folder and two files; the file that failed and the two folders still
  // present are not counted.
  EXPECT_EQ(cleanupOrphanedTempEntries(root.path(), "", ops), 3);
  EXPECT_EQ(tree_calls.size(), 3u) << "every profile folder is tried despite failures";
  EXPECT_TRUE(root.Has("velmorin_wv2_claims_success"));
  EXPECT_TRUE(root.Has("velmorin_wv2_fails"));
  EXPECT_FALSE(root.Has("velmorin_wv2_removed"));
  EXPECT_TRUE(root.Has("transfer_1.zip"));
  EXPECT_FALSE(root.Has("transfer_enc_2.bin"));
  EXPECT_FALSE(root.Has("transfer_3.zip"));
}

// Records the calls of a scripted removal.
struct ScriptedRemoval {
  int failures_before_success = 0;  // -1: fail for ever
  bool claim_success_without_removing = false;
  int calls = 0;
  std::vector<milliseconds> sleeps;

  // remove_tree fails on the first failures_before_success calls with a message naming the call
  // number, then removes for real; sleep only records the wait.
  RemovalOps Ops() {
    RemovalOps ops = systemRemovalOps();
    ops.remove_tree = [this](const std::string& path) {
      ++calls;
      if (claim_success_without_removing) return Status::Ok();
      if (failures_before_success < 0 || calls <= failures_before_success) {
        return IoError("locked " + std::to_string(calls));
      }
      return systemRemovalOps().remove_tree(path);
    };
    ops.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    return ops;
  }
};

TEST(RemoveDirWithRetryTest, RetriesAndWaitsBetweenAttempts) {
  struct Case {
    const char* label;
    int failures;  // -1: never succeeds
    int attempts;
    milliseconds delay;
    bool ok;
    int calls;
    std::vector<milliseconds> sleeps;
  };
  const milliseconds d150{150};
  // Attempts at zero or below still try once, and waits come only between attempts, so 20 failing
  // attempts give 19 waits. A zero delay records no wait, and the error returned is the last
  // attempt's ("locked 20").
  const Case cases[] = {
      {"first attempt", 0, 20, d150, true, 1, {}},
      {"third attempt", 2, 20, d150, true, 3, {d150, d150}},
      {"never", -1, 20, d150, false, 20, std::vector<milliseconds>(19, d150)},
      {"zero attempts try once", -1, 0, d150, false, 1, {}},
      {"negative attempts try once", 0, -5, d150, true, 1, {}},
      {"zero delay does not wait", -1, 4, milliseconds(0), false, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder root;
    root.MakeFolder("velmorin_wv2_x/sub");
    ScriptedRemoval removal{.failures_before_success = c.failures};
    Status st = removeDirWithRetry(root / "velmorin_wv2_x", c.attempts, c.delay, removal.Ops());
    EXPECT_EQ(st.ok(), c.ok) << st.ToString();
    // The folder remains exactly when removal failed.
    EXPECT_EQ(root.Has("velmorin_wv2_x"), !c.ok);
    EXPECT_EQ(removal.calls, c.calls);
    EXPECT_EQ(removal.sleeps, c.sleeps);
    if (!c.ok) {
      EXPECT_EQ(st.message(), "locked " + std::to_string(c.calls));
    }
  }
}

TEST(RemoveDirWithRetryTest, BlankPathDoesNothing) {
  ScriptedRemoval removal;
  // A blank or whitespace path succeeds without a single removal call.
  EXPECT_TRUE(removeDirWithRetry("", 20, milliseconds(150), removal.Ops()).ok());
  EXPECT_TRUE(removeDirWithRetry("  ", 20, milliseconds(150), removal.Ops()).ok());
  EXPECT_EQ(removal.calls, 0);
}

// A reported success with the folder still present counts as a failure, so all 3 attempts run with
// 2 waits between them.
TEST(RemoveDirWithRetryTest, SuccessThatLeavesTheFolderIsNotSuccess) {
  TempFolder root;
  root.MakeFolder("velmorin_wv2_x");
  ScriptedRemoval removal{.claim_success_without_removing = true};
  Status st = removeDirWithRetry(root / "velmorin_wv2_x", 3, milliseconds(150), removal.Ops());
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(removal.calls, 3);
  EXPECT_EQ(removal.sleeps.size(), 2u);
}

TEST(RemoveDirWithRetryTest, RemovesARealTreeAndAcceptsAGoneFolder) {
  TempFolder root;
  root.MakeFolder("velmorin_wv2_x/a/b");
  root.WriteFile("velmorin_wv2_x/a/b/file");
  root.WriteFile("velmorin_wv2_x/top");
  // A link inside the tree points to a file of the same tree, and the whole tree still goes.
  fs::create_symlink(root / "velmorin_wv2_x/top", root / "velmorin_wv2_x/a/link");
  EXPECT_TRUE(removeDirWithRetry(root / "velmorin_wv2_x", 20, milliseconds(150)).ok());
  EXPECT_FALSE(root.Has("velmorin_wv2_x"));
  // Already gone: done at the first attempt, without waiting.
  ScriptedRemoval removal{};
  // Removing a folder that is already gone succeeds on the first attempt with no wait.
  EXPECT_TRUE(removeDirWithRetry(root / "velmorin_wv2_x", 20, milliseconds(150), removal.Ops()).ok());
  EXPECT_EQ(removal.calls, 1);
  EXPECT_TRUE(removal.sleeps.empty());
}

}  // namespace
}  // namespace velmorin
