// Owning smart pointers for GLib, GObject and libsoup handles.
//
// Every handle that a GLib-based API hands over with ownership is wrapped at
// birth, so that it is released on every way out of the function.
// Thread-safety: as for the wrapped handle.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace velmorin::glib {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
struct GStrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};

// A string allocated with g_malloc.
using CharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using StrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;

// A reference to a GObject of type T.
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// Takes over a full reference (for example from a *_new() function).
template <typename T>
ObjectPtr<T> Adopt(T* object) {
  return ObjectPtr<T>(object);
}

// Adds a reference of our own to an object that we do not own.
template <typename T>
ObjectPtr<T> Retain(T* object) {
  return ObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace velmorin::glib
