/*
 * Implements the fake WebView2 objects. FakeRuntime's create_environment makes a FakeEnvironment,
 * and its CreateCoreWebView2Controller makes a FakeWebView and a FakeController that owns it, each
 * completing its handler synchronously inside the call. Every fake writes what the shell asks of
 * it into the shared FakeWebViewState, whose *_result and no_page fields choose failures, and the
 * current view is published through state->view. Tests raise events through FakeWebView's Request,
 * PostFromPage, NavigationCancelled, NewWindowHandled and FailProcess. Each builds an args object,
 * invokes the one handler last registered for that event and reads back what the handler set on
 * the args.
 */
#include "tests/shell/win/fake_webview.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "base/utf16.h"

namespace velmorin::testing {
namespace {

// A copy the caller frees with CoTaskMemFree, as WebView2 hands out texts.
LPWSTR CoTaskCopy(const std::wstring& text) {
  // Allocates size + 1 wide characters so the terminating null is copied too; e.g. L"ab" takes 3 *
  // sizeof(wchar_t) bytes, and the receiver frees it with CoTaskMemFree.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// Turns a wide text from the shell into UTF-8 for FakeAnswer and the posted log. A null pointer
// gives "", and text that does not convert gives the marker "<not UTF-16>", so a comparison in a
// test fails visibly. The reinterpret_cast relies on wchar_t being 16 bits, as it is on Windows.
std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "";
  Result<std::string> utf8 = Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
  return utf8.ok() ? *utf8 : std::string("<not UTF-16>");
}

// The Fake base starts its count at 1, so the reference made by new is adopted rather than shared;
// the object deletes itself when the last ComPtr or COM reference is released.
template <class T, class... A>
ComPtr<T> Make(A&&... args) {
  return ComPtr<T>::Adopt(new T(std::forward<A>(args)...));
}

// Settings object returned by get_Settings; it records only the two flags the tests check into the
// shared state and accepts the web-message switch without recording it.
class FakeSettings final : public Fake<Stub<ICoreWebView2Settings>, IID_ICoreWebView2Settings> {
 public:
  explicit FakeSettings(FakeWebViewState* state) : state_(state) {}
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    state_->dev_tools = on;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) override {
    state_->host_objects = on;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }

 private:
  // Not owned: FakeRuntime's caller keeps the state alive past the shell's run, and every fake
  // relies on that.
  FakeWebViewState* state_;
};

// Response made by FakeEnvironment::CreateWebResourceResponse. It has no COM getters of its own,
// only the decoded answer, which FakeWebView::Request reads back through a static_cast.
class FakeResponse final
    : public Fake<Stub<ICoreWebView2WebResourceResponse>, IID_ICoreWebView2WebResourceResponse> {
 public:
  FakeAnswer answer;
};

class FakeRequest final
    : public Fake<Stub<ICoreWebView2WebResourceRequest>, IID_ICoreWebView2WebResourceRequest> {
 public:
  // The request's only answered property is its address; each get_Uri call hands out a fresh
  // CoTaskMemAlloc copy for the shell to free.
  explicit FakeRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoTaskCopy(uri_);
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class FakeResourceArgs final : public Fake<Stub<ICoreWebView2WebResourceRequestedEventArgs>,
                                           IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // Args for one resource request. response_ is public so that Request can see afterwards whether
  // the handler answered; it stays empty unless put_Response was called.
  explicit FakeResourceArgs(std::wstring uri) : request_(Make<FakeRequest>(std::move(uri))) {}
  // The out-parameter gets its own reference. The temporary ComPtr copy is released at the end of
  // the statement, which leaves the count one above what request_ holds.
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    *request = ComPtr<FakeRequest>(request_).get();
    (*request)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // Share takes a reference of its own, so the response outlives the handler's release of it. A
    // second call replaces the first, so the last answer wins.
    response_ = ComPtr<ICoreWebView2WebResourceResponse>::Share(response);
    return S_OK;
  }
  ComPtr<ICoreWebView2WebResourceResponse> response_;

 private:
  ComPtr<FakeRequest> request_;
};

// A dropped file as the shell sees it in AdditionalObjects: only its path.
class FakeFile final : public Fake<Stub<ICoreWebView2File>, IID_ICoreWebView2File> {
 public:
  explicit FakeFile(std::wstring path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) override {
    *path = CoTaskCopy(path_);
    return S_OK;
  }

