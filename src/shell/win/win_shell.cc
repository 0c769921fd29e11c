#include "shell/win/win_shell.h"

// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "base/wide_text.h"
#include "shell/common/asset_server.h"
#include "shell/common/external_uri.h"
#include "shell/common/page_runtime.h"
#include "shell/common/worker_threads.h"
#include "shell/win/com_callback.h"
#include "shell/win/com_ptr.h"
#include "shell/win/hresult_text.h"
#include "shell/win/ui_queue.h"
#include "shell/win/webview2_api.h"

namespace velmorin {
namespace {

constexpr wchar_t kWindowClass[] = L"VelmorinShellWindow";
constexpr wchar_t kPageFilter[] = L"https://app.velmorin.invalid/*";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
// The application icon's resource id (packaging/windows/resources.rc.in).
constexpr WORD kAppIconId = 1;
// How often a dead web view is brought back in one run; a page that keeps
// crashing is left dead after that.
constexpr int kMaxRecoveries = 3;

using EnvironmentCompleted =
    ComCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                ICoreWebView2Environment*>;
using ControllerCompleted =
    ComCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                ICoreWebView2Controller*>;
using ScriptAdded =
    ComCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                LPCWSTR>;
using OnWebMessage = ComCallback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using OnNavigation = ComCallback<ICoreWebView2NavigationStartingEventHandler,
                                 IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationStartingEventArgs*>;
using OnNewWindow = ComCallback<ICoreWebView2NewWindowRequestedEventHandler,
                                IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>;
using OnResource = ComCallback<ICoreWebView2WebResourceRequestedEventHandler,
                               IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebResourceRequestedEventArgs*>;
using OnProcessFailed =
    ComCallback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// A string the callee allocated with CoTaskMemAlloc.
struct CoTaskString {
  LPWSTR p = nullptr;
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(p); }
};

// The window's DPI (96 is 100 %); Windows before 10 answer the system's.
UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = 0;
  if (get_dpi != nullptr && window != nullptr) dpi = get_dpi(window);
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  return dpi == 0 ? 96 : dpi;
}

// The outer size of a window whose content is width x height logical pixels,
// with the frame as thick as it is drawn at the window's DPI (Windows before
// 10 version 1607: the system's).
SIZE OuterSize(HWND window, int width, int height) {
  using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  const UINT dpi = DpiOf(window);
  RECT r = {0, 0, MulDiv(width, static_cast<int>(dpi), 96),
            MulDiv(height, static_cast<int>(dpi), 96)};
  if (adjust_for_dpi == nullptr || !adjust_for_dpi(&r, kWindowStyle, FALSE, 0, dpi)) {
    AdjustWindowRectEx(&r, kWindowStyle, FALSE, 0);
  }
  return {r.right - r.left, r.bottom - r.top};
}

void OpenWithSystem(const std::string& uri) {
  // ShellExecuteEx may hand the address to a COM server; without
  // SEE_MASK_NOASYNC it may still be doing so when it returns, and the
  // apartment ended right below would cut the hand-off short.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = Wide(uri);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
  if (SUCCEEDED(init)) CoUninitialize();
}

// An exception that reached a boundary of the window's thread: reported, and
// the thread goes on.
void ReportException(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", where);
  }
}

