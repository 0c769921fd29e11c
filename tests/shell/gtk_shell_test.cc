// The GTK shell in this process, on a private Xvfb display and D-Bus bus,
// showing a small test page (tests/shell/page) that drives each scenario
// and reports what it saw through the bridge.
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

#include "shell/common/one_shot.h"
#include "shell/desktop_shell.h"
#include "shell/gtk/glib_ptr.h"
#include "tests/shell/x_session.h"
#include "tests/support/temp_folder.h"

namespace velmorin {

// Returns the embedded files of the test page that each ShellRun serves.
EmbeddedFiles TestPageFiles();

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One private X session for the whole binary, started before any test and exported into this
// process's environment so GTK and the bus clients find it.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error = session_.Start();
    ASSERT_EQ(error, "");
    session_.ExportToThisProcess();
    ::setenv("NO_AT_BRIDGE", "1", 1);  // these tests do not look at the accessibility tree
  }
  void TearDown() override { session_.Stop(); }
  static testing::XSession& session() { return session_; }

 private:
  // Shared by every test; static so helpers can reach it through session() without an instance.
  static inline testing::XSession session_;
};

// Registered during static initialisation; gtest takes ownership of the environment object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Stands in for the bridge: named handlers, each call on a thread of its own.
class FakeBridge {
 public:
  // The handler's reply: ok false makes the page see an error, and json is sent as is, so a
  // handler can also send text that is not JSON.
  struct Outcome {
    bool ok = true;
    std::string json = "null";
  };
  using Handler = std::function<Outcome(const json& params)>;

  // Joins remaining handler threads, so none outlives the handlers and replies it captured.
  ~FakeBridge() { JoinAll(); }

  // Handlers must be registered before ShellRun::Go, which hands Methods() to the shell once.
  void On(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }

  std::vector<std::string> Methods() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
  }

  // Finds the handler by the call's method and runs it on a new thread, so a slow handler blocks
  // neither the main loop nor later calls; the reply carries the call's id. An unknown method
  // fails the test and gets no reply.
  void Handle(const std::string& message, DesktopShell::Reply reply) {
    json call = json::parse(message);
    auto it = handlers_.find(call["method"].get<std::string>());
    ASSERT_NE(it, handlers_.end()) << message;
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([handler = it->second, call, reply] {
      Outcome outcome = handler(call["params"]);
      reply(call["id"].get<int64_t>(), outcome.ok, outcome.json);
    });
  }

  // Swaps the list out under the lock and joins outside it, so Handle can still add threads
  // meanwhile; threads added after the swap are joined by a later call or by the destructor.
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
  // Every run answers Scenario with the scenario name as a JSON string, and Report stores the
  // page's first argument and then quits the shell.
  explicit ShellRun(const std::string& scenario) {
    config.files = TestPageFiles();
    config.icon_path = "icon.png";
    bridge.On("Scenario", [scenario](const json&) {
      return FakeBridge::Outcome{true, json(scenario).dump()};
    });
    bridge.On("Report", [this](const json& params) {
      // Set before Quit, so report.Wait after Go always finds it.
      report.Set(params.at(0));
      shell->Quit();
      return FakeBridge::Outcome{};
    });
  }

  // Runs until the window has gone, for at most `limit`; answers Run()'s
  // status. On time-out the window is closed and timed_out is set.
  Status Go(std::chrono::seconds limit) {
    // Wraps the test's own hook: after a watchdog time-out the window is always let go; otherwise
    // the test's hook decides, and no hook means close.
    auto user_before_close = config.before_close;
    config.before_close = [this, user_before_close] {
      if (timed_out) return false;
      return user_before_close ? user_before_close() : false;
    };
    // Built here rather than in the constructor, so a test can still change config after making
    // the ShellRun.
    shell = std::make_unique<DesktopShell>(config);
    shell->SetMessageHandler(bridge.Methods(),
                             [this](const std::string& message, DesktopShell::Reply reply) {
                               bridge.Handle(message, std::move(reply));
                             });
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // If Run has not returned within limit, sets timed_out (read by the wrapped hook) and asks the
    // shell to quit.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        timed_out = true;
        shell->Quit();
      }
    });
    // Blocks in the main loop until the window has gone.
    Status status = shell->Run();
    {
      std::lock_guard<std::mutex> lock(mu);
      // done is set under the lock and then notified, so the watchdog wakes at once and does not
      // quit a finished shell.
      done = true;
    }
    cv.notify_all();
    // Watchdog and handler threads are joined before returning, so none of them touches the shell
    // after Go.
    watchdog.join();
    bridge.JoinAll();
    return status;
  }

  // Runs `fn` on the main loop and waits for its result.
  template <typename F>
  auto OnMain(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    // Shared, so the posted closure keeps the result alive however the two sides finish.
    auto result = std::make_shared<OneShot<T>>();
    // If Dispatch refuses the work, a default T is returned at once instead of waiting forever.
    if (!shell->Dispatch([fn, result] { result->Set(fn()); })) return T{};
    return result->Wait();
  }

  DesktopShellConfig config;
  FakeBridge bridge;
  std::unique_ptr<DesktopShell> shell;
  std::atomic<bool> timed_out{false};
  OneShot<json> report;
};

