// When a run sends, as the page shows it in both languages: sending hours, rests, the limit that
// waits and the start time as settings; the run's waits and the time left; a waiting run to resume.

#include "frontend/page_driver_testing.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// What the page should show in one language, the parameter of the PageSchedule tests. The strings
// are compared whole, so marks such as ❌ and the spacing count.
struct Texts {
  std::string lang;
  // In the order of the two id lists in the settings test, since the arrays from the page are
  // compared with this vector as a whole.
  std::vector<std::string> labels; // hours, from, to, rest after, rest minutes, wait, start
  std::string hoursEqual, restMinutes, restAfter, startInvalid;
  // Waits until Jan 2, 2030 07:05: start, hours, rest, a limit of 150.
  std::vector<std::string> waits;
  std::string etaDays, etaMinutes; // 2 d 5 h; 90 min
  std::string resume;              // 10 contacts, 6 sent, 1 uncertain, 3 left, waiting
};

const Texts kZh = {"zh",
                   {"只在每天的这个时段发送", "从", "到", "连续发送多少条后休息（0 为不休息）",
                    "休息分钟数", "达到每日上限后，等到可以发送时自动继续", "定时开始（可不填）"},
                   "❌ 发送时段的开始和结束时间不能相同",
                   "❌ 休息分钟数须为 1 到 1440 之间的整数",
                   "❌ 休息前的条数须为 0 到 10000 之间的整数",
                   "❌ 定时开始的日期和时间无效",
                   {"⏳ 将于 1月2日 07:05 开始", "⏳ 不在发送时段，将于 1月2日 07:05 继续",
                    "☕ 休息中，将于 1月2日 07:05 继续",
                    "⏳ 已达到每日上限 150 条，将于 1月2日 07:05 继续"},
                   "⏳ 预计还需约 2 天 5 小时",
                   "⏳ 预计还需约 1 小时 30 分",
                   "⚠️ 上次群发未完成：10 个联系人中已发送 6 个，1 "
                   "个无法确认是否发出，3 "
                   "个未处理（等待中，将于 1月2日 07:05 继续）"};

const Texts kEn = {
    "en",
    {"Send only between these hours each day", "From", "To", "Messages before a rest (0 = never)",
     "Rest minutes", "At the daily limit, wait and go on by itself", "Start at (optional)"},
    "❌ The sending hours cannot start and end at the same time",
    "❌ Rest minutes must be a whole number from 1 to 1440",
    "❌ Messages before a rest must be a whole number from 0 to 10000",
    "❌ The start date and time are not valid",
    {"⏳ Starting at Jan 2, 07:05", "⏳ Outside sending hours; continuing at Jan 2, 07:05",
     "☕ Resting; continuing at Jan 2, 07:05",
     "⏳ Daily limit of 150 reached; continuing at Jan 2, 07:05"},
    "⏳ About 2 d 5 h left",
    "⏳ About 1 h 30 min left",
    "⚠️ The last run did not finish: 6 of 10 contacts sent, 1 uncertain, 3 not reached "
    "(waiting; continuing at Jan 2, 07:05)"};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as zh or en;
// without it the object's raw bytes would be printed.
void PrintTo(const Texts& t, std::ostream* os) {
  *os << t.lang;
}

class PageSchedule : public ::testing::TestWithParam<Texts> {};

// Local times are made by the page, so the expectations hold in any time zone.
const char* kUntil = "return new Date(2030, 0, 2, 7, 5, 30).getTime();";

// Setting a value from script fires no event, so the change event is sent by hand, even when the
// value stays the same. It sets `value`, so it does not suit a checkbox.
void change(Page& page, const std::string& id, const std::string& value) {
  page.eval("const e = document.getElementById(" + jsString(id) +
            "); e.value = " + jsString(value) + "; e.dispatchEvent(new Event('change'));");
}

// The control's refusal marks, and the message under the settings.
json marks(Page& page, const std::string& id) {
  // An absent attribute reads as null, hence the nullptr in the expectations. The last item counts
  // the marked controls of the whole page: 1 with this one marked means that no other is, 0 that
  // the mark is gone.
  return page.eval("const e = document.getElementById(" + jsString(id) +
                   ");"
                   "return [e.getAttribute('aria-invalid'), e.getAttribute('aria-describedby'),"
                   "        document.getElementById('settingsStatus').textContent,"
                   "        document.querySelectorAll('[aria-invalid]').length];");
}

