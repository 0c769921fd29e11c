#include "shell/win/win_engine.h"

// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include <utility>
#include <vector>

#include "base/wide_text.h"
#include "shell/common/asset_server.h"
#include "shell/common/page_runtime.h"
#include "shell/common/report_exception.h"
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

void ShowErrorBox(const std::wstring& title, const std::string& text) {
  MessageBoxW(nullptr, Wide(text).c_str(), title.c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

bool AskQuitBox(const std::wstring& title, HWND owner) {
  return MessageBoxW(owner, kQuitDuringTransferText, title.c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace

class WinEngine final : public ShellEngine {
 public:
  WinEngine(ShellHost& host, WinEnginePorts ports);

  // ShellEngine:
  Status Run() override;
  bool Post(std::function<void()> fn) override { return ui_.Post(std::move(fn)); }
  bool OnWindowThread() const override { return GetCurrentThreadId() == ui_thread_; }
  void OpenExternal(const std::string& uri) override { ports_.open_external(uri); }
  void* NativeWindow() const override { return window_; }
  PageChannel channel() const override { return PageChannel::kWebMessage; }
  void TurnLoopUntil(const std::function<bool()>& done) override;
  void SendToPage(const std::string& json) override;
  void ShowFileDialog(const FileDialogRequest& request,
                      std::function<void(std::string path)> done) override;
  void RequestClose() override;
  void KeepAwake(bool on) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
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
  Status RunWindow(bool* told);

  ShellHost& host_;
  const DesktopShellConfig& config_;
  WinEnginePorts ports_;
  UiQueue ui_;
  DWORD ui_thread_ = 0;  // set by Run before any other thread can ask

  // Window thread only.
  WebViewRuntime runtime_;  // set by Run
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  Status web_view_status_;
  bool awake_ = false;
  // The page has posted since it was (re)loaded: it can answer events.
  bool page_answering_ = false;
  // The engine itself navigates next: the one navigation let through.
  bool navigation_expected_ = false;
  int recoveries_ = 0;
  bool recovering_ = false;   // a new web view is on its way
  bool asking_quit_ = false;  // the native close question is up
};

LRESULT CALLBACK WinEngine::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* engine = reinterpret_cast<WinEngine*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (engine == nullptr || engine->window_ != hwnd) {
    if (engine != nullptr && msg == WM_NCCREATE) engine->window_ = hwnd;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  // No exception may unwind into the system's code that called us.
  try {
    return engine->Handle(msg, wparam, lparam);
  } catch (...) {
    ReportException("handling a window message");
    return 0;
  }
}

LRESULT WinEngine::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case UiQueue::kMessage:
      ui_.RunPending();
      return 0;
    case WM_SIZE:
      FitWebView();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Drop-down lists and other pop-ups of the page open where the
      // window is now.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return DefWindowProcW(window_, msg, wparam, lparam);
    case WM_ACTIVATE:
      // Activated (not minimised): the keys go to the page, where the
      // system would give them to the bare window.
      if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0 && controller_) {
        FocusWebView();
        return 0;
      }
      return DefWindowProcW(window_, msg, wparam, lparam);
    case WM_SETFOCUS:
      FocusWebView();
      return 0;
    case WM_GETMINMAXINFO: {
      SIZE min = OuterSize(window_, config_.min_width, config_.min_height);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(window_, &r);
      HBRUSH brush = CreateSolidBrush(
          RGB(config_.background_red, config_.background_green, config_.background_blue));
      FillRect(reinterpret_cast<HDC>(wparam), &r, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_CLOSE:
      RequestClose();
      return 0;
    case WM_DESTROY:
      ui_.Stop();
      if (controller_) controller_->Close();
      view_.reset();
      controller_.reset();
      environment_.reset();
      if (awake_) SetThreadExecutionState(ES_CONTINUOUS);
      awake_ = false;
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window_, msg, wparam, lparam);
  }
}

void WinEngine::RequestClose() {
  if (window_ == nullptr) return;
  if (!host_.KeepOpen()) {
    DestroyWindow(window_);
    return;
  }
  // The hook asked the page, which can answer only when it is alive.
  if (page_answering_ || asking_quit_) return;
  asking_quit_ = true;
  const bool quit = ports_.ask_quit(window_);
  asking_quit_ = false;
  if (quit && window_ != nullptr) DestroyWindow(window_);
}

void WinEngine::Fail(Status status) {
  web_view_status_ = std::move(status);
  if (window_ != nullptr) DestroyWindow(window_);
}

// A web view made again after its browser died could not be made: the window
// stays (a transfer may still run), empty, and says why once.
void WinEngine::WebViewLost(Status status) {
  recovering_ = false;
  page_answering_ = false;
  ports_.show_error(kPageLostText + status.message());
}

void WinEngine::FocusWebView() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WinEngine::LoadStartPage() {
  page_answering_ = false;
  navigation_expected_ = true;
  if (FAILED(view_->Navigate(Wide(kWinPageStartUri).c_str()))) navigation_expected_ = false;
}

void WinEngine::OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // The web view is gone, or its page hangs: a new one.
      page_answering_ = false;
      ui_.Post([this] { Recover(/*new_web_view=*/true); });
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The page is gone; the web view lives: the page again.
      page_answering_ = false;
      ui_.Post([this] { Recover(/*new_web_view=*/false); });
      break;
    default:
      break;  // helper processes, which the runtime starts again itself
  }
}

