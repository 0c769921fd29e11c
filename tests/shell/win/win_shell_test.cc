// The shell on its WebView2 engine against a fake WebView2 (fake_webview.h):
// the window, the page's files and headers, the bridge, events, drops,
// navigation, close requests, dialogs and the offer to install a missing
// runtime. Runs under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/common/page_runtime.h"
#include "shell/desktop_shell.h"
#include "shell/win/win_engine.h"
#include "tests/shell/win/fake_webview.h"

namespace velmorin {
namespace {

using testing::FakeAnswer;
using testing::FakeWebViewState;

// Generous: the first window of a Wine process may take seconds.
constexpr auto kWait = std::chrono::seconds(60);

// sizeof counts the string literal's terminating null, so the spans below drop the last byte and
// cover exactly the visible characters.
const unsigned char kIndexBytes[] = "<!doctype html><title>t</title>";
const unsigned char kScriptBytes[] = "console.log(1);";
const std::span<const unsigned char> kIndex(kIndexBytes, sizeof kIndexBytes - 1);
const std::span<const unsigned char> kScript(kScriptBytes, sizeof kScriptBytes - 1);
// The page test expects the root, index.html, a query string and an encoded slash all to resolve
// to these two entries.
const EmbeddedFile kFiles[] = {
    {"assets/app.js", "text/javascript; charset=utf-8", kScript},
    {"index.html", "text/html; charset=utf-8", kIndex},
};

// Byte span to std::string, for comparing with FakeAnswer::body.
std::string Text(std::span<const unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// What a case sets up: the shell's configuration and the engine's ports.
struct WinShellConfig : DesktopShellConfig, WinEnginePorts {};

// The shell running on a window thread of its own, with the fake web view.
class Running {
 public:
  // Fills in a fake runtime, a declining installer, a recorder for error texts and a scripted quit
  // answer, each only where the case left the port empty. A case can therefore replace one port
  // and keep the rest. Without a state of the case's own, own_state_ is used.
  explicit Running(WinShellConfig config, FakeWebViewState* state = nullptr) {
    if (state == nullptr) state = &own_state_;
    state_ = state;
    config.files = kFiles;
    if (!config.runtime) {
      // The factory captures the state pointer, which Running or the case keeps alive past Finish.
      config.runtime = [state] { return Result<WebViewRuntime>(testing::FakeRuntime(state)); };
    }
    // Records the hook's thread and count and fulfils started_. A std::promise accepts only one
    // set_value, so the hook is expected to run at most once per run, as the crash tests check.
    config.on_startup = [this](Shell&) {
      startup_thread_ = GetCurrentThreadId();
      ++startups_;
      started_.set_value();
    };
    if (!config.installer) {
      // The default installer declines, so a case with a missing runtime ends without installing
      // and without a window.
      config.installer = [] {
        RuntimeInstaller none;
        none.ask = [] { return false; };
        return none;
      };
    }
    // No real message box may block a test.
    if (!config.show_error) {
      config.show_error = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        errors_shown_.push_back(text);
      };
    }
    if (!config.ask_quit) {
      // Checks that the owner is the shell's window, then answers from answer_quit_. It is false
      // until AnswerQuit changes it, so a native quit question keeps the window open by default.
      config.ask_quit = [this](HWND owner) {
        ++quit_questions_;
        EXPECT_EQ(owner, Window());
        return answer_quit_.load();
      };
    }
    // A sliced copy of the engine's ports, taken before the move below empties config; the engine
    // factory keeps it by value.
    WinEnginePorts ports = config;
    shell_ = std::make_unique<DesktopShell>(
        static_cast<DesktopShellConfig>(std::move(config)),
        [ports](ShellHost& host) { return MakeWinEngine(host, ports); });
    // Handles the two method names the page runtime is built with. Each call and its reply are
    // stored under mu_, so a test can answer later from any thread through ReplyAt.
    shell_->SetMessageHandler({"Echo", "GetAppVersion"},
                              [this](const std::string& message, DesktopShell::Reply reply) {
                                std::lock_guard<std::mutex> lock(mu_);
                                calls_.push_back(message);
                                replies_.push_back(std::move(reply));
                              });
    // The window loop runs on a thread of its own. done_ receives the run's status, and its one
    // future is taken here for both Finish and the destructor.
    thread_ = std::thread([this] {
      ui_thread_ = GetCurrentThreadId();
      done_.set_value(shell_->Run());
    });
    done_future_ = done_.get_future();
  }
  ~Running() {
    // Nothing to do once Finish has joined. Otherwise DestroyWindow is dispatched every 50 ms
    // until the run ends, because the first attempts may come before the window exists.
    if (!thread_.joinable()) return;
    // The window may still be on its way: ask until the loop has ended.
    while (done_future_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      shell_->Dispatch([this] { DestroyWindow(Window()); });
    }
    thread_.join();
  }

  // Waits up to kWait for the start-up hook. Call it at most once, since a promise hands out only
  // one future.
  bool WaitStarted() { return started_.get_future().wait_for(kWait) == std::future_status::ready; }
  // Runs `fn` on the window's thread and waits for it.
  template <class Fn>
  void OnUi(Fn fn) {
    // ran lives on this frame, so OnUi must see the task finish before returning. A failed ASSERT
    // returns from this helper only, not from the test.
    std::promise<void> ran;
    ASSERT_TRUE(shell_->Dispatch([&] {
      fn();
      ran.set_value();
    }));
    ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
  }
  // The run's result; the window loop must end within the wait.
  Status Finish() {
    // Joins only when the loop has ended in time. Otherwise an error is returned, and the
    // destructor keeps closing the window.
    if (done_future_.wait_for(kWait) != std::future_status::ready) {
      return InternalError("the window loop did not end");
    }
    thread_.join();
    return done_future_.get();
  }
  HWND Window() { return static_cast<HWND>(shell_->NativeWindow()); }
  // Dereferences state->view, the view of the last controller made. It is null while no controller
  // is alive, so call it only while a view exists.
  testing::FakeWebView& View() { return *state_->view; }

  DesktopShell& shell() { return *shell_; }
  FakeWebViewState& state() { return *state_; }
  DWORD ui_thread() const { return ui_thread_; }
  DWORD startup_thread() const { return startup_thread_; }
  int startups() const { return startups_; }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  DesktopShell::Reply ReplyAt(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_.at(i);
  }
  std::vector<std::string> ErrorsShown() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_shown_;
  }
  int quit_questions() const { return quit_questions_; }
  void AnswerQuit(bool quit) { answer_quit_ = quit; }

