#pragma once

// When a run may open its next chat: the start time, rests, the daily limit and the sending
// hours. Pure rules over a moment passed in, so the run, its estimate of the time left and the
// tests all ask the same thing; and the wait that follows the wall clock while they say no.

#include "app/settings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace morvel::app {

inline constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

// The local time's offset from UTC at a moment, in ms (UTC+8 gives 8 h).
using UtcOffset = std::function<std::int64_t(std::int64_t unixMs)>;
// The system's time zone (TZ, else /etc/localtime).
std::int64_t systemUtcOffset(std::int64_t unixMs);
UtcOffset fixedUtcOffset(std::chrono::minutes offset);

// Messages that went out in a row. A gap of at least a rest's length between two (a rest, a night
// outside the hours, a wait at the limit) starts a new row.
struct Streak {
  int count = 0;
  std::int64_t lastSentMs = 0;

  // A message went out (sent or maybe sent) at `atMs`.
  void sent(std::int64_t atMs, const Settings& settings);
};

struct Situation {
  std::int64_t nowMs = 0;
  Streak streak{};
  // When the messages of the last 24 hours went out (sent or maybe sent, every run), ascending.
  // Older times may be left in; they are not counted.
  std::span<const std::int64_t> recentSends{};
};

struct Wait {
  enum Kind { None, StartAt, Hours, Rest, DailyLimit } kind = None;
  // When the next chat may open, every rule considered (`nowMs` for None).
  std::int64_t untilMs = 0;

  friend bool operator==(const Wait&, const Wait&) = default;
};

// The wait before the next chat. The kind is the first rule that holds it back now, in the order
// start time, rest, daily limit, sending hours; the end is when all of them allow it, so a limit
// that frees at night continues at the hours' next opening. With `waitAtLimit` off the limit is
// answered only when nothing else holds the run back; the caller then ends the run as before.
Wait nextWait(const Settings& settings, const Situation& now, const UtcOffset& utcOffset);

// The time one message takes at the settings' pace: its two pauses at their midpoint, and 3 s to
// open the chat and type.
std::int64_t paceEstimateMs(const Settings& settings);

// The time the run needs for `messages` more chats from `now`, each taking `perMessageMs`, the
// waits ahead included. Counts up to where a limit that does not wait would end the run.
std::int64_t estimateMs(const Settings& settings, std::size_t messages, const Situation& now,
                        const UtcOffset& utcOffset, std::int64_t perMessageMs);

// A run's Stop: the send loop reads the flag before each contact; a wait ends at once. Any
// thread may call any member.
class StopSignal {
public:
  void request();
  // Cleared as a run starts, so that a Stop from then on is the new run's.
  void reset();
  bool requested() const { return stopped_.load(); }
  const std::atomic<bool>& flag() const { return stopped_; }
  // Sleeps for `d`, or less when Stop is asked.
  void sleepFor(std::chrono::milliseconds d) const;
  // Returns at `until`, true, or as soon as Stop is asked, false.
  bool waitUntil(std::chrono::steady_clock::time_point until) const;

private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_; // orders a request against a sleeper's check, so no wake-up is lost
  mutable std::condition_variable wake_;
};

// Unix time in ms from the system's wall clock.
std::int64_t wallClockMs();

struct WaitOptions {
  // The longest sleep before the rule is asked again: a clock that was changed, or a machine
  // that slept, is noticed within this.
  std::chrono::milliseconds slice{30'000};
  std::function<std::int64_t()> now = wallClockMs;
  // Sleeps for up to the duration, less when Stop is asked; StopSignal::sleepFor when empty.
  std::function<void(StopSignal&, std::chrono::milliseconds)> sleep{};
  // Told of the wait as it begins and whenever its kind or end changes.
  std::function<void(const Wait&)> onWait{};
};

// Waits while `rule(now)` answers a wait (any kind but None; re-asked every slice, never trusted
// from an earlier answer). True when the rule lets the run go, false as soon as Stop is asked.
bool waitUntil(StopSignal& stop, const std::function<Wait(std::int64_t nowMs)>& rule,
               const WaitOptions& options = {});

} // namespace morvel::app
