// What keeps a run safe for a real list and account, as the page shows it in both languages: the
// numbers a run will skip, the unfinished run after a crash, pace and daily limit, the remembered
// login, and every answer worded in the page's own language.

#include "frontend/page_driver_testing.h"

#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Expected wording of one language, filled by position, so the member order must match kZh and
// kEn. The entries of "names" must also keep the order of the element ids that the settings test
// reads.
struct Texts {
  std::string lang;
  std::string problems; // the problem box for the fixture below
  std::string resume;   // the resume box for 10 contacts, 6 sent, 1 uncertain, 3 left
  std::string resumeButton, discardButton;
  std::vector<std::string> names; // pace, minimum, maximum, daily limit
  std::string paceOrder;
  std::string someNotSent; // the summary of the answer below
  std::string uncertainRow;
  std::string dailyLimit;
  std::string remember, forget;
};

// uncertainRow repeats the last line of someNotSent, because the log and the result row must
// describe an uncertain contact in the same words.
const Texts kZh = {
    "zh",
    "⚠️ 3 个号码有问题，发送时将跳过：\n"
    "第 2 行 <b>Bo</b>：8.6138E+12 — 像是被表格软件改成了科学计数法，请把号码列设为文本后重新导出\n"
    "第 5 行 Cy：+86 138 0000 0001 — 与第 1 行号码重复\n"
    "…还有 1 个",
    "⚠️ 上次群发未完成：10 个联系人中已发送 6 个，1 "
    "个无法确认是否发出，3 "
    "个未处理",
    "▶ 继续未完成的群发",
    "🗑 放弃这次群发",
    {"发送间隔", "最短秒数", "最长秒数", "每日上限（条，0 为不限）"},
    "❌ 最短秒数不能大于最长秒数",
    "❌ 5 个联系人中有 2 个未发送成功（其中 1 个无法确认是否发出）：\n"
    "B (+86 2): 加载聊天失败: context deadline exceeded\n"
    "⚠️ C (+86 3)：无法确认是否发出，未重发",
    "⚠️ C (+86 3)：无法确认是否发出，未重发",
    "⏸ 已达到每日上限 50 条：7 个未处理，可稍后继续",
    "在本机记住登录",
    "🚪 退出并删除登录"};

// The same fixtures in English. The problem box counts 3 numbers but names 2, and its last line
// makes up the difference.
const Texts kEn = {
    "en",
    "⚠️ 3 numbers have problems and will be skipped:\n"
    "Line 2 <b>Bo</b>: 8.6138E+12 — Looks like a spreadsheet turned it into scientific notation; "
    "format the number column as text and export again\n"
    "Line 5 Cy: +86 138 0000 0001 — Same number as line 1\n"
    "…and 1 more",
    "⚠️ The last run did not finish: 6 of 10 contacts sent, 1 uncertain, 3 not reached",
    "▶ Resume the Unfinished Run",
    "🗑 Discard This Run",
    {"Pause between messages", "Minimum seconds", "Maximum seconds",
     "Daily limit (messages, 0 = none)"},
    "❌ The minimum cannot be above the maximum",
    "❌ 2 of 5 contacts were not sent (1 uncertain):\n"
    "B (+86 2): Could not load the chat: the chat did not open in time\n"
    "⚠️ C (+86 3): could not confirm it was sent, not resent",
    "⚠️ C (+86 3): could not confirm it was sent, not resent",
    "⏸ Daily limit of 50 reached: 7 not reached yet, resume later",
    "Remember login on this computer",
    "🚪 Log Out and Forget"};

// Lets GoogleTest name the language when a case fails, in place of dumping the whole struct.
void PrintTo(const Texts& t, std::ostream* os) {
  *os << t.lang;
}

class PageSafety : public ::testing::TestWithParam<Texts> {};

// Checks the hidden attribute and the computed display of the element itself. An element inside a
// hidden parent still counts as shown, since its own computed display does not change.
bool shown(Page& page, const std::string& id) {
  return page.eval("const e = document.getElementById(" + jsString(id) +
                   "); return !e.hidden && getComputedStyle(e).display !== 'none';");
}