 private:
  FakeWebViewState own_state_;
  FakeWebViewState* state_ = nullptr;
  std::unique_ptr<DesktopShell> shell_;
  std::promise<void> started_;
  std::promise<Status> done_;
  std::future<Status> done_future_;
  std::thread thread_;
  std::atomic<DWORD> ui_thread_{0};
  std::atomic<DWORD> startup_thread_{0};
  std::atomic<int> startups_{0};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<DesktopShell::Reply> replies_;
  std::vector<std::string> errors_shown_;
  std::atomic<int> quit_questions_{0};
  std::atomic<bool> answer_quit_{false};
};

// The address the shell navigates to at start; the tests treat it as the only source of the page's
// own messages.
const std::wstring kPage = L"https://app.velmorin.invalid/index.html";

// Converts logical pixels to device pixels at the screen's DPI with MulDiv rounding; e.g. 640 at
// 144 DPI gives 960.
int Scaled(HWND window, int logical) {
  HDC screen = GetDC(window);
  int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(window, screen);
  return MulDiv(logical, dpi, 96);
}

TEST(WinShellWindow, TitleSizeBackgroundAndWebViewSetUp) {
  WinShellConfig config;
  config.profile_dir = "C:\\Temp\\velmorin_wv2_x\u00fc";
  Running run(config);
  ASSERT_TRUE(run.WaitStarted());
  run.OnUi([&] {
    HWND window = run.Window();
    ASSERT_NE(window, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Velmorin");
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, Scaled(window, 640));
    EXPECT_EQ(client.bottom, Scaled(window, 860));
    LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_TRUE(style & WS_THICKFRAME) << "resizable";
    EXPECT_TRUE(style & WS_CAPTION) << "system frame";
    EXPECT_TRUE(IsWindowVisible(window));

    // Shrinking stops at the minimum size.
    SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
    // The client area is compared with the minimum, not the 100x100 outer size that was asked for.
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, Scaled(window, 540));
    EXPECT_EQ(client.bottom, Scaled(window, 720));
    // The web view fills the window as it changes.
    EXPECT_EQ(run.state().bounds.right, client.right);
    EXPECT_EQ(run.state().bounds.bottom, client.bottom);

    FakeWebViewState& s = run.state();
    EXPECT_EQ(s.parent, window);
    // The profile path holds a non-ASCII character; it must arrive in UTF-16 as the same text.
    EXPECT_EQ(s.user_data_dir, L"C:\\Temp\\velmorin_wv2_x\u00fc");
    EXPECT_TRUE(s.visible);
    ASSERT_TRUE(s.background_set);
    EXPECT_EQ(s.background.A, 255);
    EXPECT_EQ(s.background.R, 15);
    EXPECT_EQ(s.background.G, 31);
    EXPECT_EQ(s.background.B, 26);
    // FakeWebViewState starts both flags at true, so only a put_ call from the shell can make
    // these pass.
    EXPECT_FALSE(s.dev_tools);
    EXPECT_FALSE(s.host_objects);
    EXPECT_EQ(s.navigated, kPage);
    // Exactly one filter, for every context (FakeWebView keeps no other kind), covering the page's
    // origin.
    ASSERT_EQ(s.resource_filters.size(), 1u);
    EXPECT_EQ(s.resource_filters[0], L"https://app.velmorin.invalid/*");
    ASSERT_EQ(s.injected_scripts.size(), 1u);
    std::wstring expected;
    // The expected script is the page runtime built from the same two names as the message
    // handler. Widening char by char compares correctly only while that script is ASCII.
    for (char c : BuildPageRuntime({"Echo", "GetAppVersion"})) expected.push_back(c);
    EXPECT_EQ(s.injected_scripts[0], expected);
  });
  // The start-up hook ran once, on a thread of its own.
  EXPECT_EQ(run.startups(), 1);
  EXPECT_NE(run.startup_thread(), 0u);
  EXPECT_NE(run.startup_thread(), run.ui_thread());
}