void WinEngine::Recover(bool new_web_view) {
  if (window_ == nullptr || recovering_) return;
  if (recoveries_ >= kMaxRecoveries) {
    if (recoveries_++ == kMaxRecoveries) {
      WebViewLost(UnavailableError("it failed " + std::to_string(kMaxRecoveries + 1) + " times"));
    }
    return;
  }
  ++recoveries_;
  if (!new_web_view && view_) {
    LoadStartPage();
    return;
  }
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
  environment_.reset();
  recovering_ = true;
  auto done = EnvironmentCompleted::Make(
      [this](HRESULT r, ICoreWebView2Environment* env) { return OnEnvironment(r, env); });
  HRESULT hr = runtime_.create_environment(Wide(config_.profile_dir), done.get());
  if (FAILED(hr)) {
    WebViewLost(UnavailableError(HresultText("the web view's environment could not be made", hr)));
  }
}

void WinEngine::FitWebView() {
  if (!controller_ || window_ == nullptr) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

HRESULT WinEngine::OnEnvironment(HRESULT result, ICoreWebView2Environment* env) {
  if (window_ == nullptr) return S_OK;  // closed meanwhile
  // At start a failure ends the run; later (a new web view after its browser
  // died) the window stays.
  auto failed = [this](Status status) {
    if (recovering_) {
      WebViewLost(std::move(status));
    } else {
      Fail(std::move(status));
    }
  };
  if (FAILED(result) || env == nullptr) {
    failed(UnavailableError(HresultText("the web view's environment could not be made", result)));
    return S_OK;
  }
  environment_ = ComPtr<ICoreWebView2Environment>::Share(env);
  auto done = ControllerCompleted::Make(
      [this](HRESULT r, ICoreWebView2Controller* c) { return OnController(r, c); });
  HRESULT hr = environment_->CreateCoreWebView2Controller(window_, done.get());
  if (FAILED(hr)) failed(UnavailableError(HresultText("the web view could not be made", hr)));
  return S_OK;
}

HRESULT WinEngine::OnController(HRESULT result, ICoreWebView2Controller* created) {
  if (window_ == nullptr) {  // closed meanwhile
    if (created != nullptr) created->Close();
    return S_OK;
  }
  auto failed = [this](Status status) {
    if (recovering_) {
      WebViewLost(std::move(status));
    } else {
      Fail(std::move(status));
    }
  };
  if (FAILED(result) || created == nullptr) {
    failed(UnavailableError(HresultText("the web view could not be made", result)));
    return S_OK;
  }
  controller_ = ComPtr<ICoreWebView2Controller>::Share(created);
  if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
    controller_->Close();
    controller_.reset();
    failed(UnavailableError("the web view has no page"));
    return S_OK;
  }
  recovering_ = false;
  ConfigureWebView();
  FitWebView();
  controller_->put_IsVisible(TRUE);
  if (GetFocus() == window_ || GetActiveWindow() == window_) FocusWebView();
  LoadStartPage();
  host_.OnWindowReady();
  return S_OK;
}