void ShowErrorBox(const std::wstring& title, const std::string& text) {
  MessageBoxW(nullptr, Wide(text).c_str(), title.c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

bool AskQuitBox(const std::wstring& title, HWND owner) {
  return MessageBoxW(owner, kQuitDuringTransferText, title.c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace

struct WinShell::Impl {
  WinShell* self = nullptr;
  WinShellConfig config;
  AssetHandler assets;
  UiQueue ui;
  WorkerThreads workers;
  DWORD ui_thread = 0;  // set by Run before any other thread can ask

  std::vector<std::string> methods;  // set before Run
  MessageHandler on_message;         // set before Run

  std::mutex drop_mu;
  FileDropCallback drop_callback;  // guarded by drop_mu

  // Window thread only.
  WebViewRuntime runtime;  // set by Run
  HWND window = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  Status web_view_status;
  bool started = false;
  bool awake = false;
  bool startup_called = false;
  // The page has posted since it was (re)loaded: it can answer events.
  bool page_answering = false;
  // The shell itself navigates next: the one navigation let through.
  bool navigation_expected = false;
  int recoveries = 0;
  bool recovering = false;   // a new web view is on its way
  bool asking_quit = false;  // the native close question is up

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  bool KeepOpen();
  void RequestClose();
  void Fail(Status status);
  void WebViewLost(Status status);
  void FitWebView();
  void FocusWebView();
  void LoadStartPage();
  void OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
  void Recover(bool new_web_view);
  HRESULT OnEnvironment(HRESULT result, ICoreWebView2Environment* env);
  HRESULT OnController(HRESULT result, ICoreWebView2Controller* created);
  void ConfigureWebView();
  void ServeResource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void OnMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  std::vector<std::string> DroppedPaths(ICoreWebView2WebMessageReceivedEventArgs* args);
  void OnDrop(int x, int y, std::vector<std::string> paths);
  void PostToPage(const std::string& json);
  std::string RunDialog(DialogRequest request);
  Status RunWindow(bool* told);
};

LRESULT CALLBACK WinShell::Impl::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (impl == nullptr || impl->window != hwnd) {
    if (impl != nullptr && msg == WM_NCCREATE) impl->window = hwnd;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  // No exception may unwind into the system's code that called us.
  try {
    return impl->Handle(msg, wparam, lparam);
  } catch (...) {
    ReportException("handling a window message");
    return 0;
  }
}

LRESULT WinShell::Impl::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case UiQueue::kMessage:
      ui.RunPending();
      return 0;
    case WM_SIZE:
      FitWebView();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Drop-down lists and other pop-ups of the page open where the
      // window is now.
      if (controller) controller->NotifyParentWindowPositionChanged();
      return DefWindowProcW(window, msg, wparam, lparam);
    case WM_ACTIVATE:
      // Activated (not minimised): the keys go to the page, where the
      // system would give them to the bare window.
      if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0 && controller) {
        FocusWebView();
        return 0;
      }
      return DefWindowProcW(window, msg, wparam, lparam);
    case WM_SETFOCUS:
      FocusWebView();
      return 0;
    case WM_GETMINMAXINFO: {
      SIZE min = OuterSize(window, config.min_width, config.min_height);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(window, &r);
      HBRUSH brush = CreateSolidBrush(
          RGB(config.background_red, config.background_green, config.background_blue));
      FillRect(reinterpret_cast<HDC>(wparam), &r, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_CLOSE:
      RequestClose();
      return 0;
    case WM_DESTROY:
      ui.Stop();
      if (controller) controller->Close();
      view.reset();
      controller.reset();
      environment.reset();
      if (awake) SetThreadExecutionState(ES_CONTINUOUS);
      awake = false;
      window = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, msg, wparam, lparam);
  }
}

bool WinShell::Impl::KeepOpen() {
  if (!config.before_close) return false;
  try {
    return config.before_close();
  } catch (...) {
    ReportException("the before-close hook");
    return false;  // a hook that fails lets the window close
  }
}

void WinShell::Impl::RequestClose() {
  if (window == nullptr) return;
  if (!KeepOpen()) {
    DestroyWindow(window);
    return;
  }
  // The hook asked the page, which can answer only when it is alive.
  if (page_answering || asking_quit) return;
  asking_quit = true;
  const bool quit = config.ask_quit(window);
  asking_quit = false;
  if (quit && window != nullptr) DestroyWindow(window);
}

void WinShell::Impl::Fail(Status status) {
  web_view_status = std::move(status);
  if (window != nullptr) DestroyWindow(window);
}

// A web view made again after its browser died could not be made: the window
// stays (a transfer may still run), empty, and says why once.
void WinShell::Impl::WebViewLost(Status status) {
  recovering = false;
  page_answering = false;
  config.show_error(kPageLostText + status.message());
}

void WinShell::Impl::FocusWebView() {
  if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WinShell::Impl::LoadStartPage() {
  page_answering = false;
  navigation_expected = true;
  if (FAILED(view->Navigate(Wide(kWinPageStartUri).c_str()))) navigation_expected = false;
}

void WinShell::Impl::OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // The web view is gone, or its page hangs: a new one.
      page_answering = false;
      ui.Post([this] { Recover(/*new_web_view=*/true); });
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The page is gone; the web view lives: the page again.
      page_answering = false;
      ui.Post([this] { Recover(/*new_web_view=*/false); });
      break;
    default:
      break;  // helper processes, which the runtime starts again itself
  }
}

void WinShell::Impl::Recover(bool new_web_view) {
  if (window == nullptr || recovering) return;
  if (recoveries >= kMaxRecoveries) {
    if (recoveries++ == kMaxRecoveries) {
      WebViewLost(UnavailableError("it failed " + std::to_string(kMaxRecoveries + 1) + " times"));
    }
    return;
  }
  ++recoveries;
  if (!new_web_view && view) {
    LoadStartPage();
    return;
  }
  if (controller) controller->Close();
  view.reset();
  controller.reset();
  environment.reset();
  recovering = true;
  auto done = EnvironmentCompleted::Make(
      [this](HRESULT r, ICoreWebView2Environment* env) { return OnEnvironment(r, env); });
  HRESULT hr = runtime.create_environment(Wide(config.profile_dir), done.get());
  if (FAILED(hr)) {
    WebViewLost(UnavailableError(HresultText("the web view's environment could not be made", hr)));
  }
}

void WinShell::Impl::FitWebView() {
  if (!controller || window == nullptr) return;
  RECT bounds;
  GetClientRect(window, &bounds);
  controller->put_Bounds(bounds);
}

HRESULT WinShell::Impl::OnEnvironment(HRESULT result, ICoreWebView2Environment* env) {
  if (window == nullptr) return S_OK;  // closed meanwhile
  // At start a failure ends the run; later (a new web view after its browser
  // died) the window stays.
  auto failed = [this](Status status) {
    if (recovering) {
      WebViewLost(std::move(status));
    } else {
      Fail(std::move(status));
    }
  };
  if (FAILED(result) || env == nullptr) {
    failed(UnavailableError(HresultText("the web view's environment could not be made", result)));
    return S_OK;
  }
  environment = ComPtr<ICoreWebView2Environment>::Share(env);
  auto done = ControllerCompleted::Make(
      [this](HRESULT r, ICoreWebView2Controller* c) { return OnController(r, c); });
  HRESULT hr = environment->CreateCoreWebView2Controller(window, done.get());
  if (FAILED(hr)) failed(UnavailableError(HresultText("the web view could not be made", hr)));
  return S_OK;
}

HRESULT WinShell::Impl::OnController(HRESULT result, ICoreWebView2Controller* created) {
  if (window == nullptr) {  // closed meanwhile
    if (created != nullptr) created->Close();
    return S_OK;
  }
  auto failed = [this](Status status) {
    if (recovering) {
      WebViewLost(std::move(status));
    } else {
      Fail(std::move(status));
    }
  };
  if (FAILED(result) || created == nullptr) {
    failed(UnavailableError(HresultText("the web view could not be made", result)));
    return S_OK;
  }
  controller = ComPtr<ICoreWebView2Controller>::Share(created);
  if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
    controller->Close();
    controller.reset();
    failed(UnavailableError("the web view has no page"));
    return S_OK;
  }
  recovering = false;
  ConfigureWebView();
  FitWebView();
  controller->put_IsVisible(TRUE);
  if (GetFocus() == window || GetActiveWindow() == window) FocusWebView();
  LoadStartPage();
  if (config.on_startup && !startup_called) {
    startup_called = true;
    workers.Spawn([this] { config.on_startup(*self); });
  }
  return S_OK;
}