TEST_P(PageSchedule, TheNewSettingsAreNamedLoadedCheckedAndSaved) {
  const Texts& t = GetParam();
  FakeApp app;
  // 1320 minutes are 22:00 and 360 are 06:00, so the hours run over midnight. startAt is a whole
  // minute (28333334 times 60 s), so a field without seconds can give it back unchanged.
  app.set(&FakeApp::settings, [] {
    return json::parse(R"({"pace": "fast", "minSeconds": 0.8, "maxSeconds": 2, "dailyLimit": 150,
      "rememberLogin": false, "region": "", "hours": {"enabled": true, "fromMinute": 1320,
      "toMinute": 360}, "rest": {"afterMessages": 30, "minutes": 15}, "waitAtLimit": true,
      "startAt": 1700000040000})");
  });
  // A failed ASSERT inside leaves just this lambda, so the check of err at the end still runs.
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    page.waitFor("document.getElementById('hoursEnabled').checked");
    EXPECT_EQ(page.eval(R"(
      return ['hoursEnabledLabel', 'hoursFromLabel', 'hoursToLabel', 'restAfterLabel',
              'restMinutesLabel', 'waitAtLimitLabel', 'startAtLabel'].map(
          (id) => document.getElementById(id).textContent);)"),
              json(t.labels));
    // Each field is named by its label.
    EXPECT_EQ(page.eval(R"(
      return ['hoursEnabled', 'hoursFrom', 'hoursTo', 'restAfter', 'restMinutes', 'waitAtLimit',
              'startAt'].map((id) => document.getElementById(id).labels[0].textContent.trim());)"),
              json(t.labels));
    // A date and time without an offset is read as local time, so getTime() returns the loaded
    // startAt whatever the time zone.
    EXPECT_EQ(page.eval(R"(
      const $ = (id) => document.getElementById(id);
      return [$('hoursFrom').type, $('hoursFrom').value, $('hoursTo').value, $('restAfter').value,
              $('restMinutes').value, $('waitAtLimit').checked, $('startAt').type,
              new Date($('startAt').value).getTime()];)"),
              json::parse(R"(["time", "22:00", "06:00", "30", "15", true, "datetime-local",
                              1700000040000])"));

    // Refused by the page: marked, worded, not saved, and no run starts.
    struct Refused {
      const char* id;
      const char* value;
      const std::string& words;
      const char* fixed;
    };
    // Each row breaks one rule: an end equal to the 22:00 start, 0 just below the least rest of 1
    // minute, 10001 just above the greatest count, and an empty count, which must not pass for 0
    // (never rest).
    const std::vector<Refused> refused = {{"hoursTo", "22:00", t.hoursEqual, "06:00"},
                                          {"restMinutes", "0", t.restMinutes, "15"},
                                          {"restAfter", "10001", t.restAfter, "30"},
                                          {"restAfter", "", t.restAfter, "30"}};
    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.csv"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(3); });
    // A file and a message are in place first, so that their lack cannot be why Send does nothing
    // below.
    page.act("btnImport");
    page.setMessage("hi {{name}}");
    for (const auto& r : refused) {
      // Clears the record, so that the empty list expected after Send covers both a save and a
      // run.
      app.takeCalls();
      change(page, r.id, r.value);
      page.waitFor("document.getElementById('settingsStatus').textContent !== ''");
      EXPECT_EQ(marks(page, r.id), json({"true", "settingsStatus", r.words, 1})) << r.id;
      page.act("btnSend");
      EXPECT_EQ(app.takeCalls(), Calls{}) << r.id;
      change(page, r.id, r.fixed);
      ASSERT_TRUE(app.waitCalls(1));
      page.waitFor("document.getElementById('settingsStatus').textContent === ''");
      EXPECT_EQ(marks(page, r.id), json({nullptr, nullptr, "", 0})) << r.id;
    }

    // Refused by the program: its field is marked the same way.
    app.set(&FakeApp::saveSettings, [](const std::string&) {
      // The error has a code and a field but no text: the page finds the words itself and marks
      // the control named by the field.
      return Result<std::string>::fail(Error{"start_invalid", "", {{"field", "startAt"}}});
    });
    change(page, "startAt", "2030-01-02T07:05");
    page.waitFor("document.getElementById('settingsStatus').textContent !== ''");
    EXPECT_EQ(marks(page, "startAt"), json({"true", "settingsStatus", t.startInvalid, 1}));
    // The refused save was itself a call; it is dropped here so that the empty list below speaks
    // for Send alone.
    app.takeCalls();
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{});

    // Saved as the program's form: minutes of the day and a local start time in Unix ms.
    app.set(&FakeApp::saveSettings,
            [](const std::string&) { return Result<std::string>::ok("saved"); });
    change(page, "startAt", "2030-01-02T07:05");
    ASSERT_TRUE(app.waitCalls(1));
    page.waitFor("document.getElementById('settingsStatus').textContent === ''");
    const auto call = app.takeCalls().at(0);
    // The name and opening bracket take 13 characters and the closing bracket one more, hence size
    // - 14: SaveSettings({}) has 16, so substr(13, 2) gives {}.
    const auto saved = json::parse(call.substr(13, call.size() - 14)); // SaveSettings(...)
    EXPECT_EQ(saved.at("hours"), json::parse(R"({"enabled": true, "fromMinute": 1320,
                                                 "toMinute": 360})"));
    EXPECT_EQ(saved.at("rest"), json::parse(R"({"afterMessages": 30, "minutes": 15})"));
    EXPECT_EQ(saved.at("waitAtLimit"), true);
    EXPECT_EQ(saved.at("startAt"), page.eval("return new Date(2030, 0, 2, 7, 5).getTime();"));
    EXPECT_EQ(marks(page, "startAt"), json({nullptr, nullptr, "", 0}));

    // An empty start field is no start time.
    change(page, "startAt", "");
    ASSERT_TRUE(app.waitCalls(1));
    EXPECT_NE(app.takeCalls().at(0).find(R"("startAt":null)"), std::string::npos);
  });
  EXPECT_EQ(err, "");
}

