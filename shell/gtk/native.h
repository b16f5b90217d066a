#pragma once

// The GTK backend's part of the shell context, and what its files share. Private to shell/gtk/
// and the shell's test support. Every member is for the main thread only, unless it says so.

#include "shell/context.h"
#include "shell/gtk/gobject.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <webkit2/webkit2.h>

namespace morvel::shell {

namespace gtk {

// One native dialog, waiting or open. Lives on the main thread once queued.
struct DialogRequest {
  DialogKind kind = DialogKind::message;
  MessageDialogOptions message;
  OpenDialogOptions open;
  SaveDialogOptions save;
  std::promise<Result<std::string>> answer;
  GtkWidget* widget = nullptr;                // the message dialog, destroyed on close
  g_object_ptr<GtkFileChooserNative> chooser; // the open or save dialog
  std::vector<std::string> labels;            // buttons in on-screen order
};

struct Hooks {
  std::function<void(Context*)> onPageLoaded; // main thread, first finished load
};

std::string runApp(Options options, Hooks hooks, Instance* instance = nullptr);

// instance.cpp: a second start of the program brings this context's window to the front.
gulong presentOnActivate(Context& ctx, Instance* instance);
void stopPresenting(Instance* instance, gulong handler);

// True for an address of the shell's own scheme: only such a page may call or hear the back end.
bool isOurs(const char* uri);

} // namespace gtk

struct Context::native {
  gtk::Hooks hooks;
  std::unique_ptr<GMainLoop, gtk::Releaser<g_main_loop_unref>> loop;
  // The main loop's source that runs the posted work, ready while `pumpDue` is set (any thread).
  gtk::g_source_ptr pump;
  std::atomic<bool> pumpDue{false};
  GtkWindow* window = nullptr; // destroyed, not unreferenced: GTK owns toplevels
  WebKitWebView* view = nullptr;
  gtk::g_object_ptr<WebKitWebContext> webContext;
  bool pageLoaded = false;

  // Dialogs show one at a time; the others wait their turn.
  std::deque<std::shared_ptr<gtk::DialogRequest>> dialogQueue;
  std::shared_ptr<gtk::DialogRequest> currentDialog;
};

struct Instance::native {
  gtk::g_object_ptr<GApplication> app; // null when the session has no bus
  bool primary = true;
};

namespace gtk {

// calls.cpp: the page's calls reach the bindings through `content`.
void receiveCalls(Context& ctx, WebKitUserContentManager* content);

// serving.cpp: the web context serving the page under the shell's own scheme.
g_object_ptr<WebKitWebContext> makeWebContext(Context& ctx);
extern const char* const kStartAddress;

// policy.cpp: the view stays on our pages; links out go to the system browser.
void keepOnOurPages(Context& ctx, WebKitWebView* view);

// window.cpp
void buildWindow(Context& ctx);

// dialogs.cpp
void startDialog(Context& ctx, const std::shared_ptr<DialogRequest>& request); // queue, maybe show
void finishDialog(Context& ctx, const std::string& answer);
void failDialogs(Context& ctx, const std::string& error); // the shell is going away

} // namespace gtk

} // namespace morvel::shell