TEST(WinShellWindow, NoProfileFolderLeavesTheDefault) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  // user_data_dir_given is false exactly when create_environment received an empty folder.
  EXPECT_FALSE(run.state().user_data_dir_given);
}

TEST(WinShellPage, EveryAnswerCarriesTheNoCacheHeaders) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  struct Case {
    std::wstring uri;
    int status;
    std::string mime;
    std::string body;
  };
  // The root, the page, a query string and an encoded slash all resolve to an embedded file. An
  // unknown path and a host that merely begins with the page's host both get 404 with an empty
  // body.
  const Case cases[] = {
      {L"https://app.velmorin.invalid/", 200, "text/html; charset=utf-8", Text(kIndex)},
      {kPage, 200, "text/html; charset=utf-8", Text(kIndex)},
      {L"https://app.velmorin.invalid/assets/app.js?v=2", 200, "text/javascript; charset=utf-8",
       Text(kScript)},
      {L"https://app.velmorin.invalid/assets%2Fapp.js", 200, "text/javascript; charset=utf-8",
       Text(kScript)},
      {L"https://app.velmorin.invalid/missing.css", 404, "text/plain; charset=utf-8", ""},
      {L"https://app.velmorin.invalid.example.com/index.html", 404, "text/plain; charset=utf-8",
       ""},
  };
  for (const Case& c : cases) {
    FakeAnswer answer;
    // Request runs on the window thread, where the shell's handler expects it; the answer is
    // copied out through the reference capture.
    run.OnUi([&] { answer = run.View().Request(c.uri); });
    SCOPED_TRACE(std::string(c.uri.begin(), c.uri.end()));
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.status, c.status);
    // The reason follows the status: "OK" for 200 and "Not Found" for every 404 here.
    EXPECT_EQ(answer.reason, c.status == 200 ? "OK" : "Not Found");
    EXPECT_EQ(answer.body, c.body);
    // Header matches names exactly, so these also check the shell's capitalisation and the single
    // space after each colon.
    EXPECT_EQ(answer.Header("Content-Type"), c.mime);
    EXPECT_EQ(answer.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(answer.Header("Pragma"), "no-cache");
    EXPECT_EQ(answer.Header("Expires"), "0");
  }
}

TEST(WinShellPage, NavigationLeavesNeitherThePageNorOpensWindows) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  // The shell's own start of the page goes through; after it, nothing
  // loads a document, the page's own ones included (a reload).
  EXPECT_EQ(run.state().navigations, 1);
  EXPECT_FALSE(run.state().navigation_cancelled);
  // Every case expects cancellation, including the page itself and a same-document fragment, as
  // well as other hosts, schemes and about:blank.
  const std::pair<std::wstring, bool> cases[] = {
      {kPage, true},
      {L"https://app.velmorin.invalid/index.html#send", true},
      {L"https://example.com/", true},
      {L"file:///C:/Users/me/dropped.txt", true},
      {L"https://app.velmorin.invalid.example.com/", true},
      {L"http://app.velmorin.invalid/index.html", true},
      {L"about:blank", true},
  };
  run.OnUi([&] {
    for (const auto& [uri, cancelled] : cases) {
      EXPECT_EQ(run.View().NavigationCancelled(uri), cancelled)
          << std::string(uri.begin(), uri.end());
    }
    // New windows are handled even for the page's own address, so none opens.
    EXPECT_TRUE(run.View().NewWindowHandled(L"https://example.com/"));
    EXPECT_TRUE(run.View().NewWindowHandled(kPage));
  });
}

TEST(WinShellBridge, CallsFromThePageGetRepliesFromAnyThread) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  // The expected call is the UTF-8 form of the wide text posted below, so the non-ASCII character
  // must survive the trip from UTF-16 to UTF-8.
  const std::string call = "{\"id\":7,\"method\":\"Echo\",\"params\":[\"\u00e4\"]}";
  run.OnUi([&] {
    run.View().PostFromPage(kPage, L"{\"id\":7,\"method\":\"Echo\",\"params\":[\"\u00e4\"]}");
    // Other documents (a frame, a page navigated to) do not reach the
    // backend; neither do messages that are not texts of the page runtime.
    run.View().PostFromPage(L"https://example.com/", L"{\"id\":8,\"method\":\"Echo\"}");
  });
  // Only the message from kPage reached the handler; the one from another origin was dropped.
  ASSERT_EQ(run.Calls(), std::vector<std::string>{call});

  // The same reply is used with three ids. The first call comes from another thread and is joined
  // before the next, so the posting order below is fixed.
  std::thread worker([&] { run.ReplyAt(0)(7, true, R"({"a":[1,"\u00fc"]})"); });
  worker.join();
  run.ReplyAt(0)(9, false, R"("Fehler")");
  // A value that is not JSON becomes a failed reply with a fixed message rather than an invalid
  // post.
  run.ReplyAt(0)(10, true, "not json");
  ASSERT_TRUE(run.View().WaitForPosted(3));
  std::vector<std::string> posted = run.View().Posted();
  // Compared as parsed JSON, so key order and whitespace in the shell's output do not matter.
  EXPECT_EQ(nlohmann::json::parse(posted[0]),
            nlohmann::json::parse(R"({"reply":{"id":7,"ok":true,"value":{"a":[1,"ü"]}}})"));
  EXPECT_EQ(nlohmann::json::parse(posted[1]),
            nlohmann::json::parse(R"({"reply":{"id":9,"ok":false,"value":"Fehler"}})"));
  EXPECT_EQ(nlohmann::json::parse(posted[2]),
            nlohmann::json::parse(
                R"({"reply":{"id":10,"ok":false,"value":"invalid reply from the backend"}})"));
}

