// A test double of the WebView2 COM objects that the Windows engine
// (win_engine.h) uses: a runtime whose environment makes a fake controller
// with a fake web view. The fake records what the shell asks of it and lets a
// test raise the web view's events (resource requests, web messages,
// navigations, new windows) as the real one would, on the window's thread.
// Thread-safety: everything on the shell's window thread, except the
// counters and the posted-message log, which any thread may read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/win/com_ptr.h"
#include "shell/win/webview_runtime.h"
#include "tests/shell/win/webview2_stubs.h"  // generated

namespace velmorin::testing {

// IUnknown for a fake: answers IUnknown and `kIids`, counts references and
// deletes itself at zero.
template <class Base, const IID&... kIids>
class Fake : public Base {
 public:
  virtual ~Fake() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || (IsEqualIID(riid, kIids) || ...)) {
      *out = static_cast<Base*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// An answer of the shell to a resource request, read back.
struct FakeAnswer {
  bool answered = false;
  int status = 0;
  std::string reason;
  std::string headers;  // "Name: value\r\n" lines as the shell gave them
  std::string body;
  // The value of one header line, or "" (exact name).
  std::string Header(const std::string& name) const;
};

class FakeWebView;
class FakeController;

struct FakeWebViewState {
  // Set by the shell through the fakes.
  std::wstring user_data_dir;
  bool user_data_dir_given = false;
  HWND parent = nullptr;
  std::vector<std::wstring> injected_scripts;
  std::vector<std::wstring> resource_filters;
  std::wstring navigated;
  int navigations = 0;                // Navigate calls, on every web view
  bool navigation_cancelled = false;  // the last Navigate was cancelled
  int move_focus = 0;                 // MoveFocus calls
  int position_changes = 0;           // NotifyParentWindowPositionChanged calls
  int controllers_made = 0;
  int controllers_closed = 0;
  RECT bounds = {};
  bool visible = false;
  bool closed = false;
  bool background_set = false;
  COREWEBVIEW2_COLOR background = {};
  bool dev_tools = true;
  bool host_objects = true;

  // What the fakes answer.
  Result<std::string> version = std::string("130.0.2849.80");
  HRESULT environment_result = S_OK;
  HRESULT controller_result = S_OK;
  bool no_page = false;  // the controller answers no CoreWebView2

  FakeWebView* view = nullptr;  // the one web view, once made
  std::atomic<int> environments_made{0};

  // Observers, called on the thread of the shell's call; empty ones are
  // left out.
  std::function<void(const std::string& json)> on_posted;     // a message to the page
  std::function<void()> on_closed;                            // the controller closed
  std::function<void(const std::wstring& script)> on_script;  // a script to inject
  // With this set, Navigate hands the address here and raises no
  // NavigationStarting itself: a browser behind the fake asks for it when
  // its navigation starts (NavigationCancelled).
  std::function<void(const std::wstring& uri)> on_navigate;
};

// The runtime the shell is given: `state` must outlive the shell's run.
WebViewRuntime FakeRuntime(FakeWebViewState* state);

class FakeWebView final : public Fake<Stub<ICoreWebView2>, IID_ICoreWebView2> {
 public:
  explicit FakeWebView(FakeWebViewState* state);

  // Raising events (window thread).
  FakeAnswer Request(const std::wstring& uri);
  // A web message from a document at `source`, with files beside it;
  // `is_string` false for a message the page posted as another JSON value
  // (`text` is then its JSON), which TryGetWebMessageAsString refuses.
  void PostFromPage(const std::wstring& source, const std::wstring& text,
                    const std::vector<std::wstring>& files = {}, bool is_string = true);
  // Whether the shell cancelled a navigation to `uri`.
  bool NavigationCancelled(const std::wstring& uri);
  // Whether the shell handled a request for a new window (so none opens).
  bool NewWindowHandled(const std::wstring& uri);
  // One of the web view's processes died.
  void FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

  // Messages the shell posted to the page (any thread).
  std::vector<std::string> Posted();
  // Waits until at least `n` messages were posted; false after 10 s.
  bool WaitForPosted(size_t n);

  // ICoreWebView2:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override;

  ComPtr<ICoreWebView2Environment> environment;  // for making responses

 private:
  FakeWebViewState* state_;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource_;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message_;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation_;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window_;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> on_process_failed_;
  std::mutex mu_;
  std::condition_variable posted_cv_;
  std::vector<std::string> posted_;  // guarded by mu_
};

}  // namespace velmorin::testing
