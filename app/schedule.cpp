/*
 * Turns the sending rules into moments in Unix milliseconds and waits for them to arrive. One
 * helper per rule gives the moment that rule next allows a message; nextWait takes the latest of
 * them and moves it into the sending hours. estimateMs replays nextWait on a simulated clock,
 * while waitUntil asks a rule against the real one between bounded sleeps. recentSends has to stay
 * ascending, because it is searched by halving.
 */
#include "app/schedule.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace morvel::app {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// The % operator keeps the sign of `a`, so a negative remainder is lifted by `b`: floorMod(-1,
// 1000) is 999. `b` must be positive.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

std::int64_t restMs(const Settings& s) {
  return std::int64_t{s.rest.minutes} * kMinuteMs;
}

bool hoursOpen(const Settings& s, std::int64_t t, const UtcOffset& utcOffset) {
  if (!s.hours.enabled)
    return true;
  const std::int64_t ms = floorMod(t + utcOffset(t), kDayMs);
  const std::int64_t from = s.hours.fromMinute * kMinuteMs;
  const std::int64_t to = s.hours.toMinute * kMinuteMs;
  // The closing minute itself is shut. For 22:00 to 02:00, 23:00 passes the first test and 01:00
  // the second; equal ends also land here and leave every moment open.
  return from < to ? (ms >= from && ms < to) : (ms >= from || ms < to);
}

// The first moment at or after `t` inside the sending hours.
std::int64_t hoursFrom(const Settings& s, std::int64_t t, const UtcOffset& utcOffset) {
  if (hoursOpen(s, t, utcOffset))
    return t;
  const std::int64_t local = t + utcOffset(t);
  std::int64_t opening = local - floorMod(local, kDayMs) + s.hours.fromMinute * kMinuteMs;
  // At 08:00 a 09:00 opening is still ahead today; at 18:00 it has passed, so the next day's is
  // taken.
  if (opening <= local)
    opening += kDayMs;
  // Back to UTC with the offset of the opening itself, for a zone whose offset differs by then.
  const std::int64_t guess = opening - utcOffset(t);
  // If the offset shrinks or grows on the way, the recomputed opening could fall before `t`; the
  // maximum keeps the answer from going back in time.
  return std::max(t, opening - utcOffset(guess));
}

// When the rest after a full row ends, or 0 when no rest is due.
std::int64_t restEnd(const Settings& s, const Streak& streak) {
  if (s.rest.afterMessages <= 0 || streak.count < s.rest.afterMessages)
    return 0;
  // The row stays full until Streak::sent sees the gap, so this may lie in the past; nextWait's
  // maximum then ignores it.
  return streak.lastSentMs + restMs(s);
}

// When the 24-hour count next allows a message, or 0 when it does now.
std::int64_t limitFreesAt(const Settings& s, const Situation& now) {
  if (s.dailyLimit <= 0)
    return 0;
  const auto first =
      std::lower_bound(now.recentSends.begin(), now.recentSends.end(), now.nowMs - kDayMs);
  // With a limit of 2 and 3 sends counted, index 1 is picked: once the two oldest have left, one
  // remains and a message fits.
  const auto counted = now.recentSends.end() - first;
  if (counted < s.dailyLimit)
    return 0;
  // Counted while at or after now - 24 h: the send that brings the count below the limit
  // leaves the window a millisecond after its 24 hours.
  return *(first + (counted - s.dailyLimit)) + kDayMs + 1;
}

} // namespace

std::int64_t systemUtcOffset(std::int64_t unixMs) {
  // Taking off the floored remainder first makes the division round down before 1970 too: -1 ms
  // becomes second -1, not 0.
  const auto seconds = static_cast<std::time_t>((unixMs - floorMod(unixMs, 1000)) / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local))
    return 0;
  return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

UtcOffset fixedUtcOffset(std::chrono::minutes offset) {
  const std::int64_t ms = offset.count() * kMinuteMs;
  return [ms](std::int64_t) { return ms; };
}

void Streak::sent(std::int64_t atMs, const Settings& settings) {
  // The gap is measured against the previous send, so this check has to come before lastSentMs is
  // overwritten.
  if (count > 0 && atMs - lastSentMs >= restMs(settings))
    count = 0;
  ++count;
  lastSentMs = atMs;
}

