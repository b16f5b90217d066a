#pragma once

// The GTK backend's shell context. Internal to the shell and its test support.

#include "shell/shell.h"
#include "shell/webroot.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <webkit2/webkit2.h>

namespace morvel::shell {

namespace gtk {

// One native dialog, waiting or open. Lives on the main thread once queued.
struct DialogRequest {
  std::string kind; // "message", "file" or "save"
  MessageDialogOptions message;
  OpenDialogOptions open;
  SaveDialogOptions save;
  std::promise<Result<std::string>> answer;
  GtkWidget* widget = nullptr;            // the message dialog
  GtkFileChooserNative* native = nullptr; // the open or save dialog
  std::vector<std::string> labels;        // buttons in on-screen order
};

struct Hooks {
  std::function<void(Context*)> onPageLoaded; // main thread, first finished load
};

std::string runApp(Options options, Hooks hooks);

// True for an address of the shell's own scheme: only such a page may call or hear the back end.
bool isOurs(const char* uri);

} // namespace gtk

class Context : public std::enable_shared_from_this<Context> {
public:
  // Runs `fn` on the main loop. False when the shell has quit (then `fn` is destroyed unrun,
  // breaking any promise it holds).
  bool post(std::function<void()> fn);
  bool alive() const { return alive_.load(); }

  // Blocks until the start hook has returned; false if the shell quit first.
  bool waitStarted();

  // Main thread only.
  void quit();
  void startDialog(const std::shared_ptr<gtk::DialogRequest>& request); // queue and maybe show
  void finishDialog(const std::string& answer);
  std::shared_ptr<gtk::DialogRequest> currentDialog() const { return currentDialog_; }

  // Set up and torn down by runApp on the main thread.
  Options options;
  web::Site site;
  gtk::Hooks hooks;
  GMainLoop* loop = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  bool pageLoaded = false;
  std::map<std::uint64_t, std::pair<WebKitScriptMessageReply*, JSCContext*>> pendingReplies;
  std::uint64_t nextCallId = 1;

  void spawn(std::function<void()> fn); // a worker thread of its own

  // Events waiting for the main loop, each a JSON [name, data] text. A burst goes to the page
  // as one script rather than one per event.
  std::mutex eventsMutex; // guards pendingEvents
  std::vector<std::string> pendingEvents;
  void markStarted();
  void shutdown(); // main thread, after the loop ends

private:
  static void schedulePump(std::shared_ptr<Context> ctx);
  void pump();
  void showNextDialog();

  std::atomic<bool> alive_{true};
  std::mutex mutex_;
  std::vector<std::function<void()>> inbox_;
  std::condition_variable startedCv_;
  bool started_ = false;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;

  std::deque<std::shared_ptr<gtk::DialogRequest>> dialogQueue_;
  std::shared_ptr<gtk::DialogRequest> currentDialog_;
};

namespace gtk {
// Shows the request's dialog on the main thread; the answer comes through finishDialog.
void showDialog(Context& ctx, DialogRequest& request);
void closeDialog(DialogRequest& request);
} // namespace gtk

} // namespace morvel::shell