void WinShell::Impl::ConfigureWebView() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
  }
  if (auto controller2 = controller.As<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    // The web view treats every alpha from 1 to 254 as opaque.
    COREWEBVIEW2_COLOR background = {255, config.background_red, config.background_green,
                                     config.background_blue};
    controller2->put_DefaultBackgroundColor(background);
  }
  EventRegistrationToken token;
  view->AddScriptToExecuteOnDocumentCreated(
      Wide(BuildPageRuntime(methods)).c_str(),
      ScriptAdded::Make([](HRESULT, LPCWSTR) { return S_OK; }).get());
  view->AddWebResourceRequestedFilter(kPageFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->add_WebResourceRequested(
      OnResource::Make([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ServeResource(args);
        return S_OK;
      }).get(),
      &token);
  view->add_WebMessageReceived(
      OnWebMessage::Make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        OnMessage(args);
        return S_OK;
      }).get(),
      &token);
  // The web view never leaves the embedded page (a dropped file, a link),
  // and loads it only when the shell does (no reload).
  view->add_NavigationStarting(
      OnNavigation::Make([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoTaskString uri;
        std::string path;
        const bool ours = navigation_expected && SUCCEEDED(args->get_Uri(&uri.p)) &&
                          PagePathFromUri(kWinPageOrigin, Narrow(uri.p), &path);
        navigation_expected = false;
        if (!ours) args->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &token);
  view->add_ProcessFailed(
      OnProcessFailed::Make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        OnProcessFailed(args);
        return S_OK;
      }).get(),
      &token);
  // Handled without a new web view: window.open answers null.
  view->add_NewWindowRequested(
      OnNewWindow::Make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &token);
}