TEST(WinShellBridge, EventsReachThePageInOrder) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  std::thread worker([&] {
    // Both events come from one thread in sequence, so the page must see them in that order. The
    // null argument value arrives as an empty array.
    run.shell().EmitEvent("upload-progress", nlohmann::ordered_json::array({{{"percent", 5}}}));
    run.shell().EmitEvent("confirm-close-transfer", nlohmann::ordered_json());
  });
  worker.join();
  ASSERT_TRUE(run.View().WaitForPosted(2));
  std::vector<std::string> posted = run.View().Posted();
  EXPECT_EQ(nlohmann::json::parse(posted[0]),
            nlohmann::json::parse(R"({"emit":{"name":"upload-progress","args":[{"percent":5}]}})"));
  EXPECT_EQ(nlohmann::json::parse(posted[1]),
            nlohmann::json::parse(R"({"emit":{"name":"confirm-close-transfer","args":[]}})"));
}

TEST(WinShellDrop, DroppedFilesReachTheCallbackAndThePageWithFullPaths) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  std::promise<std::tuple<int, int, std::vector<std::string>>> dropped;
  std::atomic<int> drops{0};
  // Only the first drop fulfils the promise; drops counts them all, so the end of the test can
  // show that exactly one reached the callback.
  run.shell().SetFileDropCallback([&](int x, int y, std::vector<std::string> paths) {
    if (drops++ == 0) dropped.set_value({x, y, std::move(paths)});
  });
  // x is 12.6 in the notice and arrives as 12, so the shell is expected to truncate rather than
  // round.
  const std::wstring notice = L"{\"drop\":{\"x\":12.6,\"y\":30}}";
  run.OnUi([&] {
    // Nothing to report: no files beside the notice, or a foreign page.
    run.View().PostFromPage(kPage, notice);
    run.View().PostFromPage(L"https://example.com/", notice, {L"C:\\secret.txt"});
    // The paths hold non-ASCII characters and one outside the BMP, so the conversion to UTF-8 must
    // handle a surrogate pair.
    run.View().PostFromPage(
        kPage, notice, {L"C:\\Users\\M\u00fcller\\Bericht 1.pdf", L"D:\\\u6587\u4ef6\\\U0001F600"});
  });
  auto future = dropped.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  auto [x, y, paths] = future.get();
  EXPECT_EQ(x, 12);
  EXPECT_EQ(y, 30);
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Users\\M\u00fcller\\Bericht 1.pdf",
                                             "D:\\\u6587\u4ef6\\\U0001F600"}));
  // The page hears of the one drop (after the calls above, in order).
  std::vector<std::string> posted;
  // Read on the window thread, after the three posts above were handled there.
  run.OnUi([&] { posted = run.View().Posted(); });
  ASSERT_EQ(posted.size(), 1u);
  // In the expected JSON, the character outside the BMP is written as a surrogate-pair escape,
  // which parses to the same string as the path above.
  EXPECT_EQ(nlohmann::json::parse(posted[0]),
            nlohmann::json::parse(std::string(R"({"drop":{"x":12,"y":30,"paths":[)") +
                                  R"("C:\\Users\\M\u00fcller\\Bericht 1.pdf",)" +
                                  R"("D:\\\u6587\u4ef6\\\ud83d\ude00"]}})"));
  EXPECT_TRUE(run.Calls().empty()) << "drops are not calls";
  EXPECT_EQ(drops.load(), 1);
}