void WinEngine::ConfigureWebView() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
  }
  if (auto controller2 = controller_.As<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    // The web view treats every alpha from 1 to 254 as opaque.
    COREWEBVIEW2_COLOR background = {255, config_.background_red, config_.background_green,
                                     config_.background_blue};
    controller2->put_DefaultBackgroundColor(background);
  }
  EventRegistrationToken token;
  view_->AddScriptToExecuteOnDocumentCreated(
      Wide(host_.PageRuntimeScript()).c_str(),
      ScriptAdded::Make([](HRESULT, LPCWSTR) { return S_OK; }).get());
  view_->AddWebResourceRequestedFilter(kPageFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      OnResource::Make([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ServeResource(args);
        return S_OK;
      }).get(),
      &token);
  view_->add_WebMessageReceived(
      OnWebMessage::Make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        OnMessage(args);
        return S_OK;
      }).get(),
      &token);
  // The web view never leaves the embedded page (a dropped file, a link),
  // and loads it only when the shell does (no reload).
  view_->add_NavigationStarting(
      OnNavigation::Make([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoTaskString uri;
        std::string path;
        const bool ours = navigation_expected_ && SUCCEEDED(args->get_Uri(&uri.p)) &&
                          PagePathFromUri(kWinPageOrigin, Narrow(uri.p), &path);
        navigation_expected_ = false;
        if (!ours) args->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &token);
  view_->add_ProcessFailed(
      OnProcessFailed::Make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        OnProcessFailed(args);
        return S_OK;
      }).get(),
      &token);
  // Handled without a new web view: window.open answers null.
  view_->add_NewWindowRequested(
      OnNewWindow::Make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &token);
}

void WinEngine::ServeResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment_) return;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoTaskString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri.p))) {
    return;
  }
  AssetResponse answer = host_.ServePage(kWinPageOrigin, Narrow(uri.p));
  ComPtr<IStream> body;
  if (!answer.body.empty()) {
    body = ComPtr<IStream>::Adopt(
        SHCreateMemStream(answer.body.data(), static_cast<UINT>(answer.body.size())));
  }
  std::string headers = "Content-Type: " + answer.mime + "\r\n";
  for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
  const wchar_t* reason = answer.status == 200 ? L"OK" : L"Not Found";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), answer.status, reason,
                                                        Wide(headers).c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

void WinEngine::OnMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the embedded page may talk to the backend.
  CoTaskString source;
  std::string path;
  if (FAILED(args->get_Source(&source.p)) ||
      !PagePathFromUri(kWinPageOrigin, Narrow(source.p), &path)) {
    return;
  }
  // The page lives: a later death starts the count of recoveries anew.
  page_answering_ = true;
  recoveries_ = 0;
  CoTaskString text;
  if (FAILED(args->TryGetWebMessageAsString(&text.p))) return;  // not a string
  std::string message = Narrow(text.p);
  int x = 0;
  int y = 0;
  if (ParseDropNotice(message, &x, &y)) {
    std::vector<std::string> paths = DroppedPaths(args);
    if (!paths.empty()) host_.OnFilesDropped(x, y, std::move(paths));
    return;
  }
  host_.OnPageMessage(message);
}