void WinShell::Impl::ServeResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment) return;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoTaskString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri.p))) {
    return;
  }
  std::string path;
  AssetResponse answer;
  if (PagePathFromUri(kWinPageOrigin, Narrow(uri.p), &path)) {
    answer = assets(path);
  } else {
    answer = NoCacheMiddleware([](const std::string&) {
      AssetResponse r;
      r.status = 404;
      r.mime = "text/plain; charset=utf-8";
      return r;
    })(std::string());
  }
  ComPtr<IStream> body;
  if (!answer.body.empty()) {
    body = ComPtr<IStream>::Adopt(
        SHCreateMemStream(answer.body.data(), static_cast<UINT>(answer.body.size())));
  }
  std::string headers = "Content-Type: " + answer.mime + "\r\n";
  for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
  const wchar_t* reason = answer.status == 200 ? L"OK" : L"Not Found";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment->CreateWebResourceResponse(body.get(), answer.status, reason,
                                                       Wide(headers).c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

void WinShell::Impl::OnMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the embedded page may talk to the backend.
  CoTaskString source;
  std::string path;
  if (FAILED(args->get_Source(&source.p)) ||
      !PagePathFromUri(kWinPageOrigin, Narrow(source.p), &path)) {
    return;
  }
  // The page lives: a later death starts the count of recoveries anew.
  page_answering = true;
  recoveries = 0;
  CoTaskString text;
  if (FAILED(args->TryGetWebMessageAsString(&text.p))) return;  // not a string
  std::string message = Narrow(text.p);
  int x = 0;
  int y = 0;
  if (ParseDropNotice(message, &x, &y)) {
    std::vector<std::string> paths = DroppedPaths(args);
    if (!paths.empty()) OnDrop(x, y, std::move(paths));
    return;
  }
  if (!on_message) return;
  Impl* impl = this;
  try {
    on_message(message, [impl](int64_t id, bool ok, const std::string& json) {
      impl->ui.Post([impl, reply = ReplyMessage(id, ok, json)] { impl->PostToPage(reply); });
    });
  } catch (...) {
    ReportException("handing on a call from the page");
  }
}

std::vector<std::string> WinShell::Impl::DroppedPaths(
    ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<std::string> paths;
  auto args2 = ComPtr<ICoreWebView2WebMessageReceivedEventArgs>::Share(args)
                   .As<ICoreWebView2WebMessageReceivedEventArgs2>(
                       IID_ICoreWebView2WebMessageReceivedEventArgs2);
  ComPtr<ICoreWebView2ObjectCollectionView> objects;
  UINT32 count = 0;
  if (!args2 || FAILED(args2->get_AdditionalObjects(objects.put())) || !objects ||
      FAILED(objects->get_Count(&count))) {
    return paths;
  }
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<IUnknown> object;
    if (FAILED(objects->GetValueAtIndex(i, object.put())) || !object) continue;
    auto file = object.As<ICoreWebView2File>(IID_ICoreWebView2File);
    CoTaskString file_path;
    if (file && SUCCEEDED(file->get_Path(&file_path.p)) && file_path.p != nullptr) {
      std::string utf8 = Narrow(file_path.p);
      if (!utf8.empty()) paths.push_back(std::move(utf8));
    }
  }
  return paths;
}