TEST(WinShellClose, EveryCloseAndQuitAsksTheHook) {
  std::atomic<bool> keep_open{true};
  std::atomic<int> asked{0};
  WinShellConfig config;
  // Returning true keeps the window open; keep_open is cleared later to let the last Quit through.
  config.before_close = [&] {
    ++asked;
    return keep_open.load();
  };
  Running run(config);
  ASSERT_TRUE(run.WaitStarted());
  HWND window = nullptr;
  run.OnUi([&] {
    window = run.Window();
    // A message from the page marks it as answering, so close requests go to the page rather than
    // the native quit question.
    run.View().PostFromPage(kPage, L"{}");  // the page is up
  });
  // WM_CLOSE, the system menu's close and Quit are three separate routes, and each must ask the
  // hook once. The posts return at once, so the OnUi below waits for them.
  PostMessageW(window, WM_CLOSE, 0, 0);
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  run.shell().Quit();
  run.OnUi([&] {});  // after the three requests
  EXPECT_EQ(asked.load(), 3);
  run.OnUi([&] { EXPECT_TRUE(IsWindow(window)); });
  EXPECT_FALSE(run.state().closed);
  EXPECT_EQ(run.quit_questions(), 0) << "the page asks while it can";

  keep_open = false;
  run.shell().Quit();
  // With the hook now answering false, Quit ends the run: the fourth question, then the web view
  // and the window close.
  Status status = run.Finish();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(asked.load(), 4);
  EXPECT_TRUE(run.state().closed) << "the web view is closed with the window";
  EXPECT_FALSE(IsWindow(window));
  // Nothing reaches a shell whose window has gone.
  EXPECT_FALSE(run.shell().Dispatch([] {}));
}

TEST(WinShellDialogs, AnswerOnTheWindowThreadWithTheWindowAsOwner) {
  struct Seen {
    DWORD thread;
    HWND owner;
    FileDialogRequest request;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  WinShellConfig config;
  // Records thread, owner and request. A folder request answers "" as if cancelled, and a save
  // builds on the suggested name; e.g. "bericht.pdf" gives "C:\out\bericht.pdf".
  config.dialogs = [&](HWND owner, const FileDialogRequest& request) -> std::string {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({GetCurrentThreadId(), owner, request});
    if (request.kind == FileDialogKind::kSelectFolder) return "";  // cancelled
    return request.kind == FileDialogKind::kSave ? "C:\\out\\" + request.suggested_name
                                                 : "C:\\in\\\u00e4.txt";
  };
  Running run(config);
  ASSERT_TRUE(run.WaitStarted());
  // Called from the test thread; the dialog port still runs on the window thread, and the answer
  // comes back to this call.
  EXPECT_EQ(run.shell().OpenFileDialog("W\u00e4hle eine Datei"), "C:\\in\\\u00e4.txt");
  EXPECT_EQ(run.shell().OpenFolderDialog("W\u00e4hle einen Ordner"), "");
  EXPECT_EQ(run.shell().SaveFileDialog("Speichern unter...", "bericht.pdf"),
            "C:\\out\\bericht.pdf");
  HWND window = nullptr;
  run.OnUi([&] { window = run.Window(); });
  // seen is read without the lock, because each of the three calls returned only after its dialog
  // had run.
  ASSERT_EQ(seen.size(), 3u);
  const FileDialogKind kinds[] = {FileDialogKind::kOpenFile, FileDialogKind::kSelectFolder,
                                  FileDialogKind::kSave};
  const char* titles[] = {"W\u00e4hle eine Datei", "W\u00e4hle einen Ordner", "Speichern unter..."};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].thread, run.ui_thread());
    EXPECT_EQ(seen[i].owner, window);
    EXPECT_EQ(seen[i].request.kind, kinds[i]);
    EXPECT_EQ(seen[i].request.title, titles[i]);
  }
  EXPECT_EQ(seen[2].request.suggested_name, "bericht.pdf");

  run.shell().Quit();
  ASSERT_TRUE(run.Finish().ok());
  // After the window has gone a dialog answers "" at once.
  EXPECT_EQ(run.shell().OpenFileDialog(""), "");
  // The port is not called once the window has gone.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(WinShellExternal, OnlyWebAndMailAddressesLeave) {
  std::vector<std::string> opened;
  WinShellConfig config;
  config.open_external = [&](const std::string& uri) { opened.push_back(uri); };
  Running run(config);
  ASSERT_TRUE(run.WaitStarted());
  // Only the https address and the mailto address reach the port. file:, a settings scheme,
  // javascript: and an address containing CR LF are refused.
  for (const char* uri : {"https://www.velmorin.example/download",
                          "mailto:?subject=a%20b&body=", "file:///C:/Windows/System32/calc.exe",
                          "ms-settings:privacy", "javascript:alert(1)", "https://x\r\n.example/"}) {
    run.shell().OpenExternal(uri);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://www.velmorin.example/download",
                                              "mailto:?subject=a%20b&body="}));
}

TEST(WinShellRuntimeVersion, OnlyARecentEnoughVersionCounts) {
  // The cases put the boundary between 114.0.1774.29 and 114.0.1774.30: a version one lower in the
  // third or fourth field fails, and a larger first field passes, even 1000. Text after a space is
  // ignored. A missing or extra field, a negative field or text without numbers fails.
  const std::pair<const char*, bool> cases[] = {
      {"114.0.1774.30", true},       {"114.0.1774.31", true},  {"120.0.2210.61", true},
      {"131.0.2903.112 beta", true}, {"114.0.1774.29", false}, {"114.0.1773.99", false},
      {"109.0.1518.78", false},      {"99.0.1150.30", false},  {"1000.0.0.0", true},
      {"fake 1.0", false},           {"114.0.1774", false},    {"", false},
      {"114.0.1774.30.1", false},    {"114.0.-1.30", false},
  };
  for (const auto& [version, usable] : cases) {
    EXPECT_EQ(RuntimeVersionAtLeast(version, kMinimumRuntimeVersion), usable) << version;
  }
}