// The shell's main window (main thread only).
GtkWindow* MainWindow() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // Keeps the last GtkApplicationWindow among the toplevels; null once none is left.
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_APPLICATION_WINDOW(l->data)) found = GTK_WINDOW(l->data);
  }
  // Frees the list only; the windows are not owned by it.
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
    // Only a visible chooser whose title equals `title` matches; a window without a title never
    // does.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) && t && title == t) found = w;
  }
  g_list_free(windows);
  return found;
}

// Polls every 20 ms until the condition holds, and answers false once limit has passed; meant for
// worker threads, because it sleeps.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The page runs the "bridge" scenario and reports; the handlers cover echo, argument lists, a
// failed call, a reply that is not JSON, a slow call a later quick one must overtake, and events
// emitted from a handler thread.
TEST(GtkShellTest, BridgeEventsEmbeddedFilesAndNavigation) {
  ShellRun run("bridge");
  run.bridge.On("Echo", [](const json& p) { return FakeBridge::Outcome{true, p.at(0).dump()}; });
  run.bridge.On("Args", [](const json& p) { return FakeBridge::Outcome{true, p.dump()}; });
  run.bridge.On("Fail", [](const json&) {
    return FakeBridge::Outcome{false, json("Fehler: ungültiger Code").dump()};
  });
  run.bridge.On("BadJson", [](const json&) { return FakeBridge::Outcome{true, "{not json"}; });
  // Sleeps 400 ms, so a quick call made after it answers first, as "order" checks.
  run.bridge.On("Slow", [](const json&) {
    std::this_thread::sleep_for(400ms);
    return FakeBridge::Outcome{};
  });
  // Emitted from the handler's worker thread: "ping" with mixed arguments, "ping" with an empty
  // list, and "bare" with no arguments.
  run.bridge.On("EmitEvents", [&run](const json&) {
    run.shell->EmitEvent("ping", nlohmann::ordered_json::array({1, "zwei", {{"drei", 3}}}));
    run.shell->EmitEvent("ping", nlohmann::ordered_json::array());
    run.shell->EmitEvent("bare", nullptr);
    return FakeBridge::Outcome{};
  });

  ASSERT_TRUE(run.Go(60s).ok());
  // timed_out means the watchdog closed the window before the page reported.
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
  // The root path is served with status 200 and the same no-cache headers as the named files.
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
  // A missing file gets 404 and still carries the no-cache header.
  EXPECT_EQ(r["missing"]["status"], 404);
  EXPECT_EQ(r["missing"]["cacheControl"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r["popup"], true);
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(r["reloadRefused"], true);
}

// before_close refuses the first two close requests and allows the third, which comes from Quit;
// the start-up hook must run once, off the main thread, with this run's shell.
TEST(GtkShellTest, WindowStartupHookAndCloseProtection) {
  ShellRun run("ready");
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> startups{0};
  std::atomic<bool> startup_off_main{false};
  std::atomic<Shell*> startup_shell{nullptr};
  std::atomic<int> close_requests{0};
  std::atomic<bool> close_off_main{false};
  // Records how often, on which thread and with which Shell the start-up hook runs.
  run.config.on_startup = [&](Shell& shell) {
    ++startups;
    startup_off_main = std::this_thread::get_id() != main_thread;
    startup_shell = &shell;
  };
  run.config.before_close = [&] {
    if (std::this_thread::get_id() != main_thread) close_off_main = true;
    return ++close_requests <= 2;  // refuse the first two requests
  };

  // Read on the main thread, where GTK calls must run, and handed back through a promise.
  struct WindowFacts {
    std::string title;
    int width = 0, height = 0;
    bool has_icon = false, resizable = false, decorated = false;
    GdkRGBA background{};
  };
  std::promise<WindowFacts> facts_promise;
  std::promise<bool> still_open_promise;
  run.bridge.On("Ready", [&](const json&) {
    // Ready runs on a handler thread, so the window is inspected through OnMain.
    facts_promise.set_value(run.OnMain([] {
      WindowFacts f;
      GtkWindow* w = MainWindow();
      if (w == nullptr) return f;
      f.title = gtk_window_get_title(w);
      gtk_window_get_size(w, &f.width, &f.height);
      f.has_icon = gtk_window_get_icon(w) != nullptr;
      f.resizable = gtk_window_get_resizable(w);
      f.decorated = gtk_window_get_decorated(w);
      // The web view is the window's only child.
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
    // The hook answers inside the window's delete-event: a close it let
    // through would have destroyed the window before the main loop takes the
    // next call.
    Eventually([&] { return close_requests >= 2; });
    // Checked only after both refusals were seen: the window must still exist and be visible.
    still_open_promise.set_value(run.OnMain(
        [] { return MainWindow() && gtk_widget_get_visible(GTK_WIDGET(MainWindow())); }));
    // A quit request from a worker passes the hook too, which now lets go.
    run.shell->Quit();
    return FakeBridge::Outcome{};
  });

  ASSERT_TRUE(run.Go(60s).ok());
  EXPECT_FALSE(run.timed_out);
  WindowFacts f = facts_promise.get_future().get();
  EXPECT_EQ(f.title, "Velmorin");
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 860);
  EXPECT_TRUE(f.has_icon);
  EXPECT_TRUE(f.resizable);
  EXPECT_TRUE(f.decorated);
  // GdkRGBA components lie between 0 and 1, hence the scaling by 255 and the tolerance for
  // rounding.
  EXPECT_NEAR(f.background.red * 255, 15, 0.01);
  EXPECT_NEAR(f.background.green * 255, 31, 0.01);
  EXPECT_NEAR(f.background.blue * 255, 26, 0.01);
  EXPECT_EQ(f.background.alpha, 1.0);
  EXPECT_TRUE(still_open_promise.get_future().get());
  // Two requests from gtk_window_close and one from Quit.
  EXPECT_EQ(close_requests, 3);
  EXPECT_FALSE(close_off_main) << "close requests are decided on the window's thread";
  EXPECT_EQ(startups, 1);
  EXPECT_TRUE(startup_off_main);
  EXPECT_EQ(startup_shell.load(), run.shell.get());
}

// Waits for the dialog titled `title`, lets `act` answer it on the main
// thread, and answers whether the dialog was found.
bool AnswerDialog(ShellRun& run, const std::string& title,
                  const std::function<bool(GtkFileChooser*)>& act) {
  // Each attempt looks for the dialog on the main thread; act answers false when the chooser is
  // not ready, and the attempt is repeated until Eventually's limit.
  return Eventually([&] {
    return run.OnMain([&] {
      GtkWidget* dialog = FileChooserTitled(title);
      return dialog != nullptr && act(GTK_FILE_CHOOSER(dialog));
    });
  });
}

// For each dialog a second thread plays the user, finding and answering it on the main thread,
// while the handler thread blocks in the dialog call until the answer comes back.
TEST(GtkShellTest, FileDialogsBlockTheWorkerUntilAnswered) {
  ShellRun run("ready");
  const TempFolder tmp("gtk_shell_test_");
  const std::string dir = tmp.path();
  const std::string file = dir + "/chosen file.txt";
  // The file must exist for the chooser to select it.
  std::ofstream(file) << "x";
  struct Answers {
    std::string open, save, folder, left_open;
    std::string save_suggestion;
    bool modal = false;
  } answers;

  run.bridge.On("Ready", [&](const json&) {
    // Open: the user picks a file.
    std::thread user([&] {
      AnswerDialog(run, "Pick a file", [&](GtkFileChooser* chooser) {
        // The chooser must be modal and transient for the main window.
        answers.modal = gtk_window_get_modal(GTK_WINDOW(chooser)) &&
                        gtk_window_get_transient_for(GTK_WINDOW(chooser)) == MainWindow();
        gtk_file_chooser_select_filename(chooser, file.c_str());
        glib::CharPtr selected(gtk_file_chooser_get_filename(chooser));
        if (!selected || file != selected.get()) return false;  // still loading: try again
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        return true;
      });
    });
    answers.open = run.shell->OpenFileDialog("Pick a file");
    user.join();

    // Save: the suggested name is preset; the user accepts it in `dir`.
    user = std::thread([&] {
      AnswerDialog(run, "Save as", [&](GtkFileChooser* chooser) {
        glib::CharPtr name(gtk_file_chooser_get_current_name(chooser));
        answers.save_suggestion = name ? name.get() : "";
        // Changing the folder keeps the preset name, so the target becomes dir plus the suggested
        // name; until the chooser reports exactly that, the attempt is repeated.
        gtk_file_chooser_set_current_folder(chooser, dir.c_str());
        glib::CharPtr target(gtk_file_chooser_get_filename(chooser));
        if (!target || std::string(target.get()) != dir + "/report 1.txt") return false;
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        return true;
      });
    });
    answers.save = run.shell->SaveFileDialog("Save as", "report 1.txt");
    user.join();

    // Folder: the user cancels.
    user = std::thread([&] {
      AnswerDialog(run, "Pick a folder", [&](GtkFileChooser* chooser) {
        // A cancelled dialog answers "".
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return true;
      });
    });
    answers.folder = run.shell->OpenFolderDialog("Pick a folder");
    user.join();

    // A dialog still open when the window goes answers "".
    user = std::thread([&] {
      // Found and left unanswered; the main window is then destroyed while the dialog is still up,
      // and the pending call must come back with "".
      AnswerDialog(run, "Left open", [](GtkFileChooser*) { return true; });
      run.OnMain([] {
        gtk_widget_destroy(GTK_WIDGET(MainWindow()));
        return true;
      });
    });
    answers.left_open = run.shell->OpenFileDialog("Left open");
    user.join();
    return FakeBridge::Outcome{};
  });

  ASSERT_TRUE(run.Go(60s).ok());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(answers.open, file);
  EXPECT_TRUE(answers.modal);
  EXPECT_EQ(answers.save_suggestion, "report 1.txt");
  EXPECT_EQ(answers.save, dir + "/report 1.txt");
  EXPECT_EQ(answers.folder, "");
  EXPECT_EQ(answers.left_open, "");
  // After the run, dialogs answer at once.
  EXPECT_EQ(run.shell->OpenFileDialog("Too late"), "");
}

// A window from which the pointer can drag `uris` (main thread only). Once
// the X server has mapped it, it carries the object data "mapped".
GtkWidget* MakeDragSource(const std::vector<std::string>& uris) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 800, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  // Offers only text/uri-list, started with button 1 and copied.
  GtkTargetEntry target = {const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The URI list is copied to the heap and owned by the connection; the destroy notify deletes it
  // when the handler is disconnected or the widget goes.
  auto* list = new std::vector<std::string>(uris);
  g_signal_connect_data(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                     gpointer user_data) {
        auto* uris = static_cast<std::vector<std::string>*>(user_data);
        std::vector<gchar*> c_uris;
        // gtk_selection_data_set_uris takes a null-terminated array of char*; the pointers point
        // into the owned strings, which outlive the call.
        for (std::string& u : *uris) c_uris.push_back(u.data());
        c_uris.push_back(nullptr);
        gtk_selection_data_set_uris(data, c_uris.data());
      }),
      list, +[](gpointer data, GClosure*) { delete static_cast<std::vector<std::string>*>(data); },
      GConnectFlags(0));
  // Marks the window once it is mapped; returning FALSE lets other handlers see the event too.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     g_object_set_data(G_OBJECT(w), "mapped", GINT_TO_POINTER(1));
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  return window;
}

// Drags with the pointer from the source window to `to` (screen coordinates)
// and drops there. The pointer moves in steps with pauses, so that a busy
// machine still sees a drag and the hover over the target.
void DragAndDrop(int from_x, int from_y, int to_x, int to_y) {
  // One xdotool command: move to the source, press, cross in 8 steps with 100 ms pauses, nudge by
  // one pixel over the target and release. From (840,140) to (100,300), step 4 is at (840 -
  // 740*4/8, 140 + 160*4/8) = (470,220).
  std::string command = "xdotool mousemove " + std::to_string(from_x) + " " +
                        std::to_string(from_y) + " sleep 0.3 mousedown 1 sleep 0.2";
  const int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    int x = from_x + (to_x - from_x) * i / kSteps;
    int y = from_y + (to_y - from_y) * i / kSteps;
    command += " mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1";
  }
  command += " sleep 0.5 mousemove " + std::to_string(to_x + 1) + " " + std::to_string(to_y + 1) +
             " sleep 0.5 mouseup 1";
  testing::RunCommand(command, 30);
}

