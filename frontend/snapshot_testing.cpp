/*
 * Takes a picture of the app's web view for a test. The request is handed to the GTK main loop,
 * which searches the toplevel windows for the first web view and asks WebKit for its visible part.
 * WebKit answers through a callback that writes the PNG and fulfils the request's promise with an
 * error text or an empty string. The caller blocks on that promise for up to ten seconds, so it
 * must not be the thread that runs the main loop.
 */
#include "frontend/snapshot_testing.h"

#include "shell/gtk/gobject.h"

#include <chrono>
#include <future>
#include <webkit2/webkit2.h>

namespace morvel::frontend::testing {
namespace {

using shell::gtk::g_error_ptr;
using shell::gtk::g_list_ptr;
using SurfacePtr = std::unique_ptr<cairo_surface_t, shell::gtk::Releaser<cairo_surface_destroy>>;

struct Request {
  std::string path;
  std::promise<std::string> done;
};

WebKitWebView* findView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget))
    return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget))
    return nullptr;
  g_list_ptr children{gtk_container_get_children(GTK_CONTAINER(widget))};
  WebKitWebView* found = nullptr;
  for (GList* c = children.get(); c && !found; c = c->next)
    found = findView(GTK_WIDGET(c->data));
  return found;
}

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GError* failure = nullptr;
  SurfacePtr surface{
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure)};
  g_error_ptr error{failure};
  if (!surface) {
    request->done.set_value(error ? error->message : "no snapshot");
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface.get(), request->path.c_str());
  // The waiting thread may delete the request once the value is set, so nothing may use it
  // afterwards.
  request->done.set_value(status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
}

// Main thread: the shell's one window holds the view.
gboolean startSnapshot(gpointer data) {
  auto* request = static_cast<Request*>(data);
  WebKitWebView* view = nullptr;
  g_list_ptr windows{gtk_window_list_toplevels()};
  for (GList* w = windows.get(); w && !view; w = w->next)
    view = findView(GTK_WIDGET(w->data));
  if (!view) {
    request->done.set_value("no web view");
    // Removed after one call; a repeat would set the same promise twice, which throws.
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, onSnapshot, request);
  return G_SOURCE_REMOVE;
}

} // namespace

std::string saveSnapshot(const std::string& pngPath) {
  // Shared with the main loop until the answer comes; kept alive if that never happens.
  auto* request = new Request{pngPath, {}};
  auto answer = request->done.get_future();
  g_main_context_invoke(nullptr, startSnapshot, request);
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return "snapshot timed out";
  // The future keeps the shared state alive, so the answer can still be read without the request.
  delete request;
  return answer.get();
}

} // namespace morvel::frontend::testing