 private:
  std::wstring path_;
};

class FakeObjects final
    : public Fake<Stub<ICoreWebView2ObjectCollectionView>, IID_ICoreWebView2ObjectCollectionView> {
 public:
  // Each path becomes its own FakeFile, in order, so index i of the collection is files[i]; an
  // empty list gives a count of 0.
  explicit FakeObjects(const std::vector<std::wstring>& files) {
    for (const std::wstring& f : files) files_.push_back(Make<FakeFile>(f));
  }
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    *count = static_cast<UINT32>(files_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    // Out-of-range indices give E_INVALIDARG and leave value untouched; e.g. with two files, index
    // 2 fails.
    if (index >= files_.size()) return E_INVALIDARG;
    *value = files_[index].get();
    (*value)->AddRef();
    return S_OK;
  }

 private:
  std::vector<ComPtr<FakeFile>> files_;
};

class FakeMessageArgs final : public Fake<Stub<ICoreWebView2WebMessageReceivedEventArgs2>,
                                          IID_ICoreWebView2WebMessageReceivedEventArgs,
                                          IID_ICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  // Answers both versions of the args interface, because AdditionalObjects exists only on the
  // second and the shell may query for either.
  FakeMessageArgs(std::wstring source, std::wstring text, const std::vector<std::wstring>& files,
                  bool is_string)
      : source_(std::move(source)),
        text_(std::move(text)),
        objects_(Make<FakeObjects>(files)),
        is_string_(is_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = CoTaskCopy(source_);
    return S_OK;
  }
  // A message marked as not a string is refused with a null text and E_INVALIDARG, so text_ is
  // never handed out for it.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (!is_string_) {
      *text = nullptr;
      return E_INVALIDARG;
    }
    *text = CoTaskCopy(text_);
    return S_OK;
  }
  // The collection is always returned, even when no files were given, with a reference for the
  // caller.
  HRESULT STDMETHODCALLTYPE
  get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) override {
    *objects = objects_.get();
    (*objects)->AddRef();
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring text_;
  ComPtr<FakeObjects> objects_;
  bool is_string_;
};

class FakeNavigationArgs final : public Fake<Stub<ICoreWebView2NavigationStartingEventArgs>,
                                             IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoTaskCopy(uri_);
    return S_OK;
  }
  // NavigationCancelled reads cancelled after the handler returns, so only the last value the
  // handler set counts.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::wstring uri_;
};

class FakeNewWindowArgs final : public Fake<Stub<ICoreWebView2NewWindowRequestedEventArgs>,
                                            IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit FakeNewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoTaskCopy(uri_);
    return S_OK;
  }
  // NewWindowHandled reads handled after the handler returns; it starts false, so a silent handler
  // lets the window open.
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL on) override {
    handled = on;
    return S_OK;
  }
  bool handled = false;

 private:
  std::wstring uri_;
};

class FakeProcessFailedArgs final : public Fake<Stub<ICoreWebView2ProcessFailedEventArgs>,
                                                IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Controller that owns the web view through view_. Focus, position, bounds, visibility and
// background calls only update counters and fields of the shared state.
class FakeController final
    : public Fake<Stub<ICoreWebView2Controller2>, IID_ICoreWebView2Controller,
                  IID_ICoreWebView2Controller2> {
 public:
  FakeController(FakeWebViewState* state, ComPtr<FakeWebView> view)
      : state_(state), view_(std::move(view)) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    // With no_page set, or once Close has dropped the view, the shell gets a null view with S_OK.
    // The NoPage start-failure case drives this.
    if (state_->no_page || !view_) {
      *view = nullptr;
      return S_OK;
    }
    *view = view_.get();
    (*view)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    ++state_->move_focus;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    ++state_->position_changes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    state_->bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    state_->visible = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    state_->background = color;
    state_->background_set = true;
    return S_OK;
  }
  // Sets closed and counts the close before on_closed runs, so an observer sees both. state->view
  // is cleared only while it still points at this controller's view: closing an old controller
  // after a new one was made leaves the new view published. Releasing view_ may delete the view.
  HRESULT STDMETHODCALLTYPE Close() override {
    state_->closed = true;
    ++state_->controllers_closed;
    if (state_->on_closed) state_->on_closed();
    if (state_->view == view_.get()) state_->view = nullptr;
    view_.reset();
    return S_OK;
  }

 private:
  FakeWebViewState* state_;
  ComPtr<FakeWebView> view_;
};

