#pragma once

// Everything an App holds that a call may still use once the App is gone: a run in progress keeps
// its own reference, since quitting does not wait for it.

#include "app/app.h"
#include "app/results.h"
#include "app/session.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace morvel {

struct App::State {
  explicit State(AppSettings s) : settings(std::move(s)) {}

  const AppSettings settings;
  // Set once at start, before any call runs.
  shell::Context* ctx = nullptr;

  std::mutex sinkMutex; // guards sink
  EventSink sink;

  app::CurrentSession session;

  std::atomic<bool> running{false}; // one run at a time
  std::atomic<bool> stop{false};    // asked of the run in progress
  std::mutex lastMutex;             // guards last
  std::optional<app::RunRecord> last;
};

} // namespace morvel
