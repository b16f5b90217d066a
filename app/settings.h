#pragma once

// The run's settings, with every default and bound in this one place: read back from the journal
// (tolerantly), checked when the page saves them (strictly), and sent to the page as they are.

#include "core/result.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace morvel::app {

// The bounds the check applies; the page gets them with the settings (`boundsJson`).
namespace bounds {
inline constexpr double kPaceMinSeconds = 0.5;
inline constexpr double kPaceMaxSeconds = 3600;
inline constexpr std::int64_t kDailyLimitMax = 1'000'000;
inline constexpr int kMinuteOfDayMax = 24 * 60 - 1;
inline constexpr int kRestAfterMax = 10'000;
inline constexpr int kRestMinutesMin = 1;
inline constexpr int kRestMinutesMax = 24 * 60;
// The latest instant a JavaScript Date holds; the page's start field cannot mean a later one.
inline constexpr std::int64_t kStartAtMax = 8'640'000'000'000'000;
} // namespace bounds

enum class Pace { Fast, Careful, Custom };

// The pause between steps, drawn uniformly between these (milliseconds, both included).
struct PaceMs {
  std::int64_t min = 0;
  std::int64_t max = 0;
};

struct Settings {
  Pace pace = Pace::Fast;
  // Used when the pace is Custom; kept otherwise so the fields show them again.
  double minSeconds = 0.8;
  double maxSeconds = 2.0;
  std::int64_t dailyLimit = 0; // 0: none
  bool rememberLogin = false;
  // Two capital letters (ISO 3166), or empty for none: where numbers without a country code are.
  // Its default is the caller's, from the system locale.
  std::string region{};
  struct Hours {
    bool enabled = false;
    // Local time, minutes from midnight; `from > to` crosses midnight. Never equal.
    int fromMinute = 9 * 60;
    int toMinute = 21 * 60;
    friend bool operator==(const Hours&, const Hours&) = default;
  } hours{};
  struct Rest {
    int afterMessages = 0; // 0: never
    int minutes = 10;
    friend bool operator==(const Rest&, const Rest&) = default;
  } rest{};
  // At the daily limit the run waits for the 24-hour count to allow the next message.
  bool waitAtLimit = false;
  // Unix ms; one in the past starts at once.
  std::optional<std::int64_t> startAtMs{};

  PaceMs paceMs() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Settings as saved and as the page gets them:
// {pace: "fast"|"careful"|"custom", minSeconds, maxSeconds, dailyLimit, rememberLogin, region,
//  hours: {enabled, fromMinute, toMinute}, rest: {afterMessages, minutes}, waitAtLimit,
//  startAt: ms or null}
nlohmann::json toJson(const Settings& s);

// The saved form read back: each field that is missing or unreadable is the one of `defaults`,
// so a damaged or older file never stops a run or loses the fields that are fine.
Settings fromJson(const nlohmann::json& saved, const Settings& defaults = {});

// What the page sent, laid over `current`: keys it leaves out keep their value, unknown keys are
// ignored. Refused as a whole (`settings` stays `current`) with {code, field, ...bounds}: `field`
// is the key of the control the page marks ("minSeconds", "hours.toMinute", ...), the bounds are
// what the words quote.
struct Checked {
  Settings settings;
  std::optional<nlohmann::json> refusal;
  explicit operator bool() const { return !refusal; }
};
Checked check(const Settings& current, const nlohmann::json& fromPage);
// A refusal as the page's call fails with it: its code, the rest as data.
Error refusalOf(nlohmann::json refusal);

// {pace: {min, max}, dailyLimit: {min, max}, minute: {min, max}, restAfter: {min, max},
//  restMinutes: {min, max}}, for the page's own checks before it saves.
nlohmann::json boundsJson();

} // namespace morvel::app