class FakeEnvironment final
    : public Fake<Stub<ICoreWebView2Environment>, IID_ICoreWebView2Environment> {
 public:
  explicit FakeEnvironment(FakeWebViewState* state) : state_(state) {}
  // Completes at once, inside the call.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // The parent is recorded before any failure, so a test can tell that the shell got as far as
    // asking for a controller.
    state_->parent = parent;
    // A failing controller_result reaches the handler with no controller. No view is made and
    // controllers_made is not counted. The handler's HRESULT becomes this call's.
    if (FAILED(state_->controller_result)) return done->Invoke(state_->controller_result, nullptr);
    ++state_->controllers_made;
    // The view keeps this environment, so the shell can make responses from it. The view is
    // published in state->view before the handler runs, so code inside the handler already finds
    // it.
    auto view = Make<FakeWebView>(state_);
    view->environment = ComPtr<ICoreWebView2Environment>::Share(this);
    state_->view = view.get();
    // The locals drop their references when this returns, so the controller and its view live on
    // only if the handler keeps the controller.
    auto controller = Make<FakeController>(state_, view);
    return done->Invoke(S_OK, controller.get());
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    // Decodes the response at once into a FakeAnswer, with the reason and headers narrowed to
    // UTF-8. Setting answered here makes any response the shell makes count as an answer, even one
    // with no content.
    auto made = Make<FakeResponse>();
    FakeAnswer& a = made->answer;
    a.answered = true;
    a.status = status;
    a.reason = Narrow(reason);
    a.headers = Narrow(headers);
    // Reads in 4096-byte chunks until a read fails or returns 0 bytes; e.g. a 10000-byte body
    // arrives as 4096 + 4096 + 1808.
    if (content != nullptr) {
      char buffer[4096];
      ULONG n = 0;
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &n)) && n > 0) a.body.append(buffer, n);
    }
    *response = made.get();
    (*response)->AddRef();
    return S_OK;
  }

 private:
  FakeWebViewState* state_;
};

}  // namespace

// Scans the text one "\r\n"-separated line at a time and returns the rest of the first line that
// starts with "name: ". The match is case-sensitive and needs exactly one space after the colon.
// E.g. for "A: 1\r\nB: 2" and name "B": the line "A: 1" fails, at moves to 6, the last line has no
// "\r\n" but is still read, and "2" is returned. No match gives "".
std::string FakeAnswer::Header(const std::string& name) const {
  const std::string prefix = name + ": ";
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    // Skips the two characters of "\r\n". When end was the text's size, at goes past it and the
    // loop ends.
    at = end + 2;
  }
  return "";
}

// Both lambdas hold only the raw state pointer, hence the lifetime rule in the header.
// available_version reads state->version on every call, so an installer in a test can change it
// mid-run.
WebViewRuntime FakeRuntime(FakeWebViewState* state) {
  WebViewRuntime runtime;
  runtime.available_version = [state] { return state->version; };
  runtime.create_environment =
      [state](const std::wstring& user_data_dir,
              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
    // Recorded before the result is checked, so even a failing request leaves the folder and the
    // count. An empty folder means the shell asked for none.
    state->user_data_dir = user_data_dir;
    state->user_data_dir_given = !user_data_dir.empty();
    ++state->environments_made;
    if (FAILED(state->environment_result)) return done->Invoke(state->environment_result, nullptr);
    auto environment = Make<FakeEnvironment>(state);
    return done->Invoke(S_OK, environment.get());
  };
  return runtime;
}

FakeWebView::FakeWebView(FakeWebViewState* state) : state_(state) {}

// With no handler registered, or a handler that set no response, the answer is a default
// FakeAnswer with answered false.
FakeAnswer FakeWebView::Request(const std::wstring& uri) {
  auto args = Make<FakeResourceArgs>(uri);
  if (on_resource_) on_resource_->Invoke(this, args.get());
  if (!args->response_) return {};
  // The static_cast relies on the response having come from
  // FakeEnvironment::CreateWebResourceResponse.
  return static_cast<FakeResponse*>(args->response_.get())->answer;
}