std::vector<std::string> WinEngine::DroppedPaths(ICoreWebView2WebMessageReceivedEventArgs* args) {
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

void WinEngine::SendToPage(const std::string& json) {
  if (view_) view_->PostWebMessageAsJson(Wide(json).c_str());
}

void WinEngine::ShowFileDialog(const FileDialogRequest& request,
                               std::function<void(std::string path)> done) {
  done(window_ != nullptr ? ports_.dialogs(window_, request) : std::string());
}

void WinEngine::TurnLoopUntil(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The run's own loop must see the end too.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

WinEngine::WinEngine(ShellHost& host, WinEnginePorts ports)
    : host_(host), config_(host.config()), ports_(std::move(ports)) {
  const std::wstring title = Wide(config_.title);
  if (!ports_.runtime) ports_.runtime = LoadWebViewRuntime;
  if (!ports_.installer) {
    ports_.installer = [title] { return SystemRuntimeInstaller(title); };
  }
  if (!ports_.dialogs) ports_.dialogs = ShowSystemFileDialog;
  if (!ports_.open_external) ports_.open_external = OpenWithSystem;
  if (!ports_.show_error) {
    ports_.show_error = [title](const std::string& text) { ShowErrorBox(title, text); };
  }
  if (!ports_.ask_quit) {
    ports_.ask_quit = [title](HWND owner) { return AskQuitBox(title, owner); };
  }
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

Status WinEngine::Run() {
  bool told = false;
  Status status = RunWindow(&told);
  // A program without a console: what ended the start must be seen.
  if (!status.ok() && !told) ports_.show_error(kStartFailedText + status.message());
  return status;
}

Status WinEngine::RunWindow(bool* told) {
  ui_thread_ = GetCurrentThreadId();

  // COM first: the runtime's installer downloads through it.
  ComApartment com;
  if (FAILED(com.result())) {
    return InternalError(HresultText("COM could not be set up on this thread", com.result()));
  }
  Result<WebViewRuntime> loaded = ports_.runtime();
  if (!loaded.ok()) return loaded.status();
  runtime_ = *std::move(loaded);
  if (Status ready = EnsureRuntime(runtime_, ports_.installer(), told); !ready.ok()) {
    return ready;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &WinEngine::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The title bar, Alt+Tab and the taskbar show the program's own icon.
  window_class.hIcon = AppIcon(instance, SM_CXICON, SM_CYICON);
  window_class.hIconSm = AppIcon(instance, SM_CXSMICON, SM_CYSMICON);
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return InternalError("the window class could not be registered");
  }
  // The window procedure sets window_ as the window is made.
  HWND made = CreateWindowExW(0, kWindowClass, Wide(config_.title).c_str(), kWindowStyle,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                              nullptr, instance, this);
  if (made == nullptr) return InternalError("the window could not be made");
  SIZE size = OuterSize(made, config_.width, config_.height);
  SetWindowPos(made, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  ui_.Attach(made);
  ShowWindow(made, SW_SHOWNORMAL);
  UpdateWindow(made);

  auto done = EnvironmentCompleted::Make(
      [this](HRESULT r, ICoreWebView2Environment* env) { return OnEnvironment(r, env); });
  HRESULT hr = runtime_.create_environment(Wide(config_.profile_dir), done.get());
  done.reset();
  if (FAILED(hr)) {
    Fail(UnavailableError(HresultText("the web view's environment could not be made", hr)));
  }

  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  ui_.Stop();
  if (window_ != nullptr) DestroyWindow(window_);
  if (got < 0 && web_view_status_.ok()) return InternalError("the window loop failed");
  return web_view_status_;
}

void WinEngine::KeepAwake(bool on) {
  if (window_ == nullptr || awake_ == on) return;
  // The request belongs to the window's thread, which lives as long as the
  // window.
  SetThreadExecutionState(on ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
  awake_ = on;
}

std::unique_ptr<ShellEngine> MakeWinEngine(ShellHost& host, WinEnginePorts ports) {
  return std::make_unique<WinEngine>(host, std::move(ports));
}

}  // namespace velmorin
