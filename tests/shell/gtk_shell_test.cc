// The GTK shell in this process, on a private Xvfb display and D-Bus bus,
// showing a small test page (tests/shell/page) that drives each scenario
// and reports what it saw through the bridge.
#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/gtk/main_thread.h"
#include "tests/shell/x_session.h"

namespace velmorin {

EmbeddedFiles TestPageFiles();

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error = session_.Start();
    ASSERT_EQ(error, "");
    session_.ExportToThisProcess();
  }
  void TearDown() override { session_.Stop(); }
  static testing::XSession& session() { return session_; }

 private:
  static inline testing::XSession session_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Stands in for the bridge: named handlers, each call on a thread of its own.
class FakeBridge {
 public:
  struct Outcome {
    bool ok = true;
    std::string json = "null";
  };
  using Handler = std::function<Outcome(const json& params)>;

  ~FakeBridge() { JoinAll(); }

  void On(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }

  std::vector<std::string> Methods() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
  }

  void Handle(const std::string& message, GtkShell::Reply reply) {
    json call = json::parse(message);
    auto it = handlers_.find(call["method"].get<std::string>());
    ASSERT_NE(it, handlers_.end()) << message;
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([handler = it->second, call, reply] {
      Outcome outcome = handler(call["params"]);
      reply(call["id"].get<int64_t>(), outcome.ok, outcome.json);
    });
  }

  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  std::map<std::string, Handler> handlers_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// One run of a shell with the test page; the page's scenario is `scenario`.
class ShellRun {
 public:
  explicit ShellRun(const std::string& scenario) {
    config.files = TestPageFiles();
    config.icon_path = "icon.png";
    bridge.On("Scenario", [scenario](const json&) {
      return FakeBridge::Outcome{true, json(scenario).dump()};
    });
    bridge.On("Report", [this](const json& params) {
      report.Set(params.at(0));
      shell->Quit();
      return FakeBridge::Outcome{};
    });
  }

  // Runs until the window has gone, for at most `limit`; answers Run()'s
  // status. On time-out the window is closed and timed_out is set.
  Status Go(std::chrono::seconds limit) {
    auto user_before_close = config.before_close;
    config.before_close = [this, user_before_close] {
      if (timed_out) return false;
      return user_before_close ? user_before_close() : false;
    };
    shell = std::make_unique<GtkShell>(config);
    shell->SetMessageHandler(bridge.Methods(),
                             [this](const std::string& message, GtkShell::Reply reply) {
                               bridge.Handle(message, std::move(reply));
                             });
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        timed_out = true;
        shell->Quit();
      }
    });
    Status status = shell->Run();
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    bridge.JoinAll();
    return status;
  }

  // Runs `fn` on the main loop and waits for its result.
  template <typename F>
  auto OnMain(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    auto result = std::make_shared<OneShot<T>>();
    if (!shell->Dispatch([fn, result] { result->Set(fn()); })) return T{};
    return result->Wait();
  }

  GtkShellConfig config;
  FakeBridge bridge;
  std::unique_ptr<GtkShell> shell;
  std::atomic<bool> timed_out{false};
  OneShot<json> report;
};

// The shell's main window (main thread only).
GtkWindow* MainWindow() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_APPLICATION_WINDOW(l->data)) found = GTK_WINDOW(l->data);
  }
  g_list_free(windows);
  return found;
}