// For example 姓 is E5 A7 93 and is found by its first byte. Continuation bytes lie in 80..BF and
// cannot match, and signs such as ⚠, — and … start with E2 and emoji with F0, so they do not
// count. The bytes are read as unsigned because a plain char may be negative here.
bool hasChinese(const std::string& text) {
  // CJK ideographs and full-width punctuation as UTF-8: lead bytes E3..E9.
  for (unsigned char c : text)
    if (c >= 0xE3 && c <= 0xE9)
      return true;
  return false;
}

// Imports a list whose numbers the program found problems with; markup in names stays text.
TEST_P(PageSafety, AnImportListsTheNumbersItWillSkip) {
  const Texts& t = GetParam();
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.csv"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(6); });
    app.set(&FakeApp::importProblems, [] {
      // Two items are listed and "more" is 1, which adds up to the count of 3. The duplicate also
      // names the line it repeats, which ends up in its reason.
      return json::parse(R"({"count": 3, "more": 1, "items": [
        {"line": 2, "name": "<b>Bo</b>", "phone": "8.6138E+12", "reason": "spreadsheet"},
        {"line": 5, "name": "Cy", "phone": "+86 138 0000 0001", "reason": "duplicate",
         "duplicateLine": 1}]})");
    });
    page.act("btnImport");
    EXPECT_TRUE(shown(page, "importProblems"));
    EXPECT_EQ(page.text("importProblems"), t.problems);
    // The name "<b>Bo</b>" must not have created an element.
    EXPECT_EQ(page.eval("return document.querySelectorAll('#importProblems b').length;"), 0);
    // The box follows the language.
    const Texts& other = t.lang == "zh" ? kEn : kZh;
    // No import happens in between, so the page has to word the problems again from the data it
    // already holds.
    page.setLang(other.lang);
    EXPECT_EQ(page.text("importProblems"), other.problems);
    page.setLang(t.lang);

    // A clean list shows none.
    app.set(&FakeApp::importProblems,
            [] { return json::parse(R"({"count": 0, "more": 0, "items": []})"); });
    // The second import goes through the same box, so the problems of the first must not linger.
    page.act("btnImport");
    EXPECT_FALSE(shown(page, "importProblems"));
  });
  EXPECT_EQ(err, "");
}

// A line the program could not count is left out of the words, never shown as "null".
TEST_P(PageSafety, AnUnknownLineNumberIsLeftOut) {
  const Texts& t = GetParam();
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.csv"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(3); });
    app.set(&FakeApp::importProblems, [] {
      // With "line" null the entry starts at the name, and with "duplicateLine" null the reason
      // speaks of an earlier line instead of giving a number.
      return json::parse(R"({"count": 2, "more": 0, "items": [
        {"line": null, "name": "Ann", "phone": "1", "reason": "invalid"},
        {"line": null, "name": "Bo", "phone": "+86 138", "reason": "duplicate",
         "duplicateLine": null}]})");
    });
    page.act("btnImport");
    EXPECT_EQ(page.text("importProblems"),
              t.lang == "zh"
                  ? "⚠️ 2 个号码有问题，发送时将跳过：\nAnn：1 — "
                    "不是有效的电话号码\n"
                    "Bo：+86 138 — 与前面的号码重复"
                  : "⚠️ 2 numbers have problems and will be skipped:\nAnn: 1 — Not a "
                    "valid phone number\nBo: +86 138 — Same number as an earlier line");
  });
  EXPECT_EQ(err, "");
}

