/*
 * Runs the shell in a GTK 3 window with one WebKitGTK view, as the ShellEngine of a ShellHost that
 * supplies the page's assets, handles its messages and decides about closing. Run() starts GTK,
 * creates a GtkApplication and blocks in its loop. The application's activate signal builds the
 * window and view, and from then on scheme requests, script messages, file drops and close
 * attempts reach the host through GTK signal callbacks. Those static callbacks get the engine as
 * user data, so it must outlive the loop. AfterRun releases the window and web context that Run
 * leaves behind.
 */
#include "shell/gtk/gtk_engine.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <utility>

#include "shell/common/asset_server.h"
#include "shell/common/page_runtime.h"
#include "shell/gtk/file_dialogs.h"
#include "shell/gtk/file_drop.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/main_thread.h"

namespace velmorin {

// Holds the GTK application, window and view for one run; the host decides everything about
// content and closing, and this class only translates between it and GTK's signals.
class GtkEngine final : public ShellEngine {
 public:
  // The host is held by reference, so it must outlive the engine and every callback the engine
  // registers.
  explicit GtkEngine(ShellHost& host) : host_(host) {}

  // ShellEngine:
  Status Run() override;
  void AfterRun() override;
  bool Post(std::function<void()> fn) override { return main_thread_.Post(std::move(fn)); }
  // True only on the thread that owns GLib's default main context, which is the thread running
  // g_application_run.
  bool OnWindowThread() const override { return g_main_context_is_owner(g_main_context_default()); }
  void OpenExternal(const std::string& uri) override;
  void* NativeWindow() const override { return window_; }
  PageChannel channel() const override { return PageChannel::kScript; }
  // Blocks in the default context, dispatching events, until done() answers true; the condition
  // therefore has to be changed by something dispatched on this loop.
  void TurnLoopUntil(const std::function<bool()>& done) override;
  void SendToPage(const std::string& script) override;
  void ShowFileDialog(const FileDialogRequest& request,
                      std::function<void(std::string path)> done) override;
  void RequestClose() override;
  void KeepAwake(bool on) override;

  // GTK's and WebKit's signals (main thread).
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data);
  // Clears the window and view pointers once GTK destroys them, so the members that test these
  // pointers stop using the widgets.
  static void OnWindowDestroy(GtkWidget*, gpointer data);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data);
  static void OnScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      gpointer data);
  // Handler of the application's "activate" signal, which builds or presents the window.
  static void OnActivate(GtkApplication*, gpointer data);

 private:
  void Activate();
  GtkWidget* CreateWebView();
  void ApplyWindowLook();
  void SetIcon();
  void ServeScheme(WebKitURISchemeRequest* request);
  void OnScriptMessage(WebKitJavascriptResult* result);

  // Must outlive the engine; also the target of every callback registered below.
  ShellHost& host_;
  // Queue of work for GTK's thread; stopped after the loop ends, which ShowFileDialog checks.
  MainThread main_thread_;

  // Main thread only.
  glib::ObjectPtr<GtkApplication> app_;
  // Created in CreateWebView and released in AfterRun, after the window is gone.
  glib::ObjectPtr<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;    // owned by GTK while it exists
  WebKitWebView* view_ = nullptr;  // owned by `window_`
  // Zero means no inhibition is held; any other value is the cookie that gtk_application_uninhibit
  // needs.
  guint inhibit_cookie_ = 0;
};

namespace {

// Allows a navigation only when it is not a reload and PagePathFromUri accepts its target, so a
// link to any other address does nothing; requests for a new window are always refused. Returning
// TRUE tells WebKit that the decision has been made.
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

// Returning null from "create" means WebKit opens no new view, so window.open and target=_blank
// links produce nothing.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

gboolean GtkEngine::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* engine = static_cast<GtkEngine*>(data);
  // Returning TRUE stops GTK's default handler, which would otherwise destroy the window; closing
  // by the title bar thus follows the same KeepOpen rule as RequestClose.
  if (engine->host_.KeepOpen()) return TRUE;  // keep it open
  return FALSE;                               // GTK destroys the window; the run ends
}

void GtkEngine::OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* engine = static_cast<GtkEngine*>(data);
  engine->window_ = nullptr;
  engine->view_ = nullptr;
  // The session may sleep again once the window has gone; the application
  // is still running here.
  if (engine->inhibit_cookie_ != 0) {
    // The cookie belongs to the application, which is still alive here, so the inhibition must be
    // lifted explicitly or it would last until the application ends.
    gtk_application_uninhibit(engine->app_.get(), engine->inhibit_cookie_);
    engine->inhibit_cookie_ = 0;
  }
}