void WinShell::Impl::OnDrop(int x, int y, std::vector<std::string> paths) {
  PostToPage(DropMessage(x, y, paths));
  FileDropCallback callback;
  {
    std::lock_guard<std::mutex> lock(drop_mu);
    callback = drop_callback;
  }
  if (callback) {
    workers.Spawn(
        [callback, x, y, paths = std::move(paths)]() mutable { callback(x, y, std::move(paths)); });
  }
}

void WinShell::Impl::PostToPage(const std::string& json) {
  if (view) view->PostWebMessageAsJson(Wide(json).c_str());
}

std::string WinShell::Impl::RunDialog(DialogRequest request) {
  if (GetCurrentThreadId() == ui_thread) {
    return window != nullptr ? config.dialogs(window, request) : std::string();
  }
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> future = answer->get_future();
  bool posted = ui.Post([this, request, answer] {
    answer->set_value(window != nullptr ? config.dialogs(window, request) : std::string());
  });
  if (!posted) return "";
  try {
    return future.get();
  } catch (const std::future_error&) {
    return "";  // the window went before the dialog could be shown
  }
}

WinShell::WinShell(WinShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
  impl_->assets = NoCacheMiddleware(FileHandler(impl_->config.files));
  if (!impl_->config.runtime) impl_->config.runtime = LoadWebViewRuntime;
  if (!impl_->config.installer) {
    std::wstring title = Wide(impl_->config.title);
    impl_->config.installer = [title] { return SystemRuntimeInstaller(title); };
  }
  if (!impl_->config.dialogs) impl_->config.dialogs = ShowSystemFileDialog;
  if (!impl_->config.open_external) impl_->config.open_external = OpenWithSystem;
  const std::wstring title = Wide(impl_->config.title);
  if (!impl_->config.show_error) {
    impl_->config.show_error = [title](const std::string& text) { ShowErrorBox(title, text); };
  }
  if (!impl_->config.ask_quit) {
    impl_->config.ask_quit = [title](HWND owner) { return AskQuitBox(title, owner); };
  }
}

WinShell::~WinShell() = default;

void WinShell::SetMessageHandler(std::vector<std::string> methods, MessageHandler handler) {
  impl_->methods = std::move(methods);
  impl_->on_message = std::move(handler);
}

namespace {

// COM on the window's thread, for the life of one run.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Whether a runtime recent enough for this program is installed.
bool RuntimeUsable(const WebViewRuntime& runtime) {
  Result<std::string> version = runtime.available_version();
  return version.ok() && RuntimeVersionAtLeast(*version, kMinimumRuntimeVersion);
}

// A missing or too old runtime: offer to install it. Ok when a usable one
// is there (now). `told` is set when the user has seen why it failed (or
// chose it).
Status EnsureRuntime(const WebViewRuntime& runtime, const RuntimeInstaller& installer, bool* told) {
  if (RuntimeUsable(runtime)) return Status::Ok();
  *told = true;
  if (!installer.ask()) {
    return UnavailableError("the WebView2 runtime is missing and its installation was declined");
  }
  Status installed = installer.install();
  // What counts is the runtime now there: the bootstrapper also fails when
  // another installation (an update of the browser) got there first.
  if (RuntimeUsable(runtime)) return Status::Ok();
  if (installed.ok()) {
    installed =
        NotFoundError("no WebView2 runtime of version " + std::string(kMinimumRuntimeVersion) +
                      " or later was found after the installation");
  }
  if (!installed.ok()) {
    installer.report_failure(installed.message());
    return UnavailableError("the WebView2 runtime could not be installed: " + installed.message());
  }
  return Status::Ok();
}

// The application icon of the executable in one size, or null (a program
// without one gets the system's).
HICON AppIcon(HINSTANCE instance, int width_metric, int height_metric) {
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                       GetSystemMetrics(width_metric),
                                       GetSystemMetrics(height_metric), LR_DEFAULTCOLOR));
}

}  // namespace