// The fake's lastRun is replaced before each step that should change the box, so the order of
// app.set and the click matters.
TEST_P(PageSafety, AnUnfinishedRunIsOfferedAtStartAndCanBeResumedOrDiscarded) {
  const Texts& t = GetParam();
  FakeApp app;
  // Set before the page exists, because the box has to appear at start without any click.
  app.set(&FakeApp::lastRun, [] {
    return json::parse(R"({"run": {"total": 10, "sent": 6, "notSent": 0, "uncertain": 1,
                                   "left": 3, "resumable": true}, "running": false})");
  });
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    page.waitFor("!document.getElementById('resumeBox').hidden");
    // The three figures cover the whole list: 6 sent + 1 uncertain + 3 left = 10.
    EXPECT_EQ(page.text("resumeText"), t.resume);
    EXPECT_EQ(page.text("btnResume"), t.resumeButton);
    EXPECT_EQ(page.text("btnDiscard"), t.discardButton);
    // Retry and export of the last run work after a restart too.
    EXPECT_TRUE(shown(page, "btnRetry"));
    // The one uncertain contact has a button of its own, apart from the ordinary retry.
    EXPECT_TRUE(shown(page, "btnRetryUncertain"));
    EXPECT_TRUE(shown(page, "btnExport"));

    app.set(&FakeApp::resumeRun, [] { return json::parse(R"({"code": "all_sent"})"); });
    // This is the state after the resumed run: the 3 that were left are now sent, 6 + 3 = 9, and
    // nothing remains to resume, so the box must go.
    app.set(&FakeApp::lastRun, [] {
      return json::parse(R"({"run": {"total": 10, "sent": 9, "notSent": 0, "uncertain": 1,
                                     "left": 0, "resumable": false}, "running": false})");
    });
    app.takeCalls();
    page.act("btnResume");
    // Resuming checks the login first, just as sending does.
    EXPECT_EQ(app.takeCalls(), (Calls{"IsLoggedIn", "ResumeRun"}));
    EXPECT_FALSE(shown(page, "resumeBox"));
    // No run events are emitted in this test, so the bar shows the bare percentage without a count
    // such as (3/3).
    EXPECT_EQ(page.text("progressBar"), "100%");

    app.set(&FakeApp::lastRun, [] {
      return json::parse(R"({"run": {"total": 10, "sent": 6, "notSent": 0, "uncertain": 1,
                                     "left": 3, "resumable": true}, "running": false})");
    });
    // Brings the box back without loading the page again, so that discarding can be tried on the
    // same page.
    page.eval("refreshLastRun();");
    page.waitFor("!document.getElementById('resumeBox').hidden");
    // With "run" null there is no last run at all. It is set before the click so that the page
    // finds nothing once the run is discarded.
    app.set(&FakeApp::lastRun, [] { return json::parse(R"({"run": null})"); });
    page.act("btnDiscard");
    // The exact list shows that discarding needs no login check, and that refreshLastRun() left no
    // entry of its own.
    EXPECT_EQ(app.takeCalls(), Calls{"DiscardRun"});
    EXPECT_FALSE(shown(page, "resumeBox"));
  });
  EXPECT_EQ(err, "");
}

// Pace and limit have accessible names in the page's language; a value the program would refuse
// is named on the page and no run starts.
TEST_P(PageSafety, PaceAndDailyLimitAreNamedCheckedAndSaved) {
  const Texts& t = GetParam();
  FakeApp app;
  // Set before the page starts, since the controls are expected to hold these values without any
  // action.
  app.set(&FakeApp::settings, [] {
    return json::parse(R"({"pace": "custom", "minSeconds": 20, "maxSeconds": 40,
                           "dailyLimit": 50, "rememberLogin": false})");
  });
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    // The settings arrive after the page has loaded. Once the select shows "custom" they have been
    // applied, and the other fields can be read.
    page.waitFor("document.getElementById('paceSelect').value === 'custom'");
    // The ids are in the order of t.names, so the two arrays compare entry by entry.
    EXPECT_EQ(page.eval("return ['paceSelect', 'paceMin', 'paceMax', 'dailyLimit'].map((id) => "
                        "document.getElementById(id).getAttribute('aria-label'));"),
              json(t.names));
    EXPECT_EQ(page.eval("return document.getElementById('paceMin').value;"), "20");
    EXPECT_EQ(page.eval("return document.getElementById('dailyLimit').value;"), "50");

    app.takeCalls();
    // Setting a value from a script fires no event, so the change event is sent by hand. The new
    // minimum of 60 is above the maximum of 40.
    page.eval("const min = document.getElementById('paceMin'); min.value = '60';"
              "min.dispatchEvent(new Event('change'));");
    page.waitFor("document.getElementById('settingsStatus').textContent !== ''");
    EXPECT_EQ(page.text("settingsStatus"), t.paceOrder);
    EXPECT_EQ(app.takeCalls(), Calls{}); // not saved

    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.csv"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(3); });
    page.act("btnImport");
    page.setMessage("hi {{name}}");
    app.takeCalls();
    // The fields still hold 60 and 40. Start must stop at that point, before even the login check,
    // so the list stays empty.
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{}); // no run

    // 30 is below the maximum of 40, so this change is valid and goes out as one save.
    page.eval("const min = document.getElementById('paceMin'); min.value = '30';"
              "min.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(app.waitCalls(1));
    // The fixture gave no hours, rest, waitAtLimit or startAt, yet the page sends a value for
    // each. The call is compared as text, so the order of the keys counts as well.
    EXPECT_EQ(app.takeCalls(),
              Calls{R"(SaveSettings({"pace":"custom","dailyLimit":50,"minSeconds":30,)"
                    R"("maxSeconds":40,"hours":{"enabled":false,"fromMinute":540,"toMinute":1260},)"
                    R"("rest":{"afterMessages":0,"minutes":10},"waitAtLimit":false,"startAt":null,)"
                    R"("rememberLogin":false}))"});
    page.waitFor("document.getElementById('settingsStatus').textContent === ''");
  });
  EXPECT_EQ(err, "");
}