// Two files, one with a space in its name and one built from escaped bytes, are dropped once onto
// the point the page calls inside its drop target and once onto the point it calls outside.
TEST(GtkShellTest, DroppedFilesReachThePageAndTheDropCallback) {
  ShellRun run("drop");
  const TempFolder tmp("gtk_shell_test_");
  const std::string dir = tmp.path();
  const std::vector<std::string> paths = {dir + "/a file.txt", dir + "/\xC3\xBC.bin"};
  std::vector<std::string> uris;
  for (const std::string& p : paths) {
    std::ofstream(p) << "x";
    // Paths become file URIs, the form text/uri-list carries.
    glib::CharPtr uri(g_filename_to_uri(p.c_str(), nullptr, nullptr));
    uris.push_back(uri.get());
  }

  struct CallbackCall {
    int x, y;
    std::vector<std::string> paths;
    bool off_main;
  };
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<CallbackCall> calls;
  run.config.on_startup = [&](Shell& shell) {
    // Registered from the start-up hook on the Shell it receives; off_main records whether the
    // callback ran off the main thread.
    shell.SetFileDropCallback([&](int x, int y, std::vector<std::string> dropped) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({x, y, std::move(dropped), std::this_thread::get_id() != main_thread});
    });
  };
  // The page's first argument gives the inside and outside points in the view's coordinates.
  run.bridge.On("Ready", [&](const json& params) {
    struct Origins {
      int view_x = 0, view_y = 0, source_x = 0, source_y = 0;
    };
    run.OnMain([&] {
      MakeDragSource(uris);
      return true;
    });
    // Waits until the drag source is mapped, or xdotool would press on an empty screen.
    Eventually([&] {
      return run.OnMain([] {
        bool mapped = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l != nullptr; l = l->next) {
          const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
          if (title && std::string(title) == "drag source") {
            mapped = g_object_get_data(G_OBJECT(l->data), "mapped") != nullptr;
          }
        }
        g_list_free(windows);
        return mapped;
      });
    });
    // Screen origins of the view and the drag source: drags start 40 pixels into the source and
    // end at the view's origin plus the page's point.
    Origins o = run.OnMain([] {
      Origins origins;
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(MainWindow()));
      gdk_window_get_origin(gtk_widget_get_window(view), &origins.view_x, &origins.view_y);
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l != nullptr; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title && std::string(title) == "drag source") {
          gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(l->data)), &origins.source_x,
                                &origins.source_y);
        }
      }
      g_list_free(windows);
      return origins;
    });
    const json& p = params.at(0);
    for (const char* where : {"inside", "outside"}) {
      size_t before;
      {
        std::lock_guard<std::mutex> lock(mu);
        before = calls.size();
      }
      // A drag that a very busy machine missed is tried again.
      for (int attempt = 0; attempt < 3; ++attempt) {
        DragAndDrop(o.source_x + 40, o.source_y + 40, o.view_x + p[where]["x"].get<int>(),
                    o.view_y + p[where]["y"].get<int>());
        // A drag counts as seen once the callback count grows past the count taken before it.
        if (Eventually([&] {
              std::lock_guard<std::mutex> lock(mu);
              return calls.size() > before;
            })) {
          break;
        }
      }
    }
    return FakeBridge::Outcome{};
  });

  ASSERT_TRUE(run.Go(90s).ok());
  ASSERT_FALSE(run.timed_out);
  json r = run.report.Wait();
  SCOPED_TRACE(r.dump(2));
  // The shell's own event: both drops, with position and full paths.
  ASSERT_EQ(r["events"].size(), 2u);
  EXPECT_EQ(r["events"][0]["paths"], json(paths));
  EXPECT_EQ(r["events"][1]["paths"], json(paths));
  // The page's drop callback with drop-target filtering: only the drop onto
  // the element that carries the drop-target style property.
  ASSERT_EQ(r["callbacks"].size(), 1u);
  // The page's own callback fired only for the first, inside drop.
  EXPECT_EQ(r["callbacks"][0], r["events"][0]);
  EXPECT_TRUE(r["activeSeen"]) << "the drop target was not marked while files were over it";
  // The drop target's mark is gone again after the drop.
  EXPECT_FALSE(r["activeAfter"]);
  // The registered callback: every drop, on a worker thread.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].paths, paths);
    EXPECT_TRUE(calls[i].off_main);
    // The callback's position matches what the page's event reported for the same drop.
    EXPECT_EQ(calls[i].x, r["events"][i]["x"]);
    EXPECT_EQ(calls[i].y, r["events"][i]["y"]);
  }
}