Status WinShell::Run() {
  if (impl_->started) return InternalError("the shell can run only once");
  bool told = false;
  Status status = impl_->RunWindow(&told);
  // A program without a console: what ended the start must be seen.
  if (!status.ok() && !told) impl_->config.show_error(kStartFailedText + status.message());
  return status;
}

Status WinShell::Impl::RunWindow(bool* told) {
  Impl* impl = this;
  impl->started = true;
  impl->ui_thread = GetCurrentThreadId();

  // COM first: the runtime's installer downloads through it.
  ComApartment com;
  if (FAILED(com.result())) {
    return InternalError(HresultText("COM could not be set up on this thread", com.result()));
  }
  Result<WebViewRuntime> loaded = impl->config.runtime();
  if (!loaded.ok()) return loaded.status();
  impl->runtime = *std::move(loaded);
  if (Status ready = EnsureRuntime(impl->runtime, impl->config.installer(), told); !ready.ok()) {
    return ready;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Impl::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The title bar, Alt+Tab and the taskbar show the program's own icon.
  window_class.hIcon = AppIcon(instance, SM_CXICON, SM_CYICON);
  window_class.hIconSm = AppIcon(instance, SM_CXSMICON, SM_CYSMICON);
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return InternalError("the window class could not be registered");
  }
  HWND window = CreateWindowExW(0, kWindowClass, Wide(impl->config.title).c_str(), kWindowStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                nullptr, instance, impl);
  if (window == nullptr) return InternalError("the window could not be made");
  SIZE size = OuterSize(window, impl->config.width, impl->config.height);
  SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  impl->ui.Attach(window);
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);

  auto done = EnvironmentCompleted::Make(
      [impl](HRESULT r, ICoreWebView2Environment* env) { return impl->OnEnvironment(r, env); });
  HRESULT hr = impl->runtime.create_environment(Wide(impl->config.profile_dir), done.get());
  done.reset();
  if (FAILED(hr)) {
    impl->Fail(UnavailableError(HresultText("the web view's environment could not be made", hr)));
  }

  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  impl->ui.Stop();
  if (impl->window != nullptr) DestroyWindow(impl->window);
  impl->workers.JoinAll();
  if (got < 0 && impl->web_view_status.ok()) return InternalError("the window loop failed");
  return impl->web_view_status;
}

bool WinShell::Dispatch(std::function<void()> fn) { return impl_->ui.Post(std::move(fn)); }

void* WinShell::NativeWindow() const { return impl_->window; }

void WinShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  Impl* impl = impl_.get();
  impl->ui.Post([impl, message = EmitMessage(name, args)] { impl->PostToPage(message); });
}

std::string WinShell::OpenFileDialog(const std::string& title) {
  return impl_->RunDialog({.kind = DialogKind::kOpenFile, .title = title});
}

std::string WinShell::OpenFolderDialog(const std::string& title) {
  return impl_->RunDialog({.kind = DialogKind::kSelectFolder, .title = title});
}

std::string WinShell::SaveFileDialog(const std::string& title, const std::string& suggested_name) {
  return impl_->RunDialog(
      {.kind = DialogKind::kSave, .title = title, .suggested_name = suggested_name});
}

void WinShell::OpenExternal(const std::string& uri) {
  if (!IsAllowedExternalUri(uri)) return;
  impl_->config.open_external(uri);
}

void WinShell::SetFileDropCallback(FileDropCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->drop_mu);
  impl_->drop_callback = std::move(callback);
}

void WinShell::KeepAwake(bool on) {
  Impl* impl = impl_.get();
  impl->ui.Post([impl, on] {
    if (impl->window == nullptr || impl->awake == on) return;
    // The request belongs to the window's thread, which lives as long as
    // the window.
    SetThreadExecutionState(on ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
    impl->awake = on;
  });
}

void WinShell::Quit() {
  Impl* impl = impl_.get();
  impl->ui.Post([impl] { impl->RequestClose(); });
}

}  // namespace velmorin