// One row of the runtime offer: the version present before, how the user and the installer behave,
// and what the run should show.
struct RuntimeCase {
  const char* name;
  const char* version_before;  // "" for none
  bool accept;
  bool install_ok;
  bool present_after;
  bool runs;           // the window opens
  int failures_told;   // messages about a failed installation
  const char* reason;  // part of the message told
};

class WinShellRuntime : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(WinShellRuntime, MissingRuntimeIsOfferedForInstallation) {
  const RuntimeCase& c = GetParam();
  FakeWebViewState state;
  // An empty version_before means no runtime at all, which available_version reports as a
  // NotFoundError.
  state.version = *c.version_before ? Result<std::string>(std::string(c.version_before))
                                    : Result<std::string>(NotFoundError("no runtime"));
  std::atomic<int> asked{0};
  std::atomic<int> installs{0};
  std::vector<std::string> told;
  WinShellConfig config;
  config.installer = [&] {
    RuntimeInstaller installer;
    installer.ask = [&] {
      ++asked;
      return c.accept;
    };
    // The install may change state.version, which the fake runtime reads on each call, so the
    // shell's check after installing sees the new version.
    installer.install = [&]() -> Status {
      ++installs;
      if (c.present_after) state.version = std::string("130.0.2849.80");
      return c.install_ok ? Status::Ok() : UnavailableError("download failed");
    };
    installer.report_failure = [&](const std::string& reason) { told.push_back(reason); };
    return installer;
  };
  Running run(config, &state);
  // A run that opens must be quit. One that does not open ends by itself, before any environment
  // or window is made.
  if (c.runs) {
    ASSERT_TRUE(run.WaitStarted());
    run.shell().Quit();
    EXPECT_TRUE(run.Finish().ok());
  } else {
    Status status = run.Finish();
    EXPECT_FALSE(status.ok());
    // environments_made is atomic because the test thread reads it while the window thread may
    // write it.
    EXPECT_EQ(state.environments_made.load(), 0) << "no web view without a runtime";
    EXPECT_EQ(state.parent, nullptr) << "no window";
  }
  // The offer is made exactly once in every case, whether the runtime is missing or too old.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(installs.load(), c.accept ? 1 : 0);
  EXPECT_EQ(static_cast<int>(told.size()), c.failures_told);
  if (!told.empty()) {
    EXPECT_NE(told[0].find(c.reason), std::string::npos) << told[0];
  }
}