void GtkEngine::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkEngine*>(data)->ServeScheme(request);
}

void GtkEngine::OnScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        gpointer data) {
  static_cast<GtkEngine*>(data)->OnScriptMessage(result);
}

void GtkEngine::OnActivate(GtkApplication*, gpointer data) {
  static_cast<GtkEngine*>(data)->Activate();
}

void GtkEngine::ServeScheme(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Every request of the scheme is answered by the host; a missing URI is passed on as an empty
  // string rather than null.
  AssetResponse response = host_.ServePage(kPageOrigin, uri != nullptr ? uri : "");
  auto stream = glib::Adopt(g_memory_input_stream_new_from_data(
      response.body.data(), static_cast<gssize>(response.body.size()), nullptr));
  auto reply = glib::Adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), response.status, nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.mime.c_str());
  // Content-Type is set both on the response and in the header list, because setting the header
  // list replaces the headers of the response; host headers come afterwards and may replace it.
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

void GtkEngine::OnScriptMessage(WebKitJavascriptResult* result) {
  if (view_ == nullptr) return;
  // Only the embedded page may call the backend.
  std::string path;
  const char* page_uri = webkit_web_view_get_uri(view_);
  // Messages sent while the view shows anything other than the embedded page are dropped, as are
  // non-string values.
  if (page_uri == nullptr || !PagePathFromUri(page_uri, &path)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  // jsc_value_to_string returns a newly allocated string that has to be released with g_free.
  glib::CharPtr text(jsc_value_to_string(value));
  host_.OnPageMessage(text.get());
}

void GtkEngine::SendToPage(const std::string& script) {
  // After the window is destroyed the view pointer is null and the script is silently dropped.
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkWidget* GtkEngine::CreateWebView() {
  const DesktopShellConfig& config = host_.config();
  glib::ObjectPtr<WebKitWebsiteDataManager> data_manager;
  // With a profile directory, site data and cache go to its "data" and "cache" subdirectories (for
  // example /p/data and /p/cache for /p); otherwise WebKit's default context storage is used.
  if (!config.profile_dir.empty()) {
    glib::CharPtr data_dir(g_build_filename(config.profile_dir.c_str(), "data", nullptr));
    glib::CharPtr cache_dir(g_build_filename(config.profile_dir.c_str(), "cache", nullptr));
    data_manager = glib::Adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    web_context_ =
        glib::Adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  } else {
    web_context_ = glib::Adopt(webkit_web_context_new());
  }
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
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
  const std::string runtime = host_.PageRuntimeScript();
  // Injected in the top frame only, before any of the page's own scripts run, so the runtime
  // already exists when the page starts.
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(script);

  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                              "user-content-manager", content.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Scripts cannot open windows and the inspector stays off, backing up the policy handler.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // Colour channels 0 to 255 are scaled to 0 to 1; a channel of 30 becomes about 0.118. This
  // colour shows before the page paints.
  GdkRGBA background = {config.background_red / 255.0, config.background_green / 255.0,
                        config.background_blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  // The lambda captures the engine, so drops are valid only while the engine lives.
  WatchFileDrops(widget, [this](int x, int y, std::vector<std::string> paths) {
    host_.OnFilesDropped(x, y, std::move(paths));
  });
  return widget;
}

void GtkEngine::ApplyWindowLook() {
  const DesktopShellConfig& config = host_.config();
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  // The default size only applies when the window is first shown; the minimum below is enforced
  // through geometry hints.
  gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
  GdkGeometry geometry = {};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);

  char css[96];
  // The same colour as the web view's background, so that no other colour flashes while the view
  // is laid out; the longest result is well under the buffer's size.
  std::snprintf(css, sizeof css, "window { background-color: rgb(%d, %d, %d); }",
                config.background_red, config.background_green, config.background_blue);
  auto provider = glib::Adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void GtkEngine::SetIcon() {
  const DesktopShellConfig& config = host_.config();
  // The icon is looked up among the embedded files by its configured path; a missing or empty file
  // leaves the default icon.
  auto it = std::find_if(config.files.begin(), config.files.end(),
                         [&](const EmbeddedFile& f) { return f.path == config.icon_path; });
  if (it == config.files.end() || it->data.empty()) return;
  auto loader = glib::Adopt(gdk_pixbuf_loader_new());
  bool ok = gdk_pixbuf_loader_write(loader.get(), it->data.data(), it->data.size(), nullptr);
  // Close runs before the && test, so the loader is always closed even when write failed.
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  // The pixbuf belongs to the loader; the window takes its own reference before the loader is
  // released at the end of the method.
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), icon);
}

void GtkEngine::Activate() {
  // A second activation only brings the existing window to the front.
  if (window_ != nullptr) {
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  window_ = gtk_application_window_new(app_.get());
  // The look and the icon need window_ to be set first.
  ApplyWindowLook();
  SetIcon();
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnWindowDestroy), this);
  // CreateWebView sets view_, which the load on the next line requires.
  gtk_container_add(GTK_CONTAINER(window_), CreateWebView());
  webkit_web_view_load_uri(view_, std::string(kPageStartUri).c_str());
  gtk_widget_show_all(window_);
  // The host is told only after the page has started loading and the window is shown.
  host_.OnWindowReady();
}

