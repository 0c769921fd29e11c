// DesktopShell over a scripted engine: what the shell keeps for both
// platforms (dialog plumbing, the before-close hook, page traffic in the
// engine's form, drops, the start-up hook, the run's order), without a
// display. The test's own thread plays the window's thread.
#include "shell/desktop_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/common/page_runtime.h"

namespace velmorin {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// An engine whose window's loop is the test's thread: posted work waits in a
// queue until the test runs or drops it.
class ScriptedEngine final : public ShellEngine {
 public:
  ScriptedEngine(ShellHost& host, PageChannel channel) : host_(host), channel_(channel) {}

  // What a dialog does once shown: answer this, or keep its callback
  // (nullopt) until the test answers or drops it.
  std::optional<std::string> dialog_answer;
  bool refuse_posts = false;

  Status Run() override {
    Record("run");
    return Status::Ok();
  }
  void AfterRun() override { Record("after-run"); }
  bool Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_posts) return false;
    posted_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  bool OnWindowThread() const override { return std::this_thread::get_id() == window_thread_; }
  void OpenExternal(const std::string& uri) override { Record("open " + uri); }
  void* NativeWindow() const override { return nullptr; }
  PageChannel channel() const override { return channel_; }
  void TurnLoopUntil(const std::function<bool()>& done) override {
    while (!done()) {
      if (held_dialog_) {
        auto answer = std::exchange(held_dialog_, nullptr);
        answer("answered while the loop turned");
      } else if (!RunNext()) {
        return;
      }
    }
  }
  void SendToPage(const std::string& text) override { Record("page " + text); }
  void ShowFileDialog(const FileDialogRequest& request,
                      std::function<void(std::string path)> done) override {
    Record("dialog " + request.title);
    if (dialog_answer) {
      done(*dialog_answer);
    } else {
      held_dialog_ = std::move(done);
    }
  }
  void RequestClose() override { Record(host_.KeepOpen() ? "kept open" : "closed"); }
  void KeepAwake(bool on) override { Record(on ? "awake" : "may sleep"); }

  ShellHost& host() { return host_; }
  void Record(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Waits, with a deadline, until `what` has been recorded.
  bool WaitFor(const std::string& what) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return std::find(events_.begin(), events_.end(), what) != events_.end();
    });
  }

  // The next posted function, waited for with a deadline.
  std::function<void()> TakePosted() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !posted_.empty(); })) return nullptr;
    std::function<void()> fn = std::move(posted_.front());
    posted_.pop_front();
    return fn;
  }
  // Runs what was posted so far; false when nothing was.
  bool RunNext() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (posted_.empty()) return false;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    return true;
  }
  void RunAll() {
    while (RunNext()) {
    }
  }
  // Drops a dialog that was shown and not answered, as a window that goes.
  void DropHeldDialog() { held_dialog_ = nullptr; }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  ShellHost& host_;
  const PageChannel channel_;
  const std::thread::id window_thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;               // guarded by mu_: what the shell did
  std::deque<std::function<void()>> posted_;      // guarded by mu_
  std::function<void(std::string)> held_dialog_;  // the window's thread
};

// A shell over a ScriptedEngine made on the calling thread.
struct Scripted {
  explicit Scripted(DesktopShellConfig config = {}, PageChannel channel = PageChannel::kScript)
      : shell(std::move(config), [this, channel](ShellHost& host) {
          auto made = std::make_unique<ScriptedEngine>(host, channel);
          engine = made.get();
          return made;
        }) {}

  ScriptedEngine* engine = nullptr;
  DesktopShell shell;
};

// How the window's thread deals with a dialog that a worker asked for.
enum class DialogFate { kAnswered, kDroppedUnrun, kShownThenDropped, kRefused };