void FakeWebView::PostFromPage(const std::wstring& source, const std::wstring& text,
                               const std::vector<std::wstring>& files, bool is_string) {
  // The handler runs synchronously, so the shell has seen the message by the time this returns;
  // like the real event, it belongs on the window thread.
  auto args = Make<FakeMessageArgs>(source, text, files, is_string);
  if (on_message_) on_message_->Invoke(this, args.get());
}

bool FakeWebView::NavigationCancelled(const std::wstring& uri) {
  auto args = Make<FakeNavigationArgs>(uri);
  // Without a registered handler nothing can cancel, so the result is false.
  if (on_navigation_) on_navigation_->Invoke(this, args.get());
  return args->cancelled;
}

bool FakeWebView::NewWindowHandled(const std::wstring& uri) {
  auto args = Make<FakeNewWindowArgs>(uri);
  if (on_new_window_) on_new_window_->Invoke(this, args.get());
  return args->handled;
}

void FakeWebView::FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto args = Make<FakeProcessFailedArgs>(kind);
  if (on_process_failed_) on_process_failed_->Invoke(this, args.get());
}

std::vector<std::string> FakeWebView::Posted() {
  // Returns a copy taken under the lock, so a test can read the log while another thread posts.
  std::lock_guard<std::mutex> lock(mu_);
  return posted_;
}

bool FakeWebView::WaitForPosted(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits at most 10 seconds. The predicate is checked first, so a count already reached returns
  // true at once, and n of 0 always does.
  return posted_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_.size() >= n; });
}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** settings) {
  *settings = new FakeSettings(state_);
  return S_OK;
}

HRESULT FakeWebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  // Every script is logged in order. The completion handler, when given, runs synchronously with
  // the same fixed id for every script.
  state_->injected_scripts.emplace_back(script);
  if (state_->on_script) state_->on_script(script);
  if (done != nullptr) done->Invoke(S_OK, L"script-1");
  return S_OK;
}

// As the real one: the navigation starts at once, and the shell may cancel
// it.
HRESULT FakeWebView::Navigate(LPCWSTR uri) {
  // Recorded and counted before either branch, so navigations counts every call, including those
  // on_navigate takes over.
  state_->navigated = uri;
  ++state_->navigations;
  if (state_->on_navigate) {
    state_->on_navigate(uri);
    return S_OK;
  }
  // Raises NavigationStarting synchronously through the shell's handler; only the outcome of the
  // last Navigate is kept.
  state_->navigation_cancelled = NavigationCancelled(uri);
  return S_OK;
}

HRESULT FakeWebView::PostWebMessageAsJson(LPCWSTR json) {
  // The observer runs outside the lock and before the message is logged, so on_posted may call
  // Posted itself. Waiters are woken only after the lock is released.
  if (state_->on_posted) state_->on_posted(Narrow(json));
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(Narrow(json));
  }
  posted_cv_.notify_all();
  return S_OK;
}

HRESULT FakeWebView::AddWebResourceRequestedFilter(LPCWSTR uri,
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  // Only filters for every resource context are kept; a filter for a narrower context is accepted
  // and dropped.
  if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) state_->resource_filters.emplace_back(uri);
  return S_OK;
}

HRESULT FakeWebView::add_WebResourceRequested(
    ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken* token) {
  // Each event keeps one handler: a second registration replaces the first. The token gets a fixed
  // value per event kind.
  on_resource_ = ComPtr<ICoreWebView2WebResourceRequestedEventHandler>::Share(handler);
  token->value = 1;
  return S_OK;
}

HRESULT FakeWebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                            EventRegistrationToken* token) {
  on_message_ = ComPtr<ICoreWebView2WebMessageReceivedEventHandler>::Share(handler);
  token->value = 2;
  return S_OK;
}

HRESULT FakeWebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                            EventRegistrationToken* token) {
  on_navigation_ = ComPtr<ICoreWebView2NavigationStartingEventHandler>::Share(handler);
  token->value = 3;
  return S_OK;
}

HRESULT FakeWebView::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                       EventRegistrationToken* token) {
  on_process_failed_ = ComPtr<ICoreWebView2ProcessFailedEventHandler>::Share(handler);
  token->value = 5;
  return S_OK;
}

HRESULT FakeWebView::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                            EventRegistrationToken* token) {
  on_new_window_ = ComPtr<ICoreWebView2NewWindowRequestedEventHandler>::Share(handler);
  token->value = 4;
  return S_OK;
}

}  // namespace velmorin::testing
