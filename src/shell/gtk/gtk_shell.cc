/*
 * Provides GtkShell, a GTK 3 window with one WebKitGTK view that serves embedded files on a custom
 * scheme and talks to its page through script messages and evaluated scripts. All state lives in
 * Impl, whose address is the user data of every GTK and WebKit callback. Run() may run only once;
 * it blocks in the GtkApplication loop, whose activate signal builds the window and view. Methods
 * called from other threads post their work to the main-thread queue or, for drop and startup
 * callbacks, run user code on worker threads. After the loop ends, Run stops the queue, closes
 * dialogs, joins the workers and destroys what is left.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/common/asset_server.h"
#include "shell/common/external_uri.h"
#include "shell/common/page_runtime.h"
#include "shell/common/worker_threads.h"
#include "shell/gtk/file_dialogs.h"
#include "shell/gtk/file_drop.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/main_thread.h"

namespace velmorin {

// State shared between GtkShell's public methods and the static GTK callbacks; its address must
// stay fixed for as long as those callbacks can fire.
struct GtkShell::Impl {
  // Back pointer given to the startup hook, so the hook can call the shell's public methods.
  GtkShell* self = nullptr;
  GtkShellConfig config;
  // Built in the constructor from the configured files, wrapped so that its responses are not
  // cached.
  AssetHandler assets;
  MainThread main_thread;
  // Runs the startup hook and drop callbacks off the main thread; joined at the end of Run.
  WorkerThreads workers;

  // Read when the web view is created, which is why both must be set before Run.
  std::vector<std::string> methods;  // set before Run
  MessageHandler on_message;         // set before Run

  std::mutex drop_mu;
  // The only field that may change from any thread during the run, hence the mutex.
  FileDropCallback drop_callback;  // guarded by drop_mu

  // Main thread only.
  glib::ObjectPtr<GtkApplication> app;
  glib::ObjectPtr<WebKitWebContext> web_context;
  GtkWidget* window = nullptr;    // owned by GTK while it exists
  WebKitWebView* view = nullptr;  // owned by `window`
  guint inhibit_cookie = 0;
  // Set on the first call to Run, even a failing one, so the shell never runs twice.
  bool started = false;

  void Activate();
  GtkWidget* CreateWebView();
  void ApplyWindowLook();
  void SetIcon();
  void Eval(const std::string& script);
  void OnDrop(int x, int y, std::vector<std::string> paths);
  std::string RunDialog(FileDialogRequest request);
  void ServeScheme(WebKitURISchemeRequest* request);
  void OnScriptMessage(WebKitJavascriptResult* result);
};

namespace {

// Asks the before-close hook; a hook that fails lets the window close.
bool KeepOpen(GtkShell::Impl* impl) {
  // With no hook the window always closes.
  if (!impl->config.before_close) return false;
  try {
    return impl->config.before_close();
  } catch (...) {
    // An exception may not cross into GTK's C callbacks, so it is caught and logged, and the
    // window closes.
    std::fprintf(stderr, "the before-close hook failed\n");
    return false;
  }
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // Returning TRUE stops GTK's default handler, which would otherwise destroy the window; Quit
  // follows the same rule.
  if (KeepOpen(impl)) return TRUE;  // keep it open
  return FALSE;                     // GTK destroys the window; the run ends
}

void OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  // The session may sleep again once the window has gone; the application
  // is still running here.
  if (impl->inhibit_cookie != 0) {
    // The cookie belongs to the application, which is still alive here, so the inhibition must be
    // lifted explicitly or it would last until the application ends.
    gtk_application_uninhibit(impl->app.get(), impl->inhibit_cookie);
    impl->inhibit_cookie = 0;
  }
}

// Allows a navigation only when it is not a reload and PagePathFromUri accepts its target, so
// links elsewhere do nothing; new windows are always refused. Returning TRUE tells WebKit that the
// decision has been made.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string path;
      // No reload (the context menu's, location.reload()): it would throw
      // away what the page shows of a running transfer.
      const bool reload =
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
      if (!reload && uri != nullptr && PagePathFromUri(uri, &path)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses: the default handling
  }
}

// Returning null from "create" means WebKit opens no new view.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->ServeScheme(request);
}

void OnScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer data) {
  static_cast<GtkShell::Impl*>(data)->OnScriptMessage(result);
}

void OnActivate(GtkApplication*, gpointer data) { static_cast<GtkShell::Impl*>(data)->Activate(); }

}  // namespace

void GtkShell::Impl::ServeScheme(WebKitURISchemeRequest* request) {
  std::string path;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse response;
  // Only URIs that parse as page paths reach the file handler; any other URI gets an empty 404
  // with no-cache handling applied, just like a served file.
  if (uri != nullptr && PagePathFromUri(uri, &path)) {
    response = assets(path);
  } else {
    response = NoCacheMiddleware([](const std::string&) {
      AssetResponse r;
      r.status = 404;
      r.mime = "text/plain; charset=utf-8";
      return r;
    })(std::string());
  }
  auto stream = glib::Adopt(g_memory_input_stream_new_from_data(
      response.body.data(), static_cast<gssize>(response.body.size()), nullptr));
  auto reply = glib::Adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), response.status, nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.mime.c_str());
  // Content-Type is set both on the response and in the header list, because setting the header
  // list replaces the headers of the response; the handler's headers come afterwards and may
  // replace it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.mime.c_str());
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
  // Finishing takes its own reference to the reply, so the local reply and stream are released
  // safely when they leave scope.
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void GtkShell::Impl::OnScriptMessage(WebKitJavascriptResult* result) {
  // Messages are dropped when no handler was set or the window is gone.
  if (view == nullptr || !on_message) return;
  // Only the embedded page may call the backend.
  std::string path;
  const char* page_uri = webkit_web_view_get_uri(view);
  // Messages sent while the view shows anything other than the embedded page are dropped, as are
  // non-string values.
  if (page_uri == nullptr || !PagePathFromUri(page_uri, &path)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  glib::CharPtr text(jsc_value_to_string(value));
  // The reply callback may run later on any thread, so it captures raw pointers to the queue and
  // Impl instead of `this`, and posts the evaluation back to the main thread, where the view may
  // be used.
  MainThread* loop = &main_thread;
  GtkShell::Impl* impl = this;
  try {
    on_message(text.get(), [loop, impl](int64_t id, bool ok, const std::string& json) {
      std::string script = ReplyScript(id, ok, json);
      loop->Post([impl, script = std::move(script)] { impl->Eval(script); });
    });
  } catch (...) {
    std::fprintf(stderr, "a call from the page could not be handed on\n");
  }
}

void GtkShell::Impl::Eval(const std::string& script) {
  // After the window is destroyed the view pointer is null and the script is silently dropped.
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkWidget* GtkShell::Impl::CreateWebView() {
  glib::ObjectPtr<WebKitWebsiteDataManager> data_manager;
  // With a profile directory, site data and cache go to its "data" and "cache" subdirectories (for
  // example /p/data and /p/cache for /p); otherwise WebKit's default context storage is used.
  if (!config.profile_dir.empty()) {
    glib::CharPtr data_dir(g_build_filename(config.profile_dir.c_str(), "data", nullptr));
    glib::CharPtr cache_dir(g_build_filename(config.profile_dir.c_str(), "cache", nullptr));
    data_manager = glib::Adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    web_context = glib::Adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  } else {
    web_context = glib::Adopt(webkit_web_context_new());
  }
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  // Registering the scheme as secure gives the page the features of a secure context; CORS-enabled
  // lets it make cross-origin style requests to its own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  auto content = glib::Adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandlerName);
  // The detail of the signal must equal the registered handler name, or messages from the page are
  // never delivered.
  const std::string signal = std::string("script-message-received::") + kMessageHandlerName;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(OnScriptMessageReceived), this);
  // The runtime is built from the methods given to SetMessageHandler and injected in the top frame
  // before the page's own scripts run.
  const std::string runtime = BuildPageRuntime(methods);
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                              "user-content-manager", content.get(), nullptr));
  view = WEBKIT_WEB_VIEW(widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // Colour channels 0 to 255 are scaled to 0 to 1; a channel of 30 becomes about 0.118. This
  // colour shows before the page paints.
  GdkRGBA background = {config.background_red / 255.0, config.background_green / 255.0,
                        config.background_blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
  WatchFileDrops(widget, [this](int x, int y, std::vector<std::string> paths) {
    OnDrop(x, y, std::move(paths));
  });
  return widget;
}

void GtkShell::Impl::ApplyWindowLook() {
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry geometry = {};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);

  char css[96];
  // The same colour as the view's background, so no other colour flashes during layout; the
  // longest result fits the buffer.
  std::snprintf(css, sizeof css, "window { background-color: rgb(%d, %d, %d); }",
                config.background_red, config.background_green, config.background_blue);
  auto provider = glib::Adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void GtkShell::Impl::SetIcon() {
  auto it = std::find_if(config.files.begin(), config.files.end(),
                         [&](const EmbeddedFile& f) { return f.path == config.icon_path; });
  if (it == config.files.end() || it->data.empty()) return;
  auto loader = glib::Adopt(gdk_pixbuf_loader_new());
  bool ok = gdk_pixbuf_loader_write(loader.get(), it->data.data(), it->data.size(), nullptr);
  // Close runs before the && test, so the loader is always closed even when write failed.
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  // The pixbuf belongs to the loader; the window takes its own reference before the loader is
  // released.
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);
}

void GtkShell::Impl::Activate() {
  // A second activation only brings the existing window to the front.
  if (window != nullptr) {
    gtk_window_present(GTK_WINDOW(window));
    return;
  }
  window = gtk_application_window_new(app.get());
  ApplyWindowLook();
  SetIcon();
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroy), this);
  // CreateWebView sets `view`, which the load on the next line requires.
  gtk_container_add(GTK_CONTAINER(window), CreateWebView());
  webkit_web_view_load_uri(view, std::string(kPageStartUri).c_str());
  gtk_widget_show_all(window);
  if (config.on_startup) {
    // The hook runs on a worker, so it may block or call the shell's dialog methods without
    // stalling the loop.
    workers.Spawn([this] { config.on_startup(*self); });
  }
}

void GtkShell::Impl::OnDrop(int x, int y, std::vector<std::string> paths) {
  // The page hears of the drop first; DropScript reads the paths before they are moved below.
  Eval(DropScript(x, y, paths));
  FileDropCallback callback;
  {
    std::lock_guard<std::mutex> lock(drop_mu);
    // The callback is copied under the lock and then called without it, so a callback that sets a
    // new one cannot deadlock.
    callback = drop_callback;
  }
  if (callback) {
    workers.Spawn(
        [callback, x, y, paths = std::move(paths)]() mutable { callback(x, y, std::move(paths)); });
  }
}

std::string GtkShell::Impl::RunDialog(FileDialogRequest request) {
  // Shared by the posted task and this waiter, so it stays valid whichever of them finishes last.
  auto result = std::make_shared<OneShot<std::string>>();
  bool posted = main_thread.Post([this, request, result] {
    if (main_thread.stopped() || window == nullptr) {
      result->Set("");
      return;
    }
    ShowFileDialog(GTK_WINDOW(window), request,
                   [result](std::string path) { result->Set(std::move(path)); });
  });
  // A refused post leaves the result unset forever, so an empty path is returned at once.
  if (!posted) return "";
  // On the main thread a blocking wait would deadlock, because the dialog needs this very loop to
  // run; the loop is turned here until the result arrives.
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called on the main thread: keep the loop turning while we wait.
    for (;;) {
      if (auto value = result->TryGet()) return *value;
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  // Any other thread simply blocks until the main thread sets the result; an empty path means
  // nothing was chosen.
  return result->Wait();
}

GtkShell::GtkShell(GtkShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
  // Uses the moved-in config member, not the parameter, which is empty after the move.
  impl_->assets = NoCacheMiddleware(FileHandler(impl_->config.files));
}

GtkShell::~GtkShell() = default;

// Must be called before Run; the methods shape the page runtime and the handler is read on the
// main thread without a lock.
void GtkShell::SetMessageHandler(std::vector<std::string> methods, MessageHandler handler) {
  impl_->methods = std::move(methods);
  impl_->on_message = std::move(handler);
}

Status GtkShell::Run() {
  if (impl_->started) return InternalError("the shell can run only once");
  impl_->started = true;
  // With no display GTK cannot be used at all; the queue is stopped so that nothing posted later
  // waits for a loop that never runs.
  if (!gtk_init_check(nullptr, nullptr)) {
    impl_->main_thread.Stop();
    return UnavailableError("cannot open the display");
  }
  // GTK has taken the whole locale from the environment, which gives the
  // window its language. Numbers the program writes into texts (sizes,
  // speeds) keep their one form with a decimal point in every language.
  std::setlocale(LC_NUMERIC, "C");
  // Process-wide names; the first shell of the process sets them.
  static std::once_flag names_once;
  std::call_once(names_once, [&] {
    g_set_prgname("velmorin");
    g_set_application_name(impl_->config.title.c_str());
  });
  const char* id =
      impl_->config.application_id.empty() ? nullptr : impl_->config.application_id.c_str();
  // An empty or invalid application id is replaced by none, which GtkApplication accepts.
  if (id != nullptr && !g_application_id_is_valid(id)) id = nullptr;
  // NON_UNIQUE lets each process run its own application instead of handing its activation to one
  // already running.
  impl_->app = glib::Adopt(gtk_application_new(id, G_APPLICATION_NON_UNIQUE));
  g_signal_connect(impl_->app.get(), "activate", G_CALLBACK(OnActivate), impl_.get());
  // No command-line arguments are passed, so GApplication does not parse the process's own; this
  // call blocks until the application ends.
  int status = g_application_run(G_APPLICATION(impl_->app.get()), 0, nullptr);

  impl_->main_thread.Stop();
  CloseAllFileDialogs();
  // Workers are joined before the window and context go, so a startup hook or drop callback still
  // running never outlives the objects it may reach.
  impl_->workers.JoinAll();
  // The window can still exist when the loop ended in another way than its closing; the context is
  // released only after the window that uses it.
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  impl_->web_context.reset();
  if (status != 0)
    return InternalError("the window loop ended with status " + std::to_string(status));
  return Status::Ok();
}

bool GtkShell::Dispatch(std::function<void()> fn) { return impl_->main_thread.Post(std::move(fn)); }

void GtkShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  // The script is built on the caller's thread; only its evaluation is posted to the main thread.
  std::string script = EmitScript(name, args);
  Impl* impl = impl_.get();
  impl->main_thread.Post([impl, script = std::move(script)] { impl->Eval(script); });
}

std::string GtkShell::OpenFileDialog(const std::string& title) {
  return impl_->RunDialog({.kind = FileDialogKind::kOpenFile, .title = title});
}

std::string GtkShell::OpenFolderDialog(const std::string& title) {
  return impl_->RunDialog({.kind = FileDialogKind::kSelectFolder, .title = title});
}

std::string GtkShell::SaveFileDialog(const std::string& title, const std::string& suggested_name) {
  return impl_->RunDialog(
      {.kind = FileDialogKind::kSave, .title = title, .suggested_name = suggested_name});
}

void GtkShell::OpenExternal(const std::string& uri) {
  // URIs that IsAllowedExternalUri rejects are ignored without a report.
  if (!IsAllowedExternalUri(uri)) return;
  Impl* impl = impl_.get();
  impl->main_thread.Post([impl, uri] {
    GError* error = nullptr;
    gtk_show_uri_on_window(impl->window ? GTK_WINDOW(impl->window) : nullptr, uri.c_str(),
                           GDK_CURRENT_TIME, &error);
    glib::ErrorPtr owned(error);  // a refusal is not reported to the page
  });
}

// May be called from any thread, during the run too; the next drop uses the new callback.
void GtkShell::SetFileDropCallback(FileDropCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->drop_mu);
  impl_->drop_callback = std::move(callback);
}

void GtkShell::KeepAwake(bool on) {
  Impl* impl = impl_.get();
  impl->main_thread.Post([impl, on] {
    // Calls made before activation or after the window is destroyed change nothing.
    if (impl->window == nullptr) return;  // not running (yet or any more)
    // A second request to keep awake while one is held is ignored; a failed request returns zero,
    // so the next call tries again.
    if (on && impl->inhibit_cookie == 0) {
      impl->inhibit_cookie = gtk_application_inhibit(
          impl->app.get(), impl->window ? GTK_WINDOW(impl->window) : nullptr,
          GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_SUSPEND |
                                     GTK_APPLICATION_INHIBIT_IDLE),
          "A transfer is running");
    } else if (!on && impl->inhibit_cookie != 0) {
      gtk_application_uninhibit(impl->app.get(), impl->inhibit_cookie);
      impl->inhibit_cookie = 0;
    }
  });
}

void GtkShell::Quit() {
  Impl* impl = impl_.get();
  impl->main_thread.Post([impl] {
    // Follows the same before-close rule as the title bar; destroying the window fires
    // OnWindowDestroy and lets the run end.
    if (impl->window == nullptr || KeepOpen(impl)) return;
    gtk_widget_destroy(impl->window);
  });
}

}  // namespace velmorin
