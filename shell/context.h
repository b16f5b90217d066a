#pragma once

// The running shell as every backend sees it: the options, the served page, the inbox that hops to
// the main loop, the start gate, the worker threads and the events waiting for the page. Internal
// to the shell and its test support. Each backend defines `Context::native`, its toolkit's part,
// in a private header of its own (shell/gtk/native.h), along with the members marked "backend".

#include "shell/shell.h"
#include "shell/webroot.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvel::shell {

// The native dialogs a backend shows.
enum class DialogKind { message, open, save };

class Context : public std::enable_shared_from_this<Context> {
public:
  struct native;

  Context(Options options, web::Site site); // backend
  ~Context();                               // backend
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Any thread. Runs `fn` on the main loop. False when the shell has quit (then `fn` is
  // destroyed unrun, breaking any promise it holds).
  bool post(std::function<void()> fn);
  bool alive() const { return alive_.load(); }

  // Any thread. Blocks until the start hook has returned; false if the shell quit first.
  bool waitStarted();
  void markStarted();

  // Any thread. Runs `fn` on a worker thread of its own, which the context owns.
  void spawn(std::function<void()> fn);

  // Any thread. Queues one event (a JSON [name, data] text); true when the queue was empty, so
  // the caller asks the main loop to deliver. A burst goes to the page as one script.
  bool queueEvent(std::string item);
  std::vector<std::string> takeEvents();

  // Main thread only.
  void quit();     // backend: ends the main loop
  void shutdown(); // backend: after the loop ends

  // Main thread only: the toolkit's part.
  native& platform() { return *native_; }

  const Options options;
  const web::Site site;

private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void schedulePump(); // backend, any thread: has the main loop call pump() soon
  void pump();
  // Refuses further work and hands back the workers; the backend ends them after its teardown.
  std::list<Worker> stop();
  static void release(std::list<Worker>& workers);

  std::atomic<bool> alive_{true};
  std::mutex mutex_; // guards inbox_, started_ and workers_
  std::vector<std::function<void()>> inbox_;
  std::condition_variable startedCv_;
  bool started_ = false;
  std::list<Worker> workers_;

  std::mutex eventsMutex_; // guards pendingEvents_
  std::vector<std::string> pendingEvents_;

  std::unique_ptr<native> native_;
};

} // namespace morvel::shell
