/*
 * Moves work between threads for the shell: post fills an inbox that pump empties on the main
 * loop, and spawn runs work on threads that the context keeps. Calls can wait in waitStarted until
 * markStarted opens the gate. stop closes all of this by clearing alive_ under the same mutex, and
 * release then ends the workers it handed back.
 */
#include "shell/context.h"

namespace morvel::shell {

bool Context::post(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!alive_)
      return false;
    first = inbox_.empty();
    inbox_.push_back(std::move(fn));
  }
  // An inbox that already held work has a pump on its way, so a burst of posts schedules one.
  if (first)
    schedulePump();
  return true;
}

void Context::pump() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the batch under the lock and running it outside lets a function call post again
    // without deadlock.
    batch.swap(inbox_);
  }
  if (!alive_)
    return;
  for (auto& fn : batch)
    fn();
}

bool Context::waitStarted() {
  std::unique_lock lock(mutex_);
  startedCv_.wait(lock, [&] { return started_ || !alive_; });
  return started_ && alive_;
}

void Context::markStarted() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  startedCv_.notify_all();
}

void Context::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!alive_)
    return;
  // Reap finished workers so a long session does not pile up thread handles.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = workers_.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

bool Context::queueEvent(std::string item) {
  std::lock_guard lock(eventsMutex_);
  bool first = pendingEvents_.empty();
  pendingEvents_.push_back(std::move(item));
  return first;
}

std::vector<std::string> Context::takeEvents() {
  std::lock_guard lock(eventsMutex_);
  return std::exchange(pendingEvents_, {});
}

std::list<Context::Worker> Context::stop() {
  // Declared outside the locked block, so the dropped functions are destroyed after the mutex is
  // free.
  std::vector<std::function<void()>> dropped;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    dropped.swap(inbox_);
    workers.swap(workers_);
  }
  startedCv_.notify_all();
  return workers;
}

void Context::release(std::list<Worker>& workers) {
  // Calls still running are not waited for; they hold their own reference to this context and
  // their answers are dropped.
  for (auto& worker : workers) {
    if (worker.done->load())
      worker.thread.join();
    else
      worker.thread.detach();
  }
  workers.clear();
}

} // namespace morvel::shell
