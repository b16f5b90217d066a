#pragma once

// Owning holders for GLib allocations: each releases what it holds exactly once, with the
// function GLib pairs with its constructor.

#include <glib-object.h>
#include <memory>

namespace morvel::shell::gtk {

template <auto release> struct Releaser {
  template <class T> void operator()(T* p) const { release(p); }
};

template <class T> using g_object_ptr = std::unique_ptr<T, Releaser<g_object_unref>>;
using g_char_ptr = std::unique_ptr<char, Releaser<g_free>>;
using g_bytes_ptr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using g_list_ptr = std::unique_ptr<GList, Releaser<g_list_free>>;
using g_error_ptr = std::unique_ptr<GError, Releaser<g_error_free>>;

// A source is taken off its main context before our reference goes, wherever that happens.
inline void destroySource(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
using g_source_ptr = std::unique_ptr<GSource, Releaser<destroySource>>;

// Takes over a reference the caller already owns ("transfer full").
template <class T> g_object_ptr<T> adopt(T* object) {
  return g_object_ptr<T>(object);
}

// Takes a reference of its own.
template <class T> g_object_ptr<T> retain(T* object) {
  return g_object_ptr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

} // namespace morvel::shell::gtk