// Stands in for the desktop's session manager on the private bus and records
// the inhibitions it is asked for. Serves on a thread of its own, so that the
// shell's synchronous calls from the main thread are answered.
class FakeSessionManager {
 public:
  // One method call the fake received.
  struct Call {
    std::string method;
    uint32_t value;  // Inhibit: the flags; Uninhibit: the cookie
  };

  // Blocks until the serving thread has connected and claimed the bus name, or failed; ready()
  // tells which. The promise lives in this frame, which lasts until get() returns, after Serve has
  // set it.
  FakeSessionManager() {
    std::promise<bool> ready;
    thread_ = std::thread([this, &ready] { Serve(ready); });
    ready_ = ready.get_future().get();
  }
  // loop_ is set before the constructor returns, so the quit reaches the running loop and the join
  // ends.
  ~FakeSessionManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return ready_; }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Introspection data for the three methods the shell may call.
  static constexpr char kXml[] =
      "<node><interface name='org.gnome.SessionManager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
      "<method name='IsInhibited'><arg type='u' direction='in'/>"
      "<arg type='b' direction='out'/></method>"
      "</interface></node>";

  // Runs on the serving thread. Inhibit records its flags and answers a new cookie counting from
  // 1; Uninhibit records the cookie it got; any other method answers false.
  static void OnCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    std::lock_guard<std::mutex> lock(self->mu_);
    if (std::string(method) == "Inhibit") {
      const char *app, *reason;
      uint32_t xid, flags;
      // The "&s" formats borrow the strings from params; only the flags are kept.
      g_variant_get(params, "(&su&su)", &app, &xid, &reason, &flags);
      self->calls_.push_back({"Inhibit", flags});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->cookie_));
    } else if (std::string(method) == "Uninhibit") {
      uint32_t cookie;
      g_variant_get(params, "(u)", &cookie);
      self->calls_.push_back({"Uninhibit", cookie});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    }
  }

  void Serve(std::promise<bool>& ready) {
    // A private context, pushed as this thread's default before the connection is made, so its
    // calls are dispatched here and not on the main thread, which may itself be waiting in a
    // synchronous call to this fake.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Connects to the private bus the environment exported, as a message-bus client.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = bus != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          &FakeSessionManager::OnCall, nullptr, nullptr, {}};
      // A registration id of 0 means registration failed.
      ok = g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", node->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // ok only if the name request got a reply as well.
      ok = ok && reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    // The loop exists before ready is set, so the destructor can always quit it, even when the
    // connection failed.
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(ok);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  uint32_t cookie_ = 0;      // guarded by mu_
};