// A failure is told only when an accepted installation still leaves no usable runtime. The version
// found afterwards decides, not the installer's status, as FailedButPresentAfter shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinShellRuntime,
    ::testing::Values(
        RuntimeCase{"Declined", "", false, false, false, false, 0, ""},
        RuntimeCase{"InstallFails", "", true, false, false, false, 1, "download failed"},
        RuntimeCase{"InstalledButNotFound", "", true, true, false, false, 1,
                    "or later was found after the installation"},
        RuntimeCase{"Installed", "", true, true, true, true, 0, ""},
        // The bootstrapper failed, yet a runtime is there now.
        RuntimeCase{"FailedButPresentAfter", "", true, false, true, true, 0, ""},
        // Too old for drops: offered like a missing one.
        RuntimeCase{"TooOldDeclined", "109.0.1518.78", false, false, false, false, 0, ""},
        RuntimeCase{"TooOldUpdated", "109.0.1518.78", true, true, true, true, 0, ""},
        RuntimeCase{"TooOldStaysOld", "109.0.1518.78", true, true, false, false, 1,
                    "or later was found after the installation"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartFailureCase {
  const char* name;
  // Sets up one failure, in the state or in the config, before the run starts.
  std::function<void(FakeWebViewState&, WinShellConfig&)> arrange;
  const char* reason;  // part of the error and of the text shown
};

class WinShellStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

// A failed start ends the run with its error, and the user sees it once in a
// message box: the program has no console.
TEST_P(WinShellStartFailure, IsShownOnceAndEndsTheRun) {
  const StartFailureCase& c = GetParam();
  FakeWebViewState state;
  WinShellConfig config;
  c.arrange(state, config);
  Running run(config, &state);
  Status status = run.Finish();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find(c.reason), std::string::npos) << status.message();
  std::vector<std::string> shown = run.ErrorsShown();
  ASSERT_EQ(shown.size(), 1u);
  // The message box text is kStartFailedText followed by the run's own message, so the two can be
  // checked against each other.
  EXPECT_EQ(shown[0], kStartFailedText + status.message());
  EXPECT_EQ(run.startups(), 0) << "no start-up hook without a page";
  // When the start fails after a controller was made (e.g. NoPage), that controller is closed;
  // where none was made, both counts stay 0.
  EXPECT_EQ(state.controllers_made, state.controllers_closed) << "a web view made is closed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinShellStartFailure,
    ::testing::Values(StartFailureCase{"LoaderMissing",
                                       [](FakeWebViewState&, WinShellConfig& config) {
                                         // Replaces the runtime factory itself, so the fake
                                         // runtime and the state are never touched.
                                         config.runtime = []() -> Result<WebViewRuntime> {
                                           return NotFoundError(
                                               "WebView2Loader.dll is missing beside the program");
                                         };
                                       },
                                       "WebView2Loader.dll is missing"},
                      StartFailureCase{"EnvironmentFails",
                                       [](FakeWebViewState& state, WinShellConfig&) {
                                         // The expected message carries the HRESULT in
                                         // hexadecimal, so its formatting is checked too.
                                         state.environment_result = E_ACCESSDENIED;
                                       },
                                       "environment could not be made (0x80070005)"},
                      StartFailureCase{"ControllerFails",
                                       [](FakeWebViewState& state, WinShellConfig&) {
                                         state.controller_result = E_OUTOFMEMORY;
                                       },
                                       "the web view could not be made (0x8007000E)"},
                      StartFailureCase{
                          "NoPage",
                          [](FakeWebViewState& state, WinShellConfig&) { state.no_page = true; },
                          "the web view has no page"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WinShellStartFailure, ADeclinedInstallationIsNotShownAgain) {
  FakeWebViewState state;
  // A declined installation fails the run, yet no error box is shown.
  state.version = NotFoundError("no runtime");
  Running run(WinShellConfig{}, &state);  // declines
  EXPECT_FALSE(run.Finish().ok());
  EXPECT_TRUE(run.ErrorsShown().empty());
}

// The web view's processes die; the shell brings the page back, and until the
// page answers again a refused close is asked natively.
TEST(WinShellCrash, ADeadPageIsLoadedAgainAndADeadBrowserGetsANewWebView) {
  FakeWebViewState state;
  WinShellConfig config;
  Running run(config, &state);
  ASSERT_TRUE(run.WaitStarted());
  run.OnUi([&] {
    // A GPU process exit needs nothing from the shell. The render process exit reloads the page in
    // the same web view, so navigations goes from 1 to 2 and no controller is made.
    run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
    run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  });
  run.OnUi([&] {});  // the recovery, queued behind the event
  EXPECT_EQ(state.navigations, 2) << "the page is loaded again (the GPU process restarts itself)";
  EXPECT_FALSE(state.navigation_cancelled);
  EXPECT_EQ(state.controllers_made, 1);

  // A browser process exit makes a new environment and a new controller and closes the old one.
  // state.view must then point at the new view, parented to the same window.
  run.OnUi(
      [&] { run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED); });
  run.OnUi([&] {});
  EXPECT_EQ(state.environments_made.load(), 2);
  EXPECT_EQ(state.controllers_made, 2);
  EXPECT_EQ(state.controllers_closed, 1) << "the dead web view is let go";
  run.OnUi([&] {
    ASSERT_NE(state.view, nullptr);
    EXPECT_EQ(state.parent, run.Window());
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(state.navigations, 3);
    EXPECT_FALSE(state.navigation_cancelled);
    // The new web view has the runtime and serves the page like the first.
    EXPECT_EQ(state.injected_scripts.size(), 2u);
    EXPECT_EQ(run.View().Request(kPage).status, 200);
    run.View().PostFromPage(kPage, L"{\"id\":1,\"method\":\"Echo\",\"params\":[]}");
  });
  EXPECT_EQ(run.Calls().size(), 1u) << "the new page reaches the backend";
  EXPECT_EQ(run.startups(), 1) << "the start-up hook runs once per run";
  EXPECT_TRUE(run.ErrorsShown().empty());
  run.shell().Quit();
  EXPECT_TRUE(run.Finish().ok());
}

TEST(WinShellCrash, APageThatKeepsDyingIsGivenUpAndSaysSoOnce) {
  FakeWebViewState state;
  Running run(WinShellConfig{}, &state);
  ASSERT_TRUE(run.WaitStarted());
  // Six render process exits in a row: the shell reloads three times (navigations is 1 at the
  // start plus 3), then gives up and shows the page-lost text once.
  for (int i = 0; i < 6; ++i) {
    run.OnUi(
        [&] { run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED); });
    run.OnUi([&] {});
  }
  EXPECT_EQ(state.navigations, 4) << "the start and three more";
  ASSERT_EQ(run.ErrorsShown().size(), 1u);
  // rfind at position 0 tests that the text starts with kPageLostText.
  EXPECT_EQ(run.ErrorsShown()[0].rfind(kPageLostText, 0), 0u) << run.ErrorsShown()[0];
  run.OnUi([&] { EXPECT_TRUE(IsWindow(run.Window())) << "the window stays for a transfer"; });
}

TEST(WinShellCrash, ANewWebViewThatCannotBeMadeLeavesTheWindowOpen) {
  FakeWebViewState state;
  Running run(WinShellConfig{}, &state);
  ASSERT_TRUE(run.WaitStarted());
  run.OnUi([&] {
    // Set before the failure so that the request for a new controller fails. The error is shown,
    // but the run, which had started, still ends ok on Quit.
    state.controller_result = E_FAIL;
    run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  });
  run.OnUi([&] {});
  ASSERT_EQ(run.ErrorsShown().size(), 1u);
  EXPECT_NE(run.ErrorsShown()[0].find("the web view could not be made"), std::string::npos);
  run.OnUi([&] { EXPECT_TRUE(IsWindow(run.Window())); });
  run.shell().Quit();
  EXPECT_TRUE(run.Finish().ok()) << "a run that started ends without an error";
}

TEST(WinShellCrash, WhileThePageCannotAnswerARefusedCloseIsAskedNatively) {
  std::atomic<int> hook_asked{0};
  WinShellConfig config;
  // The hook always refuses, so each close depends on who is asked: the page while it answers, the
  // native question while it does not.
  config.before_close = [&] {
    ++hook_asked;
    return true;  // a transfer is registered
  };
  FakeWebViewState state;
  Running run(config, &state);
  ASSERT_TRUE(run.WaitStarted());
  HWND window = nullptr;
  run.OnUi([&] {
    window = run.Window();
    run.View().PostFromPage(kPage, L"{}");
  });
  PostMessageW(window, WM_CLOSE, 0, 0);
  run.OnUi([&] {});
  // With the page answering, the refused close went to the page.
  EXPECT_EQ(run.quit_questions(), 0) << "the live page is asked";

  run.OnUi([&] {
    // An unresponsive render process also counts as a page that cannot answer.
    run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  });
  run.OnUi([&] {});
  // "No": the transfer runs on, and each close asks again.
  PostMessageW(window, WM_CLOSE, 0, 0);
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  run.OnUi([&] {});
  // Two refused closes while the page is dead ask natively twice; the hook has been asked once per
  // close, three times in all.
  EXPECT_EQ(run.quit_questions(), 2);
  EXPECT_EQ(hook_asked.load(), 3);
  run.OnUi([&] { EXPECT_TRUE(IsWindow(window)); });

  // The page of the new web view answers again: it asks.
  run.OnUi([&] { run.View().PostFromPage(kPage, L"{}"); });
  PostMessageW(window, WM_CLOSE, 0, 0);
  run.OnUi([&] {});
  // Still 2: the message from the page marked it as answering again.
  EXPECT_EQ(run.quit_questions(), 2);

  // Dead again, and "Yes": the run ends.
  run.OnUi([&] { run.View().FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED); });
  run.OnUi([&] {});
  // The native question now answers yes, so this close ends the run, bringing quit_questions to 3.
  run.AnswerQuit(true);
  PostMessageW(window, WM_CLOSE, 0, 0);
  Status status = run.Finish();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(run.quit_questions(), 3);
}

