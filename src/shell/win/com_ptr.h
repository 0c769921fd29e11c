// ComPtr: owns one reference to a COM object and releases it when it goes.
// Thread-safety: as the object it points to; the pointer itself is not
// shared between threads.
#pragma once

#include <unknwn.h>

#include <utility>

namespace velmorin {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr Share(T* p) {
    if (p != nullptr) p->AddRef();
    return Adopt(p);
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it holds and answers the slot.
  T** put() {
    reset();
    return &p_;
  }

  // The same object under interface U, or empty when it does not have it.
  template <class U>
  ComPtr<U> As(const IID& iid) const {
    ComPtr<U> out;
    if (p_ != nullptr && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(out.put())))) {
      out.reset();
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace velmorin