// Two holds make one Inhibit with the suspend and idle flags; a release uninhibits cookie 1; a
// hold still active at the end is released as cookie 2 when the window goes.
TEST(GtkShellTest, KeepAwakeInhibitsSuspendAndIdleUntilReleased) {
  FakeSessionManager session_manager;
  ASSERT_TRUE(session_manager.ready());
  const uint32_t kSuspendAndIdle = GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE;
  using Calls = std::vector<std::pair<std::string, uint32_t>>;
  auto seen = [&] {
    Calls out;
    for (const auto& c : session_manager.calls()) out.emplace_back(c.method, c.value);
    return out;
  };
  ShellRun run("ready");
  Calls after_on, after_off;
  run.bridge.On("Ready", [&](const json&) {
    // KeepAwake runs from transfer workers; both calls come from here.
    run.shell->KeepAwake(true);
    run.shell->KeepAwake(true);  // already held: no second inhibition
    // Makes the main loop run once before the calls are checked.
    run.OnMain([] { return true; });
    Eventually([&] { return !session_manager.calls().empty(); }, 5s);
    after_on = seen();
    run.shell->KeepAwake(false);
    Eventually([&] { return session_manager.calls().size() >= 2; }, 5s);
    after_off = seen();
    // Taken again and still held when the window goes: released at the end.
    run.shell->KeepAwake(true);
    Eventually([&] { return session_manager.calls().size() >= 3; }, 5s);
    run.shell->Quit();
    return FakeBridge::Outcome{};
  });
  ASSERT_TRUE(run.Go(60s).ok());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(after_on, (Calls{{"Inhibit", kSuspendAndIdle}}));
  EXPECT_EQ(after_off, (Calls{{"Inhibit", kSuspendAndIdle}, {"Uninhibit", 1}}));
  // The fourth call arrives as the window goes, so it is waited for after Go.
  EXPECT_TRUE(Eventually([&] { return session_manager.calls().size() >= 4; }, 5s));
  EXPECT_EQ(seen(), (Calls{{"Inhibit", kSuspendAndIdle},
                           {"Uninhibit", 1},
                           {"Inhibit", kSuspendAndIdle},
                           {"Uninhibit", 2}}));
}

}  // namespace
}  // namespace velmorin