TEST(WinShellWindow, KeysGoToThePageAndItsPopUpsFollowTheWindow) {
  FakeWebViewState state;
  Running run(WinShellConfig{}, &state);
  ASSERT_TRUE(run.WaitStarted());
  run.OnUi([&] {
    HWND window = run.Window();
    const int focused = state.move_focus;
    // Activation and focus each call MoveFocus once and deactivation does not, so the three
    // messages raise the count by 2.
    SendMessageW(window, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
    EXPECT_EQ(state.move_focus, focused + 1) << "activated";
    SendMessageW(window, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
    EXPECT_EQ(state.move_focus, focused + 1) << "deactivated";
    SendMessageW(window, WM_SETFOCUS, 0, 0);
    EXPECT_EQ(state.move_focus, focused + 2) << "focused";

    const int moved = state.position_changes;
    RECT r;
    GetWindowRect(window, &r);
    // The count is only checked to grow, since a move may send more than one notification to the
    // controller.
    SetWindowPos(window, nullptr, r.left + 40, r.top + 30, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_GT(state.position_changes, moved);

    // Moved to a monitor of another DPI: the rectangle Windows suggests.
    RECT suggested = {r.left + 10, r.top + 20, r.left + 10 + 700, r.top + 20 + 900};
    // MAKEWPARAM(144, 144) gives the new DPI in both words. The shell must take the suggested
    // rectangle as given, e.g. its 700x900 size, and refit the web view.
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT now;
    GetWindowRect(window, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.top, suggested.top);
    EXPECT_EQ(now.right - now.left, 700);
    EXPECT_EQ(now.bottom - now.top, 900);
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(state.bounds.right, client.right) << "the web view follows";
  });
}

TEST(WinShellWindow, WorkThatThrowsOnTheWindowThreadIsReportedAndTheWindowGoesOn) {
  Running run(WinShellConfig{});
  ASSERT_TRUE(run.WaitStarted());
  // A std::exception and a value of another type both escape from dispatched work. Each dispatch
  // succeeds, and the queue still runs the next task.
  ASSERT_TRUE(run.shell().Dispatch([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(run.shell().Dispatch([] { throw 42; }));
  std::atomic<bool> after{false};
  run.OnUi([&] { after = true; });
  EXPECT_TRUE(after.load()) << "the queue goes on";
  run.OnUi([&] { EXPECT_TRUE(IsWindow(run.Window())); });
  run.shell().Quit();
  EXPECT_TRUE(run.Finish().ok());
}

}  // namespace
}  // namespace velmorin
