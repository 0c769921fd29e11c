#include "shell/win/win_shell.h"

// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include <cstdio>
#include <future>
#include <mutex>
#include <utility>

#include "base/utf16.h"
#include "shell/common/asset_server.h"
#include "shell/common/external_uri.h"
#include "shell/common/page_runtime.h"
#include "shell/common/worker_threads.h"
#include "shell/win/com_callback.h"
#include "shell/win/com_ptr.h"
#include "shell/win/ui_queue.h"
#include "shell/win/webview2_api.h"

namespace velmorin {
namespace {

constexpr wchar_t kWindowClass[] = L"VelmorinShellWindow";
constexpr wchar_t kPageFilter[] = L"https://app.velmorin.invalid/*";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;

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

// A string the callee allocated with CoTaskMemAlloc.
struct CoTaskString {
  LPWSTR p = nullptr;
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(p); }
};

std::wstring Wide(std::string_view utf8) {
  Result<std::u16string> wide = Utf8ToUtf16(utf8);
  return wide.ok() ? std::wstring(wide->begin(), wide->end()) : std::wstring();
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "";
  Result<std::string> utf8 = Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
  return utf8.ok() ? *utf8 : std::string();
}

std::string HresultText(const char* what, HRESULT hr) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s (0x%08lX)", what, static_cast<unsigned long>(hr));
  return buffer;
}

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

// The outer size of a window whose content is width x height logical pixels.
SIZE OuterSize(HWND window, int width, int height) {
  const int dpi = static_cast<int>(DpiOf(window));
  RECT r = {0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
  AdjustWindowRectEx(&r, kWindowStyle, FALSE, 0);
  return {r.right - r.left, r.bottom - r.top};
}

void OpenWithSystem(const std::string& uri) {
  // ShellExecute may hand the address to a COM server.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ShellExecuteW(nullptr, L"open", Wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(init)) CoUninitialize();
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
  HWND window = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  Status web_view_status;
  bool started = false;
  bool awake = false;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  bool KeepOpen();
  void RequestClose();
  void Fail(Status status);
  void FitWebView();
  HRESULT OnEnvironment(HRESULT result, ICoreWebView2Environment* env);
  HRESULT OnController(HRESULT result, ICoreWebView2Controller* created);
  void ConfigureWebView();
  void ServeResource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void OnMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  std::vector<std::string> DroppedPaths(ICoreWebView2WebMessageReceivedEventArgs* args);
  void OnDrop(int x, int y, std::vector<std::string> paths);
  void PostToPage(const std::string& json);
  std::string RunDialog(DialogRequest request);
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
  return impl->Handle(msg, wparam, lparam);
}

LRESULT WinShell::Impl::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case UiQueue::kMessage:
      ui.RunPending();
      return 0;
    case WM_SIZE:
      FitWebView();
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
    std::fprintf(stderr, "the before-close hook failed\n");
    return false;  // a hook that fails lets the window close
  }
}

void WinShell::Impl::RequestClose() {
  if (window == nullptr || KeepOpen()) return;
  DestroyWindow(window);
}

void WinShell::Impl::Fail(Status status) {
  web_view_status = std::move(status);
  if (window != nullptr) DestroyWindow(window);
}

void WinShell::Impl::FitWebView() {
  if (!controller || window == nullptr) return;
  RECT bounds;
  GetClientRect(window, &bounds);
  controller->put_Bounds(bounds);
}

HRESULT WinShell::Impl::OnEnvironment(HRESULT result, ICoreWebView2Environment* env) {
  if (window == nullptr) return S_OK;  // closed meanwhile
  if (FAILED(result) || env == nullptr) {
    Fail(UnavailableError(HresultText("the web view's environment could not be made", result)));
    return S_OK;
  }
  environment = ComPtr<ICoreWebView2Environment>::Share(env);
  auto done = ControllerCompleted::Make(
      [this](HRESULT r, ICoreWebView2Controller* c) { return OnController(r, c); });
  HRESULT hr = environment->CreateCoreWebView2Controller(window, done.get());
  if (FAILED(hr)) Fail(UnavailableError(HresultText("the web view could not be made", hr)));
  return S_OK;
}

HRESULT WinShell::Impl::OnController(HRESULT result, ICoreWebView2Controller* created) {
  if (window == nullptr) {  // closed meanwhile
    if (created != nullptr) created->Close();
    return S_OK;
  }
  if (FAILED(result) || created == nullptr) {
    Fail(UnavailableError(HresultText("the web view could not be made", result)));
    return S_OK;
  }
  controller = ComPtr<ICoreWebView2Controller>::Share(created);
  if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
    Fail(UnavailableError("the web view has no page"));
    return S_OK;
  }
  ConfigureWebView();
  FitWebView();
  controller->put_IsVisible(TRUE);
  view->Navigate(Wide(kWinPageStartUri).c_str());
  if (config.on_startup) {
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
  // The web view never leaves the embedded page (a dropped file, a link).
  view->add_NavigationStarting(
      OnNavigation::Make([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoTaskString uri;
        std::string path;
        if (FAILED(args->get_Uri(&uri.p)) ||
            !PagePathFromUri(kWinPageOrigin, Narrow(uri.p), &path)) {
          args->put_Cancel(TRUE);
        }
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
    std::fprintf(stderr, "a call from the page could not be handed on\n");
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

// A missing or too old runtime: offer to install it. Ok when a usable one
// is there (now).
Status EnsureRuntime(const WebViewRuntime& runtime, const RuntimeInstaller& installer) {
  if (runtime.available_version().ok()) return Status::Ok();
  if (!installer.ask()) {
    return UnavailableError("the WebView2 runtime is missing and its installation was declined");
  }
  Status installed = installer.install();
  if (installed.ok() && !runtime.available_version().ok()) {
    installed = NotFoundError("no WebView2 runtime was found after the installation");
  }
  if (!installed.ok()) {
    installer.report_failure(installed.message());
    return UnavailableError("the WebView2 runtime could not be installed: " + installed.message());
  }
  return Status::Ok();
}

}  // namespace

Status WinShell::Run() {
  Impl* impl = impl_.get();
  if (impl->started) return InternalError("the shell can run only once");
  impl->started = true;
  impl->ui_thread = GetCurrentThreadId();

  Result<WebViewRuntime> runtime = impl->config.runtime();
  if (!runtime.ok()) return runtime.status();
  if (Status ready = EnsureRuntime(*runtime, impl->config.installer()); !ready.ok()) {
    return ready;
  }

  ComApartment com;
  if (FAILED(com.result())) {
    return InternalError(HresultText("COM could not be set up on this thread", com.result()));
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Impl::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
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
  HRESULT hr = runtime->create_environment(Wide(impl->config.profile_dir), done.get());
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