void GtkEngine::ShowFileDialog(const FileDialogRequest& request,
                               std::function<void(std::string path)> done) {
  // An empty path means no file was chosen; it is also given when the loop has stopped or no
  // window exists.
  if (main_thread_.stopped() || window_ == nullptr) {
    done("");
    return;
  }
  velmorin::ShowFileDialog(GTK_WINDOW(window_), request, std::move(done));
}

void GtkEngine::TurnLoopUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

Status GtkEngine::Run() {
  // With no display GTK cannot be used at all; the main-thread queue is stopped so that nothing
  // posted later waits for a loop that never runs.
  if (!gtk_init_check(nullptr, nullptr)) {
    main_thread_.Stop();
    return UnavailableError("cannot open the display");
  }
  // GTK has taken the whole locale from the environment, which gives the
  // window its language. Numbers the program writes into texts (sizes,
  // speeds) keep their one form with a decimal point in every language.
  std::setlocale(LC_NUMERIC, "C");
  const DesktopShellConfig& config = host_.config();
  // Process-wide names; the first shell of the process sets them.
  static std::once_flag names_once;
  std::call_once(names_once, [&] {
    g_set_prgname("velmorin");
    g_set_application_name(config.title.c_str());
  });
  // An empty or invalid application id is replaced by none, which GtkApplication accepts.
  const char* id = config.application_id.empty() ? nullptr : config.application_id.c_str();
  if (id != nullptr && !g_application_id_is_valid(id)) id = nullptr;
  // NON_UNIQUE lets each process run its own application instead of handing its activation to one
  // already running.
  app_ = glib::Adopt(gtk_application_new(id, G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app_.get(), "activate", G_CALLBACK(OnActivate), this);
  // No command-line arguments are passed, so GApplication does not parse the process's own
  // arguments; this call blocks until the application ends.
  int status = g_application_run(G_APPLICATION(app_.get()), 0, nullptr);

  // The queue is stopped and open dialogs are closed before Run returns.
  main_thread_.Stop();
  CloseAllFileDialogs();
  if (status != 0)
    return InternalError("the window loop ended with status " + std::to_string(status));
  return Status::Ok();
}

void GtkEngine::AfterRun() {
  // The window can still exist when the loop ended in another way than its closing; the context is
  // released only after the window that uses it is destroyed.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  web_context_.reset();
}

void GtkEngine::OpenExternal(const std::string& uri) {
  // Runs on GTK's thread, where the window may be used; it is used as parent only if it still
  // exists.
  main_thread_.Post([this, uri] {
    GError* error = nullptr;
    gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, uri.c_str(), GDK_CURRENT_TIME,
                           &error);
    glib::ErrorPtr owned(error);  // a refusal is not reported to the page
  });
}

void GtkEngine::KeepAwake(bool on) {
  // Calls made before activation or after the window is destroyed change nothing.
  if (window_ == nullptr) return;  // not running (yet or any more)
  if (on && inhibit_cookie_ == 0) {
    // A second request to keep awake while one is held is ignored; a failed request returns zero,
    // so the next call tries again.
    inhibit_cookie_ = gtk_application_inhibit(
        app_.get(), GTK_WINDOW(window_),
        GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE),
        "A transfer is running");
  } else if (!on && inhibit_cookie_ != 0) {
    gtk_application_uninhibit(app_.get(), inhibit_cookie_);
    inhibit_cookie_ = 0;
  }
}

void GtkEngine::RequestClose() {
  // Follows the same KeepOpen rule as closing by the title bar; destroying the window fires
  // OnWindowDestroy, which clears the pointers.
  if (window_ == nullptr || host_.KeepOpen()) return;
  gtk_widget_destroy(window_);
}

std::unique_ptr<ShellEngine> MakeGtkEngine(ShellHost& host) {
  return std::make_unique<GtkEngine>(host);
}

}  // namespace velmorin
