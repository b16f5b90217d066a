/*
 * Checks the settings' JSON handling from both sides: what the page may save, and what is read
 * back from storage. Tables of JSON texts run through check and fromJson, and the results are
 * compared with settings built by hand or by merging JSON. The bounds sent to the page are tried
 * against check itself, so the two cannot drift apart unnoticed. The last test pins the pause
 * lengths in milliseconds.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

namespace morvel::app {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Settings; inside the unnamed one it would not be found. A failed comparison then prints the
// settings as JSON instead of raw bytes.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << toJson(s).dump();
}

namespace {

using nlohmann::json;

// Each case starts from the same current settings, so cases do not build on each other. Several
// rely on defaults: `{"hours":{"toMinute":540}}` is refused because fromMinute is already 540.
TEST(Settings, CheckTakesWhatIsValidAndRefusesTheRestWithCodeAndField) {
  struct Case {
    const char* fromPage;
    // Refusal: the whole answer. Otherwise empty, and the saved settings are the current ones
    // with `fromPage` laid over them (or with `changes`, when given).
    const char* refusal;
    // Needed where the page's keys must not show up in the result: "{}" for the unknown `colour`
    // means that nothing changes.
    const char* changes = nullptr;
  } cases[] = {
      {R"({})", ""},
      {R"({"pace":"custom","minSeconds":0.5,"maxSeconds":3600})", ""},
      {R"({"pace":"custom","minSeconds":7,"maxSeconds":7})", ""},
      {R"({"pace":"slow"})", R"({"code":"settings_invalid","field":"pace"})"},
      {R"({"pace":null})", R"({"code":"settings_invalid","field":"pace"})"},
      {R"({"minSeconds":0.4})",
       R"({"code":"pace_range","field":"minSeconds","min":0.5,"max":3600})"},
      {R"({"maxSeconds":3600.5})",
       R"({"code":"pace_range","field":"maxSeconds","min":0.5,"max":3600})"},
      {R"({"minSeconds":"2"})",
       R"({"code":"pace_range","field":"minSeconds","min":0.5,"max":3600})"},
      {R"({"pace":"custom","minSeconds":5,"maxSeconds":2})",
       R"({"code":"pace_order","field":"minSeconds"})"},
      // Order matters only for the pace that uses them.
      {R"({"pace":"careful","minSeconds":5,"maxSeconds":2})", ""},
      {R"({"dailyLimit":1000000})", ""},
      {R"({"dailyLimit":-1})",
       R"({"code":"limit_invalid","field":"dailyLimit","min":0,"max":1000000})"},
      {R"({"dailyLimit":1000001})",
       R"({"code":"limit_invalid","field":"dailyLimit","min":0,"max":1000000})"},
      {R"({"dailyLimit":1.5})",
       R"({"code":"limit_invalid","field":"dailyLimit","min":0,"max":1000000})"},
      {R"({"dailyLimit":"150"})",
       R"({"code":"limit_invalid","field":"dailyLimit","min":0,"max":1000000})"},
      {R"({"dailyLimit":18446744073709551615})",
       R"({"code":"limit_invalid","field":"dailyLimit","min":0,"max":1000000})"},
      // No limit: nothing to wait for, and nothing wrong.
      {R"({"dailyLimit":0,"waitAtLimit":true})", ""},
      {R"({"waitAtLimit":1})", R"({"code":"settings_invalid","field":"waitAtLimit"})"},
      {R"({"rememberLogin":"true"})", R"({"code":"settings_invalid","field":"rememberLogin"})"},
      {R"({"region":"DE"})", ""},
      {R"({"region":""})", ""},
      {R"({"region":"cn"})", R"({"code":"region_invalid","field":"region"})"},
      {R"({"region":"CHN"})", R"({"code":"region_invalid","field":"region"})"},
      {R"({"hours":{"enabled":true,"fromMinute":0,"toMinute":1439}})", ""},
      {R"({"hours":{"enabled":true,"fromMinute":1320,"toMinute":420}})", ""},
      {R"({"hours":{"toMinute":540}})", R"({"code":"hours_equal","field":"hours.toMinute"})"},
      {R"({"hours":{"enabled":false,"fromMinute":600,"toMinute":600}})",
       R"({"code":"hours_equal","field":"hours.toMinute"})"},
      {R"({"hours":{"fromMinute":1440}})",
       R"({"code":"hours_invalid","field":"hours.fromMinute","min":0,"max":1439})"},
      {R"({"hours":{"toMinute":"21:00"}})",
       R"({"code":"hours_invalid","field":"hours.toMinute","min":0,"max":1439})"},
      {R"({"hours":{"enabled":"on"}})", R"({"code":"settings_invalid","field":"hours.enabled"})"},
      {R"({"hours":true})", R"({"code":"settings_invalid","field":"hours"})"},
      {R"({"rest":{"afterMessages":50,"minutes":1440}})", ""},
      {R"({"rest":{"afterMessages":10000,"minutes":1}})", ""},
      {R"({"rest":{"afterMessages":50,"minutes":0}})",
       R"({"code":"rest_invalid","field":"rest.minutes","min":1,"max":1440})"},
      {R"({"rest":{"afterMessages":50,"minutes":10000}})",
       R"({"code":"rest_invalid","field":"rest.minutes","min":1,"max":1440})"},
      {R"({"rest":{"afterMessages":0,"minutes":0}})",
       R"({"code":"rest_invalid","field":"rest.minutes","min":1,"max":1440})"},
      {R"({"rest":{"afterMessages":10001}})",
       R"({"code":"rest_invalid","field":"rest.afterMessages","min":0,"max":10000})"},
      {R"({"rest":{"afterMessages":""}})",
       R"({"code":"rest_invalid","field":"rest.afterMessages","min":0,"max":10000})"},
      // A start in the past is kept: the run starts at once.
      {R"({"startAt":1})", ""},
      {R"({"startAt":1797580800000})", ""},
      {R"({"startAt":null})", ""},
      {R"({"startAt":"2026-12-18T09:00"})", R"({"code":"start_invalid","field":"startAt"})"},
      {R"({"startAt":1797580800000.5})", R"({"code":"start_invalid","field":"startAt"})"},
      {R"({"startAt":-1})", R"({"code":"start_invalid","field":"startAt"})"},
      // Unknown keys are not the page's settings and change nothing.
      {R"({"colour":"red"})", "", "{}"},
      {R"([])", R"({"code":"settings_invalid"})"},
      {R"("x")", R"({"code":"settings_invalid"})"},
  };

  Settings current;
  // Region and start differ from their defaults so that clearing them can be seen. With an empty
  // region to begin with, `{"region":""}` would pass even if check ignored it.
  current.region = "CN";
  current.startAtMs = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fromPage);
    const json fromPage = json::parse(c.fromPage);
    const Checked got = check(current, fromPage);
    // Looks at the first character, so an empty string means the case should be accepted.
    if (*c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(*got.refusal, json::parse(c.refusal));
      // A refusal must not leak values that were taken before the bad one.
      EXPECT_EQ(got.settings, current);
      continue;
    }
    // The message is evaluated only when the assertion fails, which is when `refusal` holds a
    // value to dump.
    ASSERT_TRUE(got) << got.refusal->dump();
    json want = toJson(current);
    // Merging keeps the keys of `hours` or `rest` that a case leaves out, where a plain update
    // would replace the whole group. A null `startAt` stays in the object as null, just as toJson
    // writes an unset start.
    want.update(c.changes ? json::parse(c.changes) : fromPage, /*merge_objects=*/true);
    // Compared as JSON, where numbers are equal across types: the 7 a case gives matches the 7.0
    // that toJson writes.
    EXPECT_EQ(toJson(got.settings), want);
  }
}

