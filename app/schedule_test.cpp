/*
 * Checks the scheduling rules against fixed December moments and the waiting loop against both
 * real threads and a simulated clock. The rule tests play a run by hand: ask for the next opening,
 * let the message take its time, record the send, and ask again. Expected openings are compared as
 * local text, so a failing case can be read as a timetable. The zone test changes the TZ of the
 * whole process and puts it back at its end.
 */
#include "app/schedule.h"

#include <cstdlib>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace morvel::app {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
// 2026-12-18 00:00 at UTC+8, the zone of most of the cases below.
constexpr std::int64_t kDec18Utc8 = 1'797'523'200'000;

// Local wall time on December `day` at UTC+`offsetHours`, as Unix ms.
std::int64_t at(int day, int hour, int minute, int offsetHours = 8) {
  // Adding 8 h turns the UTC+8 midnight into midnight UTC, and taking off the offset gives the
  // midnight of the wanted zone: for UTC-5 that is 13 h after the constant.
  return kDec18Utc8 + 8 * kHour - offsetHours * kHour + (day - 18) * kDayMs + hour * kHour +
         minute * kMinute;
}

// Division truncates toward zero, so `t` must not lie before the 18th in that zone. Anything below
// a minute is dropped, which hides the extra millisecond after which the limit frees.
std::string localText(std::int64_t t, int offsetHours) {
  const std::int64_t local = t - at(18, 0, 0, offsetHours);
  const std::int64_t day = 18 + local / kDayMs;
  const std::int64_t minutes = (local % kDayMs) / kMinute;
  char out[32];
  std::snprintf(out, sizeof out, "%lld %02lld:%02lld", static_cast<long long>(day),
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return out;
}

char kindLetter(Wait::Kind k) {
  switch (k) {
  case Wait::StartAt:
    return 'S';
  case Wait::Hours:
    return 'H';
  case Wait::Rest:
    return 'R';
  case Wait::DailyLimit:
    return 'L';
  case Wait::None:
    break;
  }
  // A blank keeps the text the same width when nothing held the message back, as in "  18 08:10".
  return ' ';
}

// Takes settings to build on, so the hours can be laid over other rules, such as the rests.
Settings hours(int from, int to, Settings s = {}) {
  s.hours = {true, from, to};
  return s;
}

TEST(Schedule, SendTimesFollowStartRestsLimitAndHours) {
  // Each message takes `perMessage` from its chat's opening and counts for the limit and the
  // rests when it ends. An expected opening reads "<wait kind> <day> <HH:MM>" in local time, the
  // kind being what held it back (S start, R rest, L limit, H hours, blank none); "end" is a
  // limit that does not wait ending the run.
  struct Case {
    const char* name;
    Settings settings;
    std::int64_t now;
    std::vector<std::int64_t> earlierSends;
    std::vector<std::string> want;
    std::int64_t perMessage = 10 * kMinute;
    int offsetHours = 8;
  };
  Settings rests;
  // Two messages, then 30 minutes. Sends ending at 08:10 and 08:20 fill the row, so the next
  // opening is 08:50.
  rests.rest = {2, 30};
  Settings limitWaits;
  limitWaits.dailyLimit = 2;
  limitWaits.waitAtLimit = true;
  Settings limitEnds = limitWaits;
  limitEnds.waitAtLimit = false;
  Settings startBefore = hours(9 * 60, 17 * 60);
  startBefore.startAtMs = at(18, 7, 0);
  Settings startInside = hours(9 * 60, 17 * 60);
  startInside.startAtMs = at(18, 10, 5);
  Settings startPast;
  startPast.startAtMs = at(18, 7, 0);
  Settings limitAtNight = hours(9 * 60, 17 * 60);
  limitAtNight.dailyLimit = 1;
  limitAtNight.waitAtLimit = true;
  // Copied from the limit that ends the run: the start time must be answered first, and by then
  // both earlier sends are more than 24 hours old.
  Settings startOverLimit = limitEnds;
  startOverLimit.startAtMs = at(19, 8, 0);
  Settings noLimitWaits;
  noLimitWaits.waitAtLimit = true;

  // Messages count from their end, which shifts the limits and rests. With the hours at night and
  // a limit of 1, the message opened at 16:55 ends at 17:05, so the limit frees on the 19th just
  // after 17:05; that is past closing, hence the 20th at 09:00. With rests inside 09:00 to 10:00,
  // sends at 09:20 and 09:40 put the rest's end at 10:10, so the run goes on the next morning and
  // the kind is still R, since the rest was the first rule ahead.
  const Case cases[] = {
      {"nothing set", {}, at(18, 8, 0), {}, {"  18 08:00", "  18 08:10", "  18 08:20"}},
      {"window inside a day, before it",
       hours(9 * 60, 10 * 60),
       at(18, 8, 0),
       {},
       {"H 18 09:00", "  18 09:20", "  18 09:40", "H 19 09:00"},
       20 * kMinute},
      {"window across midnight",
       hours(22 * 60, 2 * 60),
       at(18, 21, 0),
       {},
       {"H 18 22:00", "  18 23:00", "  19 00:00", "  19 01:00", "H 19 22:00"},
       kHour},
      {"window across midnight, inside after midnight",
       hours(22 * 60, 2 * 60),
       at(18, 1, 30),
       {},
       {"  18 01:30", "H 18 22:00"},
       kHour},
      {"window at UTC-5",
       hours(9 * 60, 17 * 60),
       at(18, 16, 50, -5),
       {},
       {"  18 16:50", "H 19 09:00"},
       10 * kMinute,
       -5},
      {"start before the window", startBefore, at(18, 6, 0), {}, {"S 18 09:00", "  18 09:10"}},
      {"start inside the window", startInside, at(18, 8, 0), {}, {"S 18 10:05", "  18 10:15"}},
      {"start in the past", startPast, at(18, 8, 0), {}, {"  18 08:00"}},
      {"rest after two",
       rests,
       at(18, 8, 0),
       {},
       {"  18 08:00", "  18 08:10", "R 18 08:50", "  18 09:00", "R 18 09:40"}},
      // A rest that ends after closing goes on at the opening, and the night starts a new row.
      {"rests within the hours",
       hours(9 * 60, 10 * 60, rests),
       at(18, 8, 0),
       {},
       {"H 18 09:00", "  18 09:20", "R 19 09:00", "  19 09:20", "R 20 09:00"},
       20 * kMinute},
      {"limit that waits",
       limitWaits,
       at(18, 8, 0),
       {},
       {"  18 08:00", "  18 08:10", "L 19 08:10", "  19 08:20", "L 20 08:20"}},
      {"limit reached by earlier runs",
       limitWaits,
       at(18, 8, 0),
       {at(17, 7, 0), at(18, 7, 0), at(18, 7, 30)},
       {"L 19 07:00", "L 19 07:30"}},
      {"limit that ends the run", limitEnds, at(18, 8, 0), {}, {"  18 08:00", "  18 08:10", "end"}},
      {"limit freeing outside the hours continues at their opening",
       limitAtNight,
       at(18, 16, 55),
       {},
       {"  18 16:55", "L 20 09:00"}},
      {"start first: by then the limit has freed",
       startOverLimit,
       at(18, 8, 0),
       {at(18, 7, 0), at(18, 7, 30)},
       {"S 19 08:00"}},
      {"no limit: waiting on it is nothing", noLimitWaits, at(18, 8, 0), {}, {"  18 08:00"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UtcOffset zone = fixedUtcOffset(std::chrono::hours(c.offsetHours));
    std::vector<std::int64_t> sends = c.earlierSends;
    Situation s{c.now, {}, {}};
    std::vector<std::string> got;
    // The number of expected entries bounds the loop, so openings after the last one listed are
    // not checked.
    while (got.size() < c.want.size()) {
      // Set again on each pass, as push_back may have moved the vector's storage.
      s.recentSends = sends;
      const Wait w = nextWait(c.settings, s, zone);
      if (w.kind == Wait::DailyLimit && !c.settings.waitAtLimit) {
        got.push_back("end");
        break;
      }
      // An opening before the current moment would run the simulated clock backwards.
      ASSERT_GE(w.untilMs, s.nowMs);
      got.push_back(kindLetter(w.kind) + std::string(" ") + localText(w.untilMs, c.offsetHours));
      s.nowMs = w.untilMs + c.perMessage;
      sends.push_back(s.nowMs);
      // Uses the same end time as the send list, so the rest and the limit count from one moment.
      s.streak.sent(s.nowMs, c.settings);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Schedule, SystemZoneIsTheProcessTimeZone) {
  const char* before = std::getenv("TZ");
  // Copied into a string, because the pointer from getenv may no longer hold after setenv.
  const std::string saved = before ? before : "";
  // POSIX writes these offsets as hours west of UTC, so the signs are reversed: CST-8 is 8 hours
  // east and EST5 is 5 hours west.
  for (const auto& [tz, hoursEast] : {std::pair{"CST-8", 8}, {"EST5", -5}, {"UTC0", 0}}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    EXPECT_EQ(systemUtcOffset(at(18, 12, 0)), hoursEast * kHour) << tz;
  }
  // The same rules under the system's zone: 08:00 in Shanghai waits for a 09:00 opening.
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  EXPECT_EQ(nextWait(hours(9 * 60, 17 * 60), {at(18, 8, 0), {}, {}}, systemUtcOffset),
            (Wait{Wait::Hours, at(18, 9, 0)}));
  // Unset and empty are different states for TZ, so a variable that was absent is removed rather
  // than set to an empty string. The tzset after it makes the C library take up the restored zone
  // for later tests in the process.
  if (before)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Schedule, EstimateCountsTheWaitsAhead) {
  const UtcOffset zone = fixedUtcOffset(std::chrono::hours(8));
  Settings rests;
  rests.rest = {2, 30};
  Settings limitWaits;
  limitWaits.dailyLimit = 2;
  limitWaits.waitAtLimit = true;
  Settings limitEnds = limitWaits;
  limitEnds.waitAtLimit = false;
  struct Case {
    const char* name;
    Settings settings;
    std::size_t messages;
    std::int64_t now;
    // Time from `now` to the end of the last message, not to its opening.
    std::int64_t want;
  } cases[] = {
      {"none left", {}, 0, at(18, 8, 0), 0},
      {"no waits", {}, 3, at(18, 8, 0), 30 * kMinute},
      // 08:00 08:10 | rest to 08:50 | 08:50 09:00 | rest to 09:40 | 09:40, done 09:50.
      {"rests", rests, 5, at(18, 8, 0), kHour + 50 * kMinute},
      // 09:00 .. 09:50 | closed at 10:00 | 19 09:00, done 09:10.
      {"hours", hours(9 * 60, 10 * 60), 7, at(18, 8, 0), kDayMs + kHour + 10 * kMinute},
      // Ends 20 08:30 and two milliseconds: each window frees a millisecond after its 24 hours.
      {"limit that waits", limitWaits, 5, at(18, 8, 0), 2 * kDayMs + 30 * kMinute + 2},
      {"limit that ends the run", limitEnds, 5, at(18, 8, 0), 20 * kMinute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No earlier sends and an empty row, so each wait in the result comes from the simulated
    // messages themselves.
    EXPECT_EQ(estimateMs(c.settings, c.messages, {c.now, {}, {}}, zone, 10 * kMinute), c.want);
  }

  // The list of the issue: careful pace, 150 a day, 1,000 contacts: six days and a bit.
  Settings careful;
  careful.pace = Pace::Careful;
  careful.dailyLimit = 150;
  careful.waitAtLimit = true;
  // The pace's shortest and longest pause add up to 60 s, and 3 s come on top.
  EXPECT_EQ(paceEstimateMs(careful), 63'000);
  const std::int64_t left =
      estimateMs(careful, 1000, {at(18, 8, 0), {}, {}}, zone, paceEstimateMs(careful));
  // Six batches of 150 make 900 messages, and each batch waits for the one before to leave the 24
  // hours. Every day starts about 63 s later than the last, as the limit frees from the end of the
  // first message.
  EXPECT_EQ(left / kDayMs, 6);
  // 100 messages of 63 s take 1 h 45 min, and the six daily shifts add some 6 min, so the whole
  // hours left over are 1.
  EXPECT_EQ(left % kDayMs / kHour, 1); // the last 100 messages, 63 s each
}

TEST(Wait, StopEndsEachKindOfWaitAtOnce) {
  for (const auto kind : {Wait::StartAt, Wait::Hours, Wait::Rest, Wait::DailyLimit}) {
    SCOPED_TRACE(kind);
    StopSignal stop;
    std::promise<void> waiting;
    WaitOptions options;
    // A promise can be set only once. The rule's end moves with `now`, so a second pass would
    // report a new wait and throw; the Stop has to come within the first slice.
    options.onWait = [&](const Wait&) { waiting.set_value(); };
    auto ended = std::async(std::launch::async, [&] {
      return waitUntil(
          stop,
          [&](std::int64_t now) {
            return Wait{kind, now + kDayMs};
          },
          options);
    });
    // Once this is ready the rule has been asked and the wait has begun, so the Stop below cannot
    // be the early kind tested further down.
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stop.request();
    // 10 s is shorter than the default slice of 30 s, so a sleep that merely ran out would not
    // pass.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ended.get());
  }

  // A Stop asked before the wait: the rule is not even asked.
  StopSignal stop;
  stop.request();
  bool asked = false;
  EXPECT_FALSE(waitUntil(stop, [&](std::int64_t now) {
    asked = true;
    return Wait{Wait::Hours, now + kHour};
  }));
  EXPECT_FALSE(asked);
  // The request stays set until it is cleared, and the next wait would return false without it.
  stop.reset();
  EXPECT_TRUE(waitUntil(stop, [](std::int64_t now) { return Wait{Wait::None, now}; }));
}

TEST(Wait, FollowsTheWallClockMovedForwardAndBack) {
  const Settings s = hours(9 * 60, 10 * 60);
  const UtcOffset zone = fixedUtcOffset(std::chrono::hours(8));
  // Asked with no sends and no row, so the hours are the only rule that can answer.
  const auto rule = [&](std::int64_t now) { return nextWait(s, {now, {}, {}}, zone); };

  struct Case {
    const char* name;
    std::int64_t jumpTo; // where the clock is set after the first slice
    std::int64_t goesAt; // when the wait lets the run go
    std::vector<Wait> told;
  } cases[] = {
      {"back a day",
       at(17, 8, 0),
       at(17, 9, 0),
       {{Wait::Hours, at(18, 9, 0)}, {Wait::Hours, at(17, 9, 0)}}},
      {"back into yesterday's window", at(17, 9, 30), at(17, 9, 30), {{Wait::Hours, at(18, 9, 0)}}},
      {"forward into the window", at(18, 9, 30), at(18, 9, 30), {{Wait::Hours, at(18, 9, 0)}}},
      {"forward past the window",
       at(18, 10, 30),
       at(19, 9, 0),
       {{Wait::Hours, at(18, 9, 0)}, {Wait::Hours, at(19, 9, 0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An hour before the opening, so each case is first told of 18 09:00 and only then has its
    // clock moved.
    std::int64_t clock = at(18, 8, 0);
    int slices = 0;
    std::vector<Wait> told;
    StopSignal stop;
    WaitOptions options;
    options.slice = std::chrono::seconds(30);
    options.now = [&] { return clock; };
    // Moves the simulated clock instead of sleeping, so no real time passes and each slice can be
    // checked.
    options.sleep = [&](StopSignal&, std::chrono::milliseconds d) {
      ASSERT_LE(d, options.slice);
      ASSERT_GT(d.count(), 0);
      // Later slices add just what was asked for. The last is cut to the time left, so the clock
      // lands exactly on the opening and can be compared for equality below.
      clock = ++slices == 1 ? c.jumpTo : clock + d.count();
    };
    options.onWait = [&](const Wait& w) { told.push_back(w); };
    ASSERT_TRUE(waitUntil(stop, rule, options));
    EXPECT_EQ(clock, c.goesAt);
    EXPECT_EQ(rule(clock).kind, Wait::None);
    // A wait is told once per change: going back a day gives a second entry with the new end,
    // while a jump into an open window lets the run go with nothing more to tell.
    EXPECT_EQ(told, c.told);
  }
}

} // namespace
} // namespace morvel::app