TEST_P(PageSchedule, ARunShowsItsWaitsAndTheTimeLeftAndStopsDuringAWait) {
  const Texts& t = GetParam();
  // Holds the fake's send() open, so that the run lasts while the test emits events by hand.
  // Declared before app, whose send callback refers to it, so it is destroyed later.
  Gate sending;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Opens the gate on the way out too: after a failed ASSERT the held send() would otherwise
    // keep waiting.
    auto release = sending.openOnExit();
    page.setLang(t.lang);
    // Months count from 0, so this is January 2. The 30 seconds past 07:05 would show as 07:06 if
    // the page rounded.
    const auto until = page.eval(kUntil);
    page.eval("window.filePath = '/l.csv'; contactsCount = 3;");
    page.setMessage("hi {{name}}");
    app.set(&FakeApp::send, [&](const std::string&, const std::string&) {
      sending.pass();
      return json({{"code", "stopped"}, {"total", 3}, {"sent", 1}, {"failed", 0}, {"left", 2}});
    });
    page.click("btnSend");
    ASSERT_TRUE(sending.waitArrived(1));
    app.emit("run:start", {{"total", 3}, {"paceMinMs", 800}, {"paceMaxMs", 1999}});
    app.emit("run:contact", {{"index", 1}, {"total", 3}, {"name", "A"}, {"phone", "1"}});
    app.emit("run:result",
             {{"index", 1}, {"total", 3}, {"name", "A"}, {"phone", "1"}, {"status", "sent"}});

    // Same order as Texts::waits, which is read with the same index.
    const std::vector<std::string> kinds = {"start", "hours", "rest", "limit"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // cap goes with every kind here, but only the text for limit shows the 150.
      app.emit("run:wait", {{"kind", kinds[i]}, {"until", until}, {"cap", 150}});
      page.waitFor("document.getElementById('runStatus').textContent === " + jsString(t.waits[i]));
      // A wait must leave the rest of the page as it was: 1 of 3 contacts done is 33%, the result
      // line stays, and Stop stays usable.
      EXPECT_EQ(page.eval(R"(
        const $ = (id) => document.getElementById(id);
        return [$('progressBar').textContent, $('runResults').textContent,
                !$('btnStop').hidden && !$('btnStop').disabled];)"),
                json({"33% (1/3)", "✅ A (1)", true}))
          << kinds[i];
    }

    // 53 hours, 190800000 ms, are worded in days and hours; the 90 minutes after them in hours and
    // minutes. The waits flag differs between the two, yet neither text mentions it.
    app.emit("run:eta", {{"ms", (2 * 24 + 5) * 3600000LL}, {"waits", true}});
    page.waitFor("document.getElementById('runEta').textContent === " + jsString(t.etaDays));
    app.emit("run:eta", {{"ms", 90 * 60000}, {"waits", false}});
    page.waitFor("document.getElementById('runEta').textContent === " + jsString(t.etaMinutes));

    // The next contact replaces the wait; Stop ends the run during another.
    app.emit("run:contact", {{"index", 2}, {"total", 3}, {"name", "B"}, {"phone", "2"}});
    page.waitFor("document.getElementById('runStatus').textContent.includes('B (2)')");
    app.emit("run:wait", {{"kind", "rest"}, {"until", until}, {"cap", 0}});
    page.waitFor("document.getElementById('runStatus').textContent === " + jsString(t.waits[2]));
    app.takeCalls();
    page.click("btnStop");
    ASSERT_TRUE(app.waitCalls(1));
    EXPECT_EQ(app.takeCalls(), Calls{"StopSending"});
    // Opened only after Stop has been recorded, so the stop is seen to come during the wait;
    // send() then returns and the page can end its run.
    sending.open();
    page.waitIdle("btnSend");
    EXPECT_EQ(page.text("runEta"), "");
  });
  EXPECT_EQ(err, "");
}