// A visible file chooser dialog titled `title` (main thread only).
GtkWidget* FileChooserTitled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) && t && title == t) found = w;
  }
  g_list_free(windows);
  return found;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(GtkShellTest, BridgeEventsEmbeddedFilesAndNavigation) {
  ShellRun run("bridge");
  run.bridge.On("Echo", [](const json& p) { return FakeBridge::Outcome{true, p.at(0).dump()}; });
  run.bridge.On("Args", [](const json& p) { return FakeBridge::Outcome{true, p.dump()}; });
  run.bridge.On("Fail", [](const json&) {
    return FakeBridge::Outcome{false, json("Fehler: ungültiger Code").dump()};
  });
  run.bridge.On("BadJson", [](const json&) { return FakeBridge::Outcome{true, "{not json"}; });
  run.bridge.On("Slow", [](const json&) {
    std::this_thread::sleep_for(400ms);
    return FakeBridge::Outcome{};
  });
  run.bridge.On("EmitEvents", [&run](const json&) {
    run.shell->EmitEvent("ping", nlohmann::ordered_json::array({1, "zwei", {{"drei", 3}}}));
    run.shell->EmitEvent("ping", nlohmann::ordered_json::array());
    run.shell->EmitEvent("bare", nullptr);
    return FakeBridge::Outcome{};
  });

  ASSERT_TRUE(run.Go(30s).ok());
  ASSERT_FALSE(run.timed_out) << "the page never reported";
  json r = run.report.Wait();
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["runtimeAtStart"], true);
  EXPECT_EQ(r["methods"], json(run.bridge.Methods()));
  EXPECT_EQ(r["echo"], json::parse(R"({"a":[1,"ü",null],"b":true})"));
  EXPECT_EQ(r["noArgs"], json::array());
  EXPECT_EQ(r["twoArgs"], json::parse(R"(["one",2])"));
  EXPECT_EQ(r["fail"], json::parse(R"({"isError":true,"message":"Fehler: ungültiger Code"})"));
  EXPECT_EQ(r["badJson"], "invalid reply from the backend");
  EXPECT_EQ(r["order"], json::parse(R"(["quick","slow"])"));
  EXPECT_EQ(r["events"]["first"], json::parse(R"([[1,"zwei",{"drei":3}],[]])"));
  EXPECT_EQ(r["events"]["second"], r["events"]["first"]);
  EXPECT_EQ(r["events"]["removed"], json::array());
  EXPECT_EQ(r["events"]["bare"], json::parse("[0]"));
  for (const char* path : {"index.html", "test.js", "/"}) {
    SCOPED_TRACE(path);
    const json& f = r["files"][path];
    EXPECT_EQ(f["status"], 200);
    EXPECT_EQ(f["cacheControl"], "no-cache, no-store, must-revalidate");
    EXPECT_EQ(f["pragma"], "no-cache");
    EXPECT_EQ(f["expires"], "0");
  }
  EXPECT_EQ(r["files"]["index.html"]["type"], "text/html; charset=utf-8");
  EXPECT_EQ(r["files"]["test.js"]["type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(r["missing"]["status"], 404);
  EXPECT_EQ(r["missing"]["cacheControl"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r["popup"], true);
  EXPECT_EQ(r["stayed"], true);
}

TEST(GtkShellTest, WindowStartupHookAndCloseProtection) {
  ShellRun run("ready");
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> startups{0};
  std::atomic<bool> startup_off_main{false};
  std::atomic<Shell*> startup_shell{nullptr};
  std::atomic<int> close_requests{0};
  std::atomic<bool> close_off_main{false};
  run.config.on_startup = [&](Shell& shell) {
    ++startups;
    startup_off_main = std::this_thread::get_id() != main_thread;
    startup_shell = &shell;
  };
  run.config.before_close = [&] {
    if (std::this_thread::get_id() != main_thread) close_off_main = true;
    return ++close_requests <= 2;  // refuse the first two requests
  };

  struct WindowFacts {
    std::string title;
    int width = 0, height = 0;
    bool has_icon = false, resizable = false, decorated = false;
    GdkRGBA background{};
  };
  std::promise<WindowFacts> facts_promise;
  std::promise<bool> still_open_promise;
  run.bridge.On("Ready", [&](const json&) {
    facts_promise.set_value(run.OnMain([] {
      WindowFacts f;
      GtkWindow* w = MainWindow();
      if (w == nullptr) return f;
      f.title = gtk_window_get_title(w);
      gtk_window_get_size(w, &f.width, &f.height);
      f.has_icon = gtk_window_get_icon(w) != nullptr;
      f.resizable = gtk_window_get_resizable(w);
      f.decorated = gtk_window_get_decorated(w);
      webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))),
                                           &f.background);
      return f;
    }));
    // Two close requests, as from the window's close button: both refused.
    for (int i = 0; i < 2; ++i)
      run.OnMain([] {
        gtk_window_close(MainWindow());
        return true;
      });
    Eventually([&] { return close_requests >= 2; });
    std::this_thread::sleep_for(200ms);
    still_open_promise.set_value(run.OnMain(
        [] { return MainWindow() && gtk_widget_get_visible(GTK_WIDGET(MainWindow())); }));
    // A quit request from a worker passes the hook too, which now lets go.
    run.shell->Quit();
    return FakeBridge::Outcome{};
  });

  ASSERT_TRUE(run.Go(30s).ok());
  EXPECT_FALSE(run.timed_out);
  WindowFacts f = facts_promise.get_future().get();
  EXPECT_EQ(f.title, "Velmorin");
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 860);
  EXPECT_TRUE(f.has_icon);
  EXPECT_TRUE(f.resizable);
  EXPECT_TRUE(f.decorated);
  EXPECT_NEAR(f.background.red * 255, 15, 0.01);
  EXPECT_NEAR(f.background.green * 255, 31, 0.01);
  EXPECT_NEAR(f.background.blue * 255, 26, 0.01);
  EXPECT_EQ(f.background.alpha, 1.0);
  EXPECT_TRUE(still_open_promise.get_future().get());
  EXPECT_EQ(close_requests, 3);
  EXPECT_FALSE(close_off_main) << "close requests are decided on the window's thread";
  EXPECT_EQ(startups, 1);
  EXPECT_TRUE(startup_off_main);
  EXPECT_EQ(startup_shell.load(), run.shell.get());
}

}  // namespace
}  // namespace velmorin