struct DialogCase {
  const char* name;
  DialogFate fate;
  std::string expected;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class DesktopShellDialogs : public ::testing::TestWithParam<DialogCase> {};

// A worker waiting for a dialog always gets an answer: the path, or "" when
// the window's loop ends before the dialog could answer.
TEST_P(DesktopShellDialogs, AWorkerAlwaysGetsAnAnswer) {
  const DialogCase& c = GetParam();
  // Shared with the worker, which a failing case leaves waiting for good.
  auto s = std::make_shared<Scripted>();
  if (c.fate == DialogFate::kAnswered) s->engine->dialog_answer = "C:\\in\\\u00e4.txt";
  s->engine->refuse_posts = c.fate == DialogFate::kRefused;
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answered = answer->get_future();
  std::thread worker([s, answer] { answer->set_value(s->shell.OpenFileDialog("Pick")); });
  if (c.fate != DialogFate::kRefused) {
    std::function<void()> show = s->engine->TakePosted();
    EXPECT_TRUE(show) << "the dialog is shown on the window's thread";
    if (show && c.fate != DialogFate::kDroppedUnrun) show();
    show = nullptr;
    if (c.fate == DialogFate::kShownThenDropped) s->engine->DropHeldDialog();
  }
  if (answered.wait_for(kWait) != std::future_status::ready) {
    worker.detach();
    FAIL() << "the worker still waits for the dialog";
  }
  worker.join();
  EXPECT_EQ(answered.get(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fates, DesktopShellDialogs,
    ::testing::Values(DialogCase{"Answered", DialogFate::kAnswered, "C:\\in\\\u00e4.txt"},
                      DialogCase{"DroppedUnrun", DialogFate::kDroppedUnrun, ""},
                      DialogCase{"ShownThenDropped", DialogFate::kShownThenDropped, ""},
                      DialogCase{"Refused", DialogFate::kRefused, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopShellDialogsOnTheWindowThread, KeepTheLoopTurningUntilAnswered) {
  Scripted s;
  EXPECT_EQ(s.shell.SaveFileDialog("Save", "a.txt"), "answered while the loop turned");
  s.engine->dialog_answer = "C:\\out\\a.txt";
  EXPECT_EQ(s.shell.OpenFolderDialog("Folder"), "C:\\out\\a.txt");
  EXPECT_EQ(s.engine->Events(), (std::vector<std::string>{"dialog Save", "dialog Folder"}));
}

TEST(DesktopShellClose, TheHookDecidesAndAHookThatFailsLetsTheWindowClose) {
  struct Case {
    const char* name;
    std::function<bool()> hook;
    const char* expected;
  };
  const Case cases[] = {
      {"no hook", nullptr, "closed"},
      {"keeps open", [] { return true; }, "kept open"},
      {"lets close", [] { return false; }, "closed"},
      {"throws", []() -> bool { throw std::runtime_error("boom"); }, "closed"},
      {"throws no exception type", []() -> bool { throw 42; }, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopShellConfig config;
    config.before_close = c.hook;
    Scripted s(std::move(config));
    s.shell.Quit();
    EXPECT_TRUE(s.engine->Events().empty()) << "a quit is handled on the window's thread";
    s.engine->RunAll();
    EXPECT_EQ(s.engine->Events(), std::vector<std::string>{c.expected});
  }
}

class DesktopShellPage : public ::testing::TestWithParam<PageChannel> {};

// Calls, replies, events and drops travel in the form the engine's channel
// takes; replies and events on the window's thread, drop callbacks on a
// worker.
TEST_P(DesktopShellPage, TrafficTakesTheEngineForm) {
  const bool script = GetParam() == PageChannel::kScript;
  Scripted s({}, GetParam());
  std::vector<std::string> calls;
  std::vector<DesktopShell::Reply> replies;
  s.shell.SetMessageHandler({"Echo"}, [&](const std::string& message, DesktopShell::Reply reply) {
    calls.push_back(message);
    replies.push_back(std::move(reply));
    if (calls.size() == 2) throw std::runtime_error("the bridge failed");
  });
  std::promise<std::thread::id> drop_thread;
  std::vector<std::string> dropped;
  s.shell.SetFileDropCallback([&](int x, int y, std::vector<std::string> paths) {
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 4);
    dropped = std::move(paths);
    drop_thread.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(s.engine->host().PageRuntimeScript().find("Echo"), std::string::npos);

  s.engine->host().OnPageMessage(R"({"id":7,"method":"Echo","params":[1]})");
  s.engine->host().OnPageMessage(R"({"id":8,"method":"Echo","params":[2]})");  // throws
  ASSERT_EQ(calls.size(), 2u);
  std::thread([&] { replies[0](7, true, "[1]"); }).join();
  s.shell.EmitEvent("progress", nlohmann::ordered_json::array({50}));
  s.engine->host().OnFilesDropped(3, 4, {"/tmp/a b.txt", "/tmp/\u00fc"});
  ASSERT_EQ(drop_thread.get_future().wait_for(kWait), std::future_status::ready);
  s.engine->RunAll();

  const std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/\u00fc"};
  const nlohmann::ordered_json args = nlohmann::ordered_json::array({50});
  EXPECT_EQ(s.engine->Events(),
            (std::vector<std::string>{
                "page " + (script ? DropScript(3, 4, paths) : DropMessage(3, 4, paths)),
                "page " + (script ? ReplyScript(7, true, "[1]") : ReplyMessage(7, true, "[1]")),
                "page " + (script ? EmitScript("progress", args) : EmitMessage("progress", args)),
            }));
  EXPECT_EQ(dropped, paths);
  EXPECT_TRUE(s.shell.Run().ok());  // joins the drop's worker
}

INSTANTIATE_TEST_SUITE_P(Channels, DesktopShellPage,
                         ::testing::Values(PageChannel::kScript, PageChannel::kWebMessage),
                         [](const auto& info) {
                           return info.param == PageChannel::kScript ? "Script" : "WebMessage";
                         });

TEST(DesktopShellAssets, ServesThePageUnderTheEngineOriginAndNothingElse) {
  const unsigned char kIndex[] = "<!doctype html>";
  const EmbeddedFile files[] = {{"index.html", "text/html; charset=utf-8", kIndex}};
  DesktopShellConfig config;
  config.files = files;
  Scripted s(std::move(config));
  ShellHost& host = s.engine->host();
  const std::string_view origin = "https://app.example.invalid";
  AssetResponse page = host.ServePage(origin, "https://app.example.invalid/index.html?x#y");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.size(), sizeof kIndex);
  for (const char* uri : {"https://app.example.invalid.evil/index.html",
                          "velmorin://app/index.html", "https://app.example.invalid/none", ""}) {
    SCOPED_TRACE(uri);
    AssetResponse r = host.ServePage(origin, uri);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
}

// The start-up hook runs once, on a worker, and the run ends only after it:
// the window's resources go after the shell's threads.
TEST(DesktopShellRun, StartupHookOnceOnAWorkerJoinedBeforeTheWindowIsReleased) {
  std::atomic<int> startups{0};
  std::thread::id startup_thread;
  ScriptedEngine* engine = nullptr;
  DesktopShellConfig config;
  config.on_startup = [&](Shell& shell) {
    startup_thread = std::this_thread::get_id();
    EXPECT_TRUE(engine->WaitFor("run"));  // still running when the loop ends
    shell.KeepAwake(true);
    ++startups;
    engine->Record("start-up done");
  };
  Scripted s(std::move(config));
  engine = s.engine;
  engine->host().OnWindowReady();
  engine->host().OnWindowReady();  // a new web view after a crash
  Status status = s.shell.Run();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(startups.load(), 1);
  EXPECT_NE(startup_thread, std::this_thread::get_id());
  EXPECT_EQ(engine->Events(), (std::vector<std::string>{"run", "start-up done", "after-run"}));
  engine->RunAll();  // the hook's request, posted before the run ended
  EXPECT_EQ(engine->Events().back(), "awake");

  EXPECT_FALSE(s.shell.Run().ok()) << "a shell runs once";
  s.shell.OpenExternal("file:///etc/passwd");
  s.shell.OpenExternal("https://www.velmorin.example/");
  EXPECT_EQ(engine->Events().back(), "open https://www.velmorin.example/");
}

}  // namespace
}  // namespace velmorin