// Every answer of a run is worded by the page; the English page shows no Chinese from the program.
TEST_P(PageSafety, RunAnswersAndRowsAreWordedInThePagesLanguage) {
  const Texts& t = GetParam();
  Gate sending;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Opens the gate on any way out of the lambda, so a failed ASSERT does not leave the send
    // waiting.
    auto release = sending.openOnExit();
    page.setLang(t.lang);
    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.csv"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(5); });
    page.act("btnImport");
    page.setMessage("hi {{name}}");
    // The answer carries codes and figures, not finished sentences. Here "failed" covers both
    // kinds: 1 not sent + 1 uncertain = 2 of 5, and with 3 sent the total is complete.
    app.set(&FakeApp::send, [&](const std::string&, const std::string&) {
      sending.pass();
      return json::parse(R"({"code": "some_not_sent", "total": 5, "sent": 3, "notSent": 1,
        "uncertain": 1, "failed": 2, "left": 0, "more": 0, "listed": [
        {"name": "B", "phone": "+86 2", "reason": "chat_failed",
         "detail": "context deadline exceeded", "uncertain": false},
        {"name": "C", "phone": "+86 3", "reason": "box_missing", "detail": "",
         "uncertain": true}]})");
    });
    page.click("btnSend");
    // The checks that follow need a run in progress, so they wait until the send is held at the
    // gate.
    ASSERT_TRUE(sending.waitArrived(1));
    // No login while the run types into the browser.
    EXPECT_EQ(page.eval("return document.getElementById('btnLogin').disabled;"), true);
    app.emit("run:start", {{"total", 5}, {"paceMinMs", 15000}, {"paceMaxMs", 45000}});
    app.emit("run:contact", {{"index", 1}, {"total", 5}, {"name", "A"}, {"phone", "+86 1"}});
    page.waitFor("document.getElementById('runEta').textContent !== ''");
    // Only the wording is checked here and any number of minutes is accepted.
    EXPECT_TRUE(std::regex_match(
        page.text("runEta"),
        std::regex(t.lang == "zh" ? "⏳ 预计还需约 \\d+ 分" : "⏳ About \\d+ min left")))
        << page.text("runEta");
    // Contact 3 is the only one to get a result event, so the first row on the page is the
    // uncertain one.
    app.emit("run:result", {{"index", 3},
                            {"total", 5},
                            {"name", "C"},
                            {"phone", "+86 3"},
                            {"status", "uncertain"},
                            {"reason", "box_missing"},
                            {"detail", ""}});
    app.emit("run:end", {{"total", 5},
                         {"sent", 3},
                         {"notSent", 1},
                         {"uncertain", 1},
                         {"notReached", 0},
                         {"stopped", false}});
    sending.open();
    page.waitIdle("btnSend");
    // The log is built from Send's answer and the row from the event, so both ways of wording the
    // same contact are checked.
    EXPECT_EQ(page.text("logOutput"), t.someNotSent);
    EXPECT_EQ(page.eval("return document.querySelector('#runResults .row').textContent;"),
              t.uncertainRow);
    // Once the run is over the time left disappears and the login button can be used again.
    EXPECT_EQ(page.text("runEta"), "");
    EXPECT_EQ(page.eval("return document.getElementById('btnLogin').disabled;"), false);
    EXPECT_TRUE(shown(page, "btnRetryUncertain"));

    // The uncertain ones go again only after the question.
    app.set(&FakeApp::confirm, [](const std::string&) { return false; });
    app.takeCalls();
    page.act("btnRetryUncertain");
    const auto asked = app.takeCalls();
    // The question is answered with no, so it has to be the only call: neither a login check nor a
    // run may follow. The test looks only at how its text begins.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].rfind("Confirm(⚠️", 0), 0u);

    // A daily limit, and a list emptied after import: the bar answers 100 %.
    app.set(&FakeApp::send, [](const std::string&, const std::string&) {
      // All 7 contacts are left and none was sent in this run; the 50 is the limit itself, not a
      // count from this list.
      return json::parse(R"({"code": "daily_limit", "limit": 50, "left": 7, "total": 7,
        "sent": 0, "notSent": 0, "uncertain": 0, "failed": 0, "more": 0, "listed": []})");
    });
    page.act("btnSend");
    EXPECT_EQ(page.text("logOutput"), t.dailyLimit);
    EXPECT_EQ(page.text("progressBar"), "100%");
    // Skipped for the Chinese page, where such characters are expected. The names in the fixtures
    // are Latin letters, so on the English page any Chinese would come from the wording.
    if (t.lang == "en") {
      EXPECT_FALSE(hasChinese(page.text("logOutput") + page.text("runResults")));
    }

    // A call that fails leaves the bar at 0 %, whatever the run's events said.
    app.set(&FakeApp::send, [&](const std::string&, const std::string&) -> json {
      // One of two contacts is reported as sent before the call fails, which alone would put the
      // bar at 50%. The lambda states its return type because a body that only throws would be
      // deduced as void.
      app.emit("run:start", {{"total", 2}, {"paceMinMs", 800}, {"paceMaxMs", 1999}});
      app.emit("run:result", {{"index", 1},
                              {"total", 2},
                              {"name", "A"},
                              {"phone", "+86 1"},
                              {"status", "sent"},
                              {"reason", ""},
                              {"detail", ""}});
      throw std::runtime_error("browser connection lost");
    });
    page.act("btnSend");
    EXPECT_EQ(page.text("progressBar"), "0%");
  });
  EXPECT_EQ(err, "");
}