// Shows that the rules between fields look at the merged settings and not only at what was sent.
// Both refusals below come from a single new value that is fine on its own and clashes with a
// saved one.
TEST(Settings, CheckLaysThePageOverWhatIsSaved) {
  Settings saved;
  saved.pace = Pace::Custom;
  saved.minSeconds = 3;
  saved.maxSeconds = 9;
  // From 22:00 to 07:00, across midnight, which is allowed because only equal ends are refused.
  saved.hours = {true, 22 * 60, 7 * 60};

  // One field at a time, as the page saves on each change.
  const Checked one = check(saved, json{{"rememberLogin", true}});
  ASSERT_TRUE(one);
  Settings want = saved;
  want.rememberLogin = true;
  EXPECT_EQ(one.settings, want);

  // The saved end meets the new start.
  const Checked clash = check(saved, json{{"hours", {{"fromMinute", 7 * 60}}}});
  ASSERT_FALSE(clash);
  // The new start of 420 equals the saved end of 420.
  EXPECT_EQ((*clash.refusal)["code"], "hours_equal");

  // The saved minimum is above the new maximum.
  const Checked order = check(saved, json{{"maxSeconds", 2}});
  ASSERT_FALSE(order);
  // This fires because the saved pace is Custom; under another pace, 3 and 2 would be accepted.
  EXPECT_EQ((*order.refusal)["code"], "pace_order");
}

