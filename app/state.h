#pragma once

// Everything an App holds that a call may still use once the App is gone: a run in progress keeps
// its own reference, since quitting does not wait for it.

#include "app/app.h"
#include "app/schedule.h"
#include "app/session.h"
#include "app/template.h"
#include "journal/journal.h"
#include "phones/phones.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace morvel {

namespace app {

// Where a run's events go instead of the page.
using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;

// What the last import saw, so that a run can tell the file changed since, and need not check
// its numbers again.
struct Import {
  std::string path;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  // Shared with a run that starts from this import, so a long list is never held twice.
  std::shared_ptr<const std::vector<phones::Checked>> checks;
  std::uint64_t numbersHash = 0; // of the numbers as written, in order: see numbersHash()
  std::string region;            // the numbers without a country code were read in
  nlohmann::json problems;       // the page's problem list, bounded
  // The contacts and their columns, for the preview; a run reads the file again.
  std::shared_ptr<const People> people;
  std::uint64_t seed = 0; // the message variants' draw, fixed for this list
};

} // namespace app

struct App::State {
  explicit State(AppSettings s) : settings(std::move(s)) {}

  const AppSettings settings;

  // Unix ms by the App's clock: the journal's times and the run's waits both follow it.
  std::int64_t now() const {
    return settings.clock.nowMs ? settings.clock.nowMs() : app::wallClockMs();
  }
  std::int64_t utcOffsetMs(std::int64_t at) const {
    return settings.clock.utcOffsetMs ? settings.clock.utcOffsetMs(at) : app::systemUtcOffset(at);
  }
  // Set once at start, before any call runs.
  shell::Context* ctx = nullptr;

  std::mutex sinkMutex; // guards sink
  app::EventSink sink;  // set by tests only; the page gets the events otherwise

  app::CurrentSession session;

  // Opened with the App and never replaced; in memory when the file could not be used.
  std::shared_ptr<journal::Journal> journal;
  std::mutex journalMutex; // guards journalTrouble
  // Why the journal is not on disk, for the page: empty when it is. Set at open, or by a run whose
  // write failed; from then on nothing is sent.
  nlohmann::json journalTrouble;

  std::atomic<bool> running{false}; // one run at a time
  app::StopSignal stop;             // asked of the run in progress; wakes its waits

  std::mutex importMutex; // guards import
  std::optional<app::Import> import;
};

namespace app {
// The region a number without a country code is read in, as saved; empty for none.
std::string regionSetting(App::State& state);
// One hash of every number's text in list order, to tell that a list is the one imported.
std::uint64_t numbersHash(const ContactList& list);
// A fresh draw for a list's message variants.
std::uint64_t newSeed();
// The events app/events.def lists.
enum class Event {
#define MORVEL_EVENT(name, wire, fields) name,
#include "app/events.def"
#undef MORVEL_EVENT
};
// An event to the page, or to the sink a test set. Its data holds only the fields the event's
// line names: any other is a fault of the program (std::logic_error), found by the first test
// that sends it.
void emit(App::State& state, Event event, const nlohmann::json& data);
} // namespace app

} // namespace morvel
