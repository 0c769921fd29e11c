// ComCallback: a COM callback object (the WebView2 completion and event
// handlers, each with one Invoke method) that forwards to a std::function.
//
//   using OnMessage = ComCallback<ICoreWebView2WebMessageReceivedEventHandler,
//       IID_ICoreWebView2WebMessageReceivedEventHandler,
//       ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
//   ComPtr<ICoreWebView2WebMessageReceivedEventHandler> h = OnMessage::Make(fn);
//
// An exception thrown by the function is answered with E_FAIL; none crosses
// into the caller.
// Thread-safety: reference counting is atomic; Invoke runs where the caller
// calls it (WebView2: the window's thread).
#pragma once

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

#include "shell/win/com_ptr.h"

namespace velmorin {

template <class Iface, const IID& kIid, class... Args>
class ComCallback final : public Iface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  static ComPtr<Iface> Make(Function fn) {
    return ComPtr<Iface>::Adopt(new ComCallback(std::move(fn)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIid)) {
      *out = static_cast<Iface*>(this);
      AddRef();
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
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  explicit ComCallback(Function fn) : fn_(std::move(fn)) {}
  ~ComCallback() = default;

  std::atomic<ULONG> refs_{1};
  Function fn_;
};

}  // namespace velmorin