TEST_P(PageSchedule, AWaitingRunIsOfferedWithItsWait) {
  const Texts& t = GetParam();
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    const auto until = page.eval(kUntil);
    // 6 sent, 1 uncertain and 3 left make the 10. The wait has no cap here, since the resume text
    // gives just its time.
    app.set(&FakeApp::lastRun, [until] {
      return json({{"run",
                    {{"total", 10},
                     {"sent", 6},
                     {"notSent", 0},
                     {"uncertain", 1},
                     {"left", 3},
                     {"resumable", true},
                     {"waiting", {{"kind", "limit"}, {"until", until}}}}},
                   {"running", false}});
    });
    page.eval("refreshLastRun();");
    page.waitFor("!document.getElementById('resumeBox').hidden");
    EXPECT_EQ(page.text("resumeText"), t.resume);
  });
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Languages, PageSchedule, ::testing::Values(kZh, kEn),
                         [](const auto& p) { return p.param.lang; });

// {time}: the time alone on the same local day, with the day otherwise, 24-hour and zero-padded.
TEST(PageClock, WordsATimeWithItsDayWhenNotToday) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    struct Case {
      const char* when; // arguments of the page's Date, local time
      const char* zh;
      const char* en;
    };
    // Seen from Dec 17, 22:00 (month 11 is December). The calendar day decides, not the distance:
    // 00:00 that day is 22 hours back and stands alone, while 09:00 the next day is 11 hours ahead
    // and gets its date. The year is not shown, even for 2027.
    const std::vector<Case> cases = {
        {"2026, 11, 17, 9, 5", "09:05", "09:05"},
        {"2026, 11, 17, 0, 0", "00:00", "00:00"},
        {"2026, 11, 17, 23, 59, 59", "23:59", "23:59"},
        {"2026, 11, 18, 9, 0", "12月18日 09:00", "Dec 18, 09:00"},
        {"2026, 11, 16, 21, 30", "12月16日 21:30", "Dec 16, 21:30"},
        {"2027, 0, 1, 0, 0", "1月1日 00:00", "Jan 1, 00:00"},
    };
    for (const auto& c : cases)
      for (const std::string lang : {"zh", "en"}) {
        // The present is passed in as the second argument, so the result does not hang on the day
        // the test runs.
        const auto words =
            page.eval("lang = " + jsString(lang) + "; return clockWords(new Date(" + c.when +
                      ").getTime(), new Date(2026, 11, 17, 22, 0).getTime());");
        EXPECT_EQ(words, lang == "zh" ? c.zh : c.en) << c.when;
      }
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::frontend::testing
