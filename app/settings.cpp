/*
 * Reads, checks and writes the run's settings through one table of fields, where each entry pairs
 * a JSON key with its refusal and a function that validates a value and stores it. The strict
 * path, check, lays the page's values over the current settings and gives the current ones back
 * unchanged at the first bad value or clash between fields. The tolerant path, fromJson, walks the
 * same table but leaves the default wherever a value does not fit. Writing does not use the table,
 * so a new setting needs an entry in fields() and a key in toJson.
 */
#include "app/settings.h"

#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

namespace morvel::app {

using nlohmann::json;

namespace {

// These words are also the saved form: change one, and settings stored under the old word fall
// back to the default pace in fromJson.
constexpr std::string_view paceName(Pace p) {
  switch (p) {
  case Pace::Careful:
    return "careful";
  case Pace::Custom:
    return "custom";
  case Pace::Fast:
    break;
  }
  return "fast";
}

// Takes whole JSON numbers only: 150 passes, 1.5 and "150" do not. `min` must not be negative,
// because that is what catches a wrapped unsigned value: 18446744073709551615 reads as -1.
std::optional<std::int64_t> integerIn(const json& v, std::int64_t min, std::int64_t max) {
  if (!v.is_number_integer())
    return std::nullopt;
  // An unsigned value above int64's range reads negative and is refused with the rest.
  const auto n = v.get<std::int64_t>();
  if (n < min || n > max)
    return std::nullopt;
  return n;
}

// A refusal that quotes the bounds, as whole numbers where the setting is one.
template <class N> json range(std::string_view code, N min, N max) {
  return {{"code", code}, {"min", min}, {"max", max}};
}

// One setting: where it sits in the JSON, how it is refused, and how a value is taken (false
// when the value is not one the setting may have).
struct Field {
  std::string_view group; // the enclosing object's key, or empty
  std::string_view key;
  // The code and any bounds; check adds the field's name to a copy.
  json refusal;
  // Must leave the settings untouched when it returns false, since fromJson ignores the result and
  // carries on with them.
  std::function<bool(Settings&, const json&)> take;
};

// A function rather than a pointer to member, so it can reach into a nested struct such as
// `hours.enabled`.
template <class T> using Member = T& (*)(Settings&);

Field boolean(std::string_view group, std::string_view key, Member<bool> member) {
  return {group, key, {{"code", "settings_invalid"}}, [member](Settings& s, const json& v) {
            if (v.is_boolean())
              member(s) = v.get<bool>();
            return v.is_boolean();
          }};
}

// T is written out at each call: it could not be deduced from the lambda passed as `member`, which
// has to convert to a function pointer.
template <class T>
Field integer(std::string_view group, std::string_view key, std::string_view code, Member<T> member,
              std::int64_t min, std::int64_t max) {
  return {group, key, range(code, min, max), [=](Settings& s, const json& v) {
            const auto n = integerIn(v, min, max);
            // The bounds given in fields() fit T, so the cast loses nothing.
            if (n)
              member(s) = static_cast<T>(*n);
            return n.has_value();
          }};
}

Field seconds(std::string_view key, Member<double> member) {
  using namespace bounds;
  return {"", key, range("pace_range", kPaceMinSeconds, kPaceMaxSeconds),
          [member](Settings& s, const json& v) {
            // The type is tested first because get<double> throws on a string. Whole numbers count
            // too: 7 is stored as 7.0.
            const bool ok = v.is_number() && v.get<double>() >= kPaceMinSeconds &&
                            v.get<double>() <= kPaceMaxSeconds;
            if (ok)
              member(s) = v.get<double>();
            return ok;
          }};
}

// Built once, on first use. The order here is the order of checking, so when the page sends a bad
// pace and a bad region, the refusal names the pace.
const std::vector<Field>& fields() {
  using namespace bounds;
  static const std::vector<Field> all = {
      {"", "pace", json{{"code", "settings_invalid"}},
       [](Settings& s, const json& v) {
         for (Pace p : {Pace::Fast, Pace::Careful, Pace::Custom})
           if (v.is_string() && v.get<std::string>() == paceName(p)) {
             s.pace = p;
             return true;
           }
         return false;
       }},
      seconds("minSeconds", [](Settings& s) -> double& { return s.minSeconds; }),
      seconds("maxSeconds", [](Settings& s) -> double& { return s.maxSeconds; }),
      integer<std::int64_t>(
          "", "dailyLimit", "limit_invalid",
          [](Settings& s) -> std::int64_t& { return s.dailyLimit; }, 0, kDailyLimitMax),
      boolean("", "rememberLogin", [](Settings& s) -> bool& { return s.rememberLogin; }),
      {"", "region", json{{"code", "region_invalid"}},
       [](Settings& s, const json& v) {
         if (!v.is_string())
           return false;
         const auto r = v.get<std::string>();
         const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
         // Only the form is checked; the pair is not looked up in a list of countries.
         if (!r.empty() && !(r.size() == 2 && capital(r[0]) && capital(r[1])))
           return false;
         s.region = r;
         return true;
       }},
      boolean("hours", "enabled", [](Settings& s) -> bool& { return s.hours.enabled; }),
      integer<int>(
          "hours", "fromMinute", "hours_invalid",
          [](Settings& s) -> int& { return s.hours.fromMinute; }, 0, kMinuteOfDayMax),
      integer<int>(
          "hours", "toMinute", "hours_invalid",
          [](Settings& s) -> int& { return s.hours.toMinute; }, 0, kMinuteOfDayMax),
      integer<int>(
          "rest", "afterMessages", "rest_invalid",
          [](Settings& s) -> int& { return s.rest.afterMessages; }, 0, kRestAfterMax),
      // Checked even while rests are off, so turning them on never meets a stored 0.
      integer<int>(
          "rest", "minutes", "rest_invalid", [](Settings& s) -> int& { return s.rest.minutes; },
          kRestMinutesMin, kRestMinutesMax),
      boolean("", "waitAtLimit", [](Settings& s) -> bool& { return s.waitAtLimit; }),
      {"", "startAt", json{{"code", "start_invalid"}},
       [](Settings& s, const json& v) {
         // Null is a value here and clears a stored start, while leaving the key out keeps it.
         if (v.is_null()) {
           s.startAtMs.reset();
           return true;
         }
         const auto n = integerIn(v, 0, kStartAtMax);
         if (n)
           s.startAtMs = *n;
         return n.has_value();
       }},
  };
  return all;
}

std::string fieldName(const Field& f) {
  return f.group.empty() ? std::string(f.key) : std::string(f.group) + "." + std::string(f.key);
}

json refusal(json base, std::string field) {
  base["field"] = std::move(field);
  return base;
}

// The rules between fields; the field whose control the page marks, or nothing.
std::optional<json> crossRefusal(const Settings& s) {
  if (s.pace == Pace::Custom && s.minSeconds > s.maxSeconds)
    return refusal({{"code", "pace_order"}}, "minSeconds");
  // Compared even while the hours are off, so switching them on later cannot meet an equal pair.
  if (s.hours.fromMinute == s.hours.toMinute)
    return refusal({{"code", "hours_equal"}}, "hours.toMinute");
  return std::nullopt;
}

} // namespace

PaceMs Settings::paceMs() const {
  switch (pace) {
  case Pace::Careful:
    return {15'000, 45'000};
  case Pace::Custom: {
    // Rounds to the nearest millisecond instead of cutting off: 1.2345 seconds is 1234.5 ms and
    // gives 1235.
    const auto ms = [](double seconds) { return std::llround(seconds * 1000); };
    return {ms(minSeconds), ms(maxSeconds)};
  }
  case Pace::Fast:
    break;
  }
  return {800, 1999};
}

json toJson(const Settings& s) {
  // An unset start is written as null rather than left out, and the table's entry for it reads
  // null back as unset.
  return {{"pace", paceName(s.pace)},
          {"minSeconds", s.minSeconds},
          {"maxSeconds", s.maxSeconds},
          {"dailyLimit", s.dailyLimit},
          {"rememberLogin", s.rememberLogin},
          {"region", s.region},
          {"hours",
           {{"enabled", s.hours.enabled},
            {"fromMinute", s.hours.fromMinute},
            {"toMinute", s.hours.toMinute}}},
          {"rest", {{"afterMessages", s.rest.afterMessages}, {"minutes", s.rest.minutes}}},
          {"waitAtLimit", s.waitAtLimit},
          {"startAt", s.startAtMs ? json(*s.startAtMs) : json(nullptr)}};
}

Settings fromJson(const json& saved, const Settings& defaults) {
  Settings s = defaults;
  if (!saved.is_object())
    return s;
  for (const Field& f : fields()) {
    const json* holder = &saved;
    if (!f.group.empty()) {
      const auto g = saved.find(f.group);
      if (g == saved.end() || !g->is_object())
        continue;
      holder = &*g;
    }
    // A value that take refuses has changed nothing in `s`, so the default stays and the loop
    // moves on.
    if (const auto v = holder->find(f.key); v != holder->end())
      f.take(s, *v);
  }
  // Fields fine one by one but not together go back as a pair.
  if (s.pace == Pace::Custom && s.minSeconds > s.maxSeconds) {
    // Resetting one side could leave the clash: with 5 and 2 saved, a maximum put back to 2.0 is
    // still below 5.
    s.minSeconds = defaults.minSeconds;
    s.maxSeconds = defaults.maxSeconds;
  }
  if (s.hours.fromMinute == s.hours.toMinute) {
    s.hours.fromMinute = defaults.hours.fromMinute;
    s.hours.toMinute = defaults.hours.toMinute;
  }
  return s;
}

Checked check(const Settings& current, const json& fromPage) {
  Checked out{current, std::nullopt};
  // Hands back `current`, because `out.settings` may already hold values taken before the bad one.
  const auto refuse = [&](json why) { return Checked{current, std::move(why)}; };
  if (!fromPage.is_object())
    return refuse({{"code", "settings_invalid"}});
  for (const Field& f : fields()) {
    const json* holder = &fromPage;
    if (!f.group.empty()) {
      const auto g = fromPage.find(f.group);
      if (g == fromPage.end())
        continue;
      if (!g->is_object())
        return refuse(refusal({{"code", "settings_invalid"}}, std::string(f.group)));
      holder = &*g;
    }
    const auto v = holder->find(f.key);
    if (v != holder->end() && !f.take(out.settings, *v))
      return refuse(refusal(f.refusal, fieldName(f)));
  }
  // Runs on the merged settings, so a page that sends only maxSeconds 2 is refused when the pace
  // is Custom and the stored minimum is 3. The field marked is then minSeconds, which the page did
  // not send.
  if (auto why = crossRefusal(out.settings))
    return refuse(std::move(*why));
  return out;
}

Error refusalOf(json refusal) {
  // Braces evaluate left to right, so the code is read before the object is moved into the data.
  // With parentheses that order would not be guaranteed.
  Error out{refusal.value("code", ""), {}, std::move(refusal)};
  out.data.erase("code");
  return out;
}

json boundsJson() {
  using namespace bounds;
  const auto pair = [](auto min, auto max) { return json{{"min", min}, {"max", max}}; };
  // One entry can serve two fields: `pace` bounds both seconds fields and `minute` both ends of
  // the hours.
  return {{"pace", pair(kPaceMinSeconds, kPaceMaxSeconds)},
          {"dailyLimit", pair(0, kDailyLimitMax)},
          {"minute", pair(0, kMinuteOfDayMax)},
          {"restAfter", pair(0, kRestAfterMax)},
          {"restMinutes", pair(kRestMinutesMin, kRestMinutesMax)}};
}

} // namespace morvel::app