// Ticks the box, then logs out through the button that the tick brings up, so the two halves have
// to run in this order.
TEST_P(PageSafety, TheLoginCanBeRememberedAndForgotten) {
  const Texts& t = GetParam();
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    EXPECT_EQ(page.text("rememberLoginLabel"), t.remember);
    EXPECT_EQ(page.eval("return document.getElementById('rememberLogin').checked;"), false);
    EXPECT_FALSE(shown(page, "btnForget"));
    app.takeCalls();
    page.click("rememberLogin");
    ASSERT_TRUE(app.waitCalls(1));
    // Only the changed key is saved here, unlike a change of pace, which sends the whole set.
    EXPECT_EQ(app.takeCalls(), Calls{R"(SaveSettings({"rememberLogin":true}))"});
    // The button was hidden before the click and appears with the box ticked, without loading the
    // page again.
    EXPECT_TRUE(shown(page, "btnForget"));
    EXPECT_EQ(page.text("btnForget"), t.forget);
    page.act("btnForget");
    EXPECT_EQ(app.takeCalls(), Calls{"ForgetLogin"});
    // Looks only for the success sign at the start, so one check serves both languages.
    EXPECT_EQ(page.text("loginStatus").rfind("✅", 0), 0u);
  });
  EXPECT_EQ(err, "");
}

// Runs every test of the suite once per language and puts "zh" or "en" at the end of its name,
// which shows at once which wording failed.
INSTANTIATE_TEST_SUITE_P(Languages, PageSafety, ::testing::Values(kZh, kEn),
                         [](const ::testing::TestParamInfo<Texts>& p) { return p.param.lang; });

} // namespace
} // namespace morvel::frontend::testing