// Each damaged form should lose just its bad parts. Equal hours of 600 and 600 go back to 540 and
// 1260 while `enabled` stays true, and a Custom pace with 5 and 2 stays Custom with 0.8 and 2.0.
TEST(Settings, SavedFormIsReadFieldByFieldAndRoundTrips) {
  Settings defaults;
  // Not the built-in default, so the cases show that missing fields come from the `defaults`
  // passed in.
  defaults.region = "US";
  const auto with = [&](auto change) {
    Settings s = defaults;
    change(s);
    return s;
  };
  struct Case {
    const char* saved;
    Settings want;
  } cases[] = {
      {"null", defaults},
      {"[1,2]", defaults},
      // The form saved before the schedule settings existed.
      {R"({"pace":"careful","minSeconds":1,"maxSeconds":3,"dailyLimit":150,"rememberLogin":true})",
       with([](Settings& s) {
         s.pace = Pace::Careful;
         s.minSeconds = 1;
         s.maxSeconds = 3;
         s.dailyLimit = 150;
         s.rememberLogin = true;
       })},
      {R"({"pace":"careful","dailyLimit":"150","region":""})", with([](Settings& s) {
         s.pace = Pace::Careful;
         // An empty region is a valid value and replaces "US", while the quoted "150" is not a
         // number and leaves the limit at 0.
         s.region = "";
       })},
      {R"({"hours":{"enabled":true,"fromMinute":600,"toMinute":600},"rest":{"minutes":0}})",
       with([](Settings& s) { s.hours.enabled = true; })},
      {R"({"hours":5,"rest":{"afterMessages":40},"startAt":"soon"})",
       with([](Settings& s) { s.rest.afterMessages = 40; })},
      {R"({"pace":"custom","minSeconds":5,"maxSeconds":2})",
       with([](Settings& s) { s.pace = Pace::Custom; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    EXPECT_EQ(fromJson(json::parse(c.saved), defaults), c.want);
  }

  // Each member differs from its default, so one that toJson or the field table forgot would come
  // back changed. Give a new setting a value here too, or the round trip cannot notice its loss.
  Settings full;
  full.pace = Pace::Custom;
  full.minSeconds = 1.25;
  full.maxSeconds = 4;
  full.dailyLimit = 150;
  full.rememberLogin = true;
  full.region = "DE";
  full.hours = {true, 22 * 60, 6 * 60 + 30};
  full.rest = {40, 15};
  full.waitAtLimit = true;
  full.startAtMs = 1797580800000;
  EXPECT_EQ(fromJson(toJson(full), defaults), full);
  // Goes through text as well, where the parser makes non-negative whole numbers unsigned; the
  // integer check has to accept those too.
  EXPECT_EQ(fromJson(json::parse(toJson(full).dump())), full);
}

// For each bound, the limit itself must pass and one step beyond it must fail: 1439 is a valid
// minute, 1440 and -1 are not. The pace is Fast in these checks, so a minSeconds of 3600 is not
// held against the default maximum of 2.0.
TEST(Settings, BoundsSentToThePageAreTheOnesChecked) {
  const json bounds = boundsJson();
  const struct {
    const char* bound;
    json::json_pointer field;
    double step; // the smallest move past a bound
  } cases[] = {
      {"pace", json::json_pointer("/minSeconds"), 0.01},
      {"dailyLimit", json::json_pointer("/dailyLimit"), 1},
      {"minute", json::json_pointer("/hours/fromMinute"), 1},
      {"restAfter", json::json_pointer("/rest/afterMessages"), 1},
      {"restMinutes", json::json_pointer("/rest/minutes"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    const json min = bounds[c.bound]["min"], max = bounds[c.bound]["max"];
    const auto with = [&](const json& v) {
      json page = json::object();
      // Writing through the pointer creates the enclosing object on the way, so
      // `/hours/fromMinute` gives `{"hours":{"fromMinute":...}}`.
      page[c.field] = v;
      return check(Settings{}, page);
    };
    const auto moved = [&](const json& v, double by) {
      // Whole numbers stay whole. As a double, 1440.0 would be refused for its type, and the test
      // would pass without touching the bound.
      return v.is_number_integer() ? json(v.get<std::int64_t>() + static_cast<std::int64_t>(by))
                                   : json(v.get<double>() + by);
    };
    EXPECT_TRUE(with(min));
    EXPECT_TRUE(with(max));
    EXPECT_FALSE(with(moved(min, -c.step)));
    EXPECT_FALSE(with(moved(max, c.step)));
  }
}

TEST(Settings, PaceInMilliseconds) {
  Settings s;
  EXPECT_EQ(s.paceMs().min, 800);
  // The default maxSeconds of 2.0 would give 2000, so 1999 shows that Fast does not read the
  // seconds fields.
  EXPECT_EQ(s.paceMs().max, 1999);
  s.pace = Pace::Careful;
  EXPECT_EQ(s.paceMs().min, 15000);
  EXPECT_EQ(s.paceMs().max, 45000);
  s.pace = Pace::Custom;
  s.minSeconds = 0.5;
  s.maxSeconds = 1.2345;
  EXPECT_EQ(s.paceMs().min, 500);
  // 1234.5 ms, rounded up.
  EXPECT_EQ(s.paceMs().max, 1235);
}

} // namespace
} // namespace morvel::app