Wait nextWait(const Settings& s, const Situation& now, const UtcOffset& utcOffset) {
  const std::int64_t t = now.nowMs;
  const std::int64_t start = s.startAtMs.value_or(0);
  const std::int64_t rest = restEnd(s, now.streak);
  const std::int64_t limit = limitFreesAt(s, now);

  // A limit that does not wait is kept out of the maximum, so it cannot delay or hide the other
  // rules.
  std::int64_t until = std::max({t, start, rest, s.waitAtLimit ? limit : 0});
  // The hours come last because the latest of the other moments may itself fall outside them.
  until = hoursFrom(s, until, utcOffset);
  if (until > t) {
    const Wait::Kind kind = start > t                    ? Wait::StartAt
                            : rest > t                   ? Wait::Rest
                            : s.waitAtLimit && limit > t ? Wait::DailyLimit
                                                         : Wait::Hours;
    return {kind, until};
  }
  // Reached only when nothing else holds the run back; with waitAtLimit on, a limit ahead has
  // already returned above.
  if (limit > t)
    return {Wait::DailyLimit, hoursFrom(s, limit, utcOffset)};
  return {Wait::None, t};
}

std::int64_t paceEstimateMs(const Settings& s) {
  const PaceMs pace = s.paceMs();
  // Two pauses of (min + max) / 2 add up to min + max, so nothing is halved or rounded.
  return pace.min + pace.max + 3000;
}

std::int64_t estimateMs(const Settings& s, std::size_t messages, const Situation& now,
                        const UtcOffset& utcOffset, std::int64_t perMessageMs) {
  // A copy, since simulated sends are appended to it.
  std::vector<std::int64_t> sends(
      std::lower_bound(now.recentSends.begin(), now.recentSends.end(), now.nowMs - kDayMs),
      now.recentSends.end());
  std::size_t first = 0; // sends before it have left the 24 hours
  Situation at = now;
  for (std::size_t i = 0; i < messages; ++i) {
    while (first < sends.size() && sends[first] < at.nowMs - kDayMs)
      ++first;
    // Dropping the front only once it is over half the vector keeps the cost of moving elements
    // low over a long run.
    if (first > 4096 && first * 2 > sends.size()) {
      sends.erase(sends.begin(), sends.begin() + static_cast<std::ptrdiff_t>(first));
      first = 0;
    }
    // Taken anew each round, because erase and push_back can move the storage the span points to.
    at.recentSends = std::span<const std::int64_t>(sends).subspan(first);
    const Wait w = nextWait(s, at, utcOffset);
    if (w.kind == Wait::DailyLimit && !s.waitAtLimit)
      break;
    // The message counts from its end, when it leaves.
    at.nowMs = w.untilMs + perMessageMs;
    sends.push_back(at.nowMs);
    at.streak.sent(at.nowMs, s);
  }
  return at.nowMs - now.nowMs;
}

void StopSignal::request() {
  {
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  // Notified after the lock is released, so a woken sleeper does not block on it at once.
  wake_.notify_all();
}

void StopSignal::reset() {
  std::lock_guard lock(mutex_);
  stopped_.store(false);
}

void StopSignal::sleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mutex_);
  // The predicate covers a Stop asked before the sleep and wake-ups without cause.
  wake_.wait_for(lock, d, [this] { return stopped_.load(); });
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, until, [this] { return stopped_.load(); });
}

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool waitUntil(StopSignal& stop, const std::function<Wait(std::int64_t nowMs)>& rule,
               const WaitOptions& options) {
  std::optional<Wait> told;
  while (!stop.requested()) {
    const std::int64_t now = options.now();
    const Wait w = rule(now);
    if (w.kind == Wait::None)
      return true;
    // `told` starts empty and so differs from any wait, which gets the first one reported.
    if (options.onWait && w != told)
      options.onWait(w);
    told = w;
    // At least 1 ms, so a rule naming an end already past does not make the loop spin.
    const auto left = std::chrono::milliseconds(std::max<std::int64_t>(1, w.untilMs - now));
    const auto d = std::min(left, options.slice);
    if (options.sleep)
      options.sleep(stop, d);
    else
      stop.sleepFor(d);
  }
  return false;
}

} // namespace morvel::app
