// The run as the page shows it while the back end reports it.

#include "frontend/page_driver_testing.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// The expected words of one language. RunTexts is filled by position and every member is a string,
// so the order here must match kZh and kEn: a member added in the middle shifts the later texts
// without a compile error.
struct RunTexts {
  std::string lang;
  std::string sending2; // contact 2 of 3
  std::string ended;    // 1 sent, 1 not sent, 1 not reached
  std::string failedRow;
  std::string stop, retry, exportButton, exported, exportFailed;
};

const RunTexts kZh = {"zh",
                      "📨 正在发送给 B (+86 2)（第 2/3 个）",
                      "已发送 1 个，未发送 1 个，未处理 1 个",
                      "❌ B (+86 2): 加载聊天失败: context deadline exceeded",
                      "⏹ 停止发送",
                      "🔁 重发未成功的联系人",
                      "💾 导出发送结果",
                      "✅ 已导出到：/home/u/r.csv",
                      "❌ 导出失败: /ro/r.csv: Permission denied"};
// The failed row differs in more than its labels. The event's detail is "context deadline
// exceeded", which the Chinese row shows as it came and the English row replaces with a phrase of
// its own. The export error keeps its detail in both.
const RunTexts kEn = {"en",
                      "📨 Sending to B (+86 2) (2/3)",
                      "Sent 1, not sent 1, not reached 1",
                      "❌ B (+86 2): Could not load the chat: the chat did not open in time",
                      "⏹ Stop Sending",
                      "🔁 Retry Unsent Contacts",
                      "💾 Export Results",
                      "✅ Exported to: /home/u/r.csv",
                      "❌ Export failed: /ro/r.csv: Permission denied"};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RunTexts. A failing case then prints "zh" or "en" as its parameter.
void PrintTo(const RunTexts& t, std::ostream* os) {
  *os << t.lang;
}

// The payload of a "run:contact" event, and the base of result() below. The index counts from 1,
// so the last contact has i equal to n.
json contact(int i, int n, const std::string& name, const std::string& phone) {
  return {{"index", i}, {"total", n}, {"name", name}, {"phone", phone}};
}
// An empty reason means the contact was sent, any other reason gives "not_sent". For example
// "chat_failed" yields a failed row. This helper cannot produce an uncertain result.
json result(int i, int n, const std::string& name, const std::string& phone,
            const std::string& reason = "", const std::string& detail = "") {
  auto r = contact(i, n, name, phone);
  r["status"] = reason.empty() ? "sent" : "not_sent";
  r["reason"] = reason;
  r["detail"] = detail;
  return r;
}

// Reads everything in one script, so the values all belong to the same moment of the page. "stop"
// is true only while the button is both visible and enabled, whereas "retry" and "export" look at
// visibility alone. "markup" counts b elements in the rows, which must stay 0 when a name contains
// tags.
json view(Page& page) {
  return page.eval(R"(
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden && getComputedStyle($(id)).display !== 'none';
    return {bar: $('progressBar').textContent, width: $('progressBar').style.width,
            status: $('runStatus').textContent, log: $('logOutput').textContent,
            rows: [...$('runResults').querySelectorAll('.row')].map((r) => r.textContent),
            stop: shown('btnStop') && !$('btnStop').disabled, retry: shown('btnRetry'),
            export: shown('btnExport'), exportStatus: $('exportStatus').textContent,
            markup: $('runResults').querySelectorAll('b').length};)");
}

// The parameterised tests run under the name Languages/PageLiveRun, so the plain TEST of the same
// suite name below does not mix with them.
class PageLiveRun : public ::testing::TestWithParam<RunTexts> {};

// One page goes through import, send, stop, retry and export, and each step builds on the state
// the previous one left. takeCalls() empties the record, so each list of calls covers only what
// happened since the last one.
TEST_P(PageLiveRun, ShowsProgressResultsStopRetryAndExport) {
  const RunTexts& t = GetParam();
  Gate sending;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Held until the lambda ends. A failed ASSERT returns early, and the send handler must not be
    // left waiting in sending.pass() then.
    auto release = sending.openOnExit();
    page.setLang(t.lang);
    app.set(&FakeApp::selectCSVFile,
            std::function([] { return Result<std::string>::ok("/l.csv"); }));
    app.set(&FakeApp::loadContactsOnly,
            std::function([](const std::string&) { return Result<int>::ok(3); }));
    page.act("btnImport");
    page.setMessage("hi {{name}}");
    // The handler waits at the gate, which keeps the run going while the test emits events and
    // looks at the page. It answers with plain text, not with a code the page could word itself.
    app.set(&FakeApp::send, std::function([&](const std::string&, const std::string&) {
      sending.pass();
      return std::string(
          "⏹ 已停止：3 个联系人中已发送 1 个，1 个未发送成功，1 "
          "个未处理\n"
          "B (+86 2): 加载聊天失败: context deadline exceeded");
    }));
    // Drops the calls made by the import, so that waitCalls(3) further down counts from the click
    // on Send.
    app.takeCalls();
    page.click("btnSend");
    // Once the handler has reached the gate the run is surely under way, so the button states read
    // next are those of a running send.
    ASSERT_TRUE(sending.waitArrived(1));
    auto v = view(page);
    EXPECT_EQ(v.at("stop"), true);
    EXPECT_EQ(v.at("retry"), false);
    EXPECT_EQ(v.at("export"), false);
    EXPECT_EQ(page.text("btnStop"), t.stop);

    // The name carries tags and a right-to-left override character. Both must come out in the row
    // exactly as they went in.
    app.emit("run:contact", contact(1, 3, "A <b>x</b>\u202e", "1"));
    // Announcing a contact does not count it as done: contact 1 of 3 has begun, none is finished,
    // so the bar stays at 0%. Its result then moves the bar to 1/3, shown as 33%.
    page.waitFor("document.getElementById('progressBar').textContent === '0% (0/3)'");
    app.emit("run:result", result(1, 3, "A <b>x</b>\u202e", "1"));
    app.emit("run:contact", contact(2, 3, "B", "+86 2"));
    // The event for contact 2 is the last one emitted, so the page is read only after its name
    // shows up in the status.
    page.waitFor("document.getElementById('runStatus').textContent.includes('B')");
    v = view(page);
    EXPECT_EQ(v.at("bar"), "33% (1/3)");
    EXPECT_EQ(v.at("width"), "33%");
    EXPECT_EQ(v.at("status"), t.sending2);

    // Stop once, then again: one call, and the button is spent.
    page.click("btnStop");
    page.click("btnStop");
    // The three calls are the login check, the send and one stop. A second StopSending would
    // appear as an extra entry and fail the comparison.
    ASSERT_TRUE(app.waitCalls(3));
    EXPECT_EQ(app.takeCalls(), (Calls{"IsLoggedIn", "Send(/l.csv|hi {{name}})", "StopSending"}));
    EXPECT_EQ(view(page).at("stop"), false);

    // Contact 3 gets no event at all. The end event accounts for it as not reached: 1 sent + 1 not
    // sent + 1 not reached = 3.
    app.emit("run:result", result(2, 3, "B", "+86 2", "chat_failed", "context deadline exceeded"));
    app.emit("run:end",
             {{"total", 3}, {"sent", 1}, {"notSent", 1}, {"notReached", 1}, {"stopped", true}});
    // Send is still held at the gate here, so the export button has to appear because of "run:end"
    // and not because of Send's answer.
    page.waitFor("!document.getElementById('btnExport').hidden");
    sending.open();
    page.waitIdle("btnSend");
    v = view(page);
    // A failed contact counts as done too, which makes 2 of 3. The 66.7% is cut down to 66, not
    // rounded up.
    EXPECT_EQ(v.at("bar"), "66% (2/3)");
    EXPECT_EQ(v.at("status"), t.ended);
    EXPECT_EQ(v.at("rows"), json::array({"✅ A <b>x</b>\u202e (1)", t.failedRow}));
    EXPECT_EQ(v.at("markup"), 0);
    // The same Chinese text is expected on the English page, because a plain string answer is
    // shown as it came.
    EXPECT_EQ(
        v.at("log"),
        "⏹ 已停止：3 个联系人中已发送 1 个，1 个未发送成功，1 个未处理\n"
        "B (+86 2): 加载聊天失败: context deadline exceeded");
    EXPECT_EQ(v.at("stop"), false);
    EXPECT_EQ(v.at("retry"), true);
    EXPECT_EQ(v.at("export"), true);
    EXPECT_EQ(page.text("btnRetry"), t.retry);
    EXPECT_EQ(page.text("btnExport"), t.exportButton);

    // Retry: the back end reports the run of the rest; nothing left, so Retry is no longer offered.
    app.set(&FakeApp::retryUnsent, std::function([&] {
      // The retry is a run of its own: B and C are numbered 1 and 2 of 2. The events are emitted
      // inside the handler, before the call returns.
      app.emit("run:contact", contact(1, 2, "B", "+86 2"));
      app.emit("run:result", result(1, 2, "B", "+86 2"));
      app.emit("run:contact", contact(2, 2, "C", "3"));
      app.emit("run:result", result(2, 2, "C", "3"));
      app.emit("run:end",
               {{"total", 2}, {"sent", 2}, {"notSent", 0}, {"notReached", 0}, {"stopped", false}});
      return std::string("✅ 所有消息已发送完毕");
    }));
    page.act("btnRetry");
    EXPECT_EQ(app.takeCalls(), (Calls{"IsLoggedIn", "RetryUnsent"}));
    v = view(page);
    EXPECT_EQ(v.at("bar"), "100% (2/2)");
    EXPECT_EQ(v.at("width"), "100%");
    // Only the rows of the retry remain; those of the first run, A and the failed B, have to be
    // gone.
    EXPECT_EQ(v.at("rows"), json::array({"✅ B (+86 2)", "✅ C (3)"}));
    EXPECT_EQ(v.at("log"), "✅ 所有消息已发送完毕");
    EXPECT_EQ(v.at("retry"), false);
    EXPECT_EQ(v.at("export"), true);

    // Export: cancelled shows nothing, a failure shows its text, a success the path.
    page.act("btnExport");
    // No answer for exportResults has been set up to this point, so this is the fake's default.
    EXPECT_EQ(view(page).at("exportStatus"), "");
    app.set(&FakeApp::exportResults, std::function([] {
      return Result<std::string>::fail({"export_failed", "/ro/r.csv: Permission denied"});
    }));
    page.act("btnExport");
    EXPECT_EQ(view(page).at("exportStatus"), t.exportFailed);
    app.set(&FakeApp::exportResults,
            std::function([] { return Result<std::string>::ok("/home/u/r.csv"); }));
    page.act("btnExport");
    EXPECT_EQ(view(page).at("exportStatus"), t.exported);
  });
  EXPECT_EQ(err, "");
}

// What the run and the export reported is said again in the language chosen after.
TEST(PageLiveRun, ItsReportsFollowTheLanguage) {
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang("en");
    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.csv"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(2); });
    app.set(&FakeApp::exportResults, [] { return Result<std::string>::ok("/home/u/r.csv"); });
    page.act("btnImport");
    page.setMessage("hi {{name}}");
    app.set(&FakeApp::send, [&](const std::string&, const std::string&) {
      app.emit("run:end",
               {{"total", 2}, {"sent", 2}, {"notSent", 0}, {"notReached", 0}, {"stopped", false}});
      // A coded answer, unlike the plain text in the test above. The page can word it anew
      // whenever the language changes.
      return json({{"code", "all_sent"}, {"total", 2}, {"sent", 2}, {"failed", 0}});
    });
    page.act("btnSend");
    // The status line comes from the event, not from the answer act() waited for, so it needs a
    // wait of its own.
    page.waitFor("document.getElementById('runStatus').textContent !== ''");
    page.act("btnExport");
    // Returns status, log and export status as an array, in the same order as the expected values
    // en and zh below.
    const auto said = [&] {
      const auto v = view(page);
      return json{v.at("status"), v.at("log"), v.at("exportStatus")};
    };
    const json en = {"Sent 2, not sent 0, not reached 0", "✅ All messages have been sent",
                     "✅ Exported to: /home/u/r.csv"};
    const json zh = {"已发送 2 个，未发送 0 个，未处理 0 个", "✅ 所有消息已发送完毕",
                     "✅ 已导出到：/home/u/r.csv"};
    EXPECT_EQ(said(), en);
    page.setLang("zh");
    EXPECT_EQ(said(), zh);
    // Going back must give the first words again, so what was reported has to survive the switch
    // to Chinese.
    page.setLang("en");
    EXPECT_EQ(said(), en);
  });
  EXPECT_EQ(err, "");
}

// The language becomes the last part of each test's name, as in .../zh. GoogleTest requires such
// names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Languages, PageLiveRun, ::testing::Values(kZh, kEn),
                         [](const auto& p) { return p.param.lang; });

// The time left follows what the pace measures: at Careful and Custom the range is the time from
// one message to the next; at Fast each message has two pauses besides its opening and typing.
TEST(PageTimeLeft, FollowsWhatThePaceMeasures) {
  // "start" is sent as the "run:start" event and its total is reused for the contact event. In the
  // last case paceEnterToEnter is absent and two pauses are counted: 2 × 30 s + 3 s = 63 s, times
  // 200 contacts is 12,600 s, or 3 h 30 min.
  struct Case {
    json start;
    std::string eta; // before the first contact is done
  } cases[] = {
      // 100 × 30 s, where two pauses each would give 1 h 45 min.
      {{{"total", 100}, {"paceMinMs", 15000}, {"paceMaxMs", 45000}, {"paceEnterToEnter", true}},
       "⏳ About 50 min left"},
      // 100 × 15 s, not 55 min.
      {{{"total", 100}, {"paceMinMs", 10000}, {"paceMaxMs", 20000}, {"paceEnterToEnter", true}},
       "⏳ About 25 min left"},
      // An interval shorter than the run's own steps: those, 5.8 s a message.
      {{{"total", 100}, {"paceMinMs", 500}, {"paceMaxMs", 1000}, {"paceEnterToEnter", true}},
       "⏳ About 10 min left"},
      // Fast: two pauses of 1.4 s and 3 s, 5.8 s a message.
      {{{"total", 100}, {"paceMinMs", 800}, {"paceMaxMs", 1999}, {"paceEnterToEnter", false}},
       "⏳ About 10 min left"},
      {{{"total", 200}, {"paceMinMs", 15000}, {"paceMaxMs", 45000}}, "⏳ About 3 h 30 min left"},
  };
  for (const auto& c : cases) {
    // Each case gets its own gate, fake and page, so no estimate or pace carries over from the
    // case before.
    Gate sending;
    FakeApp app;
    auto err = withPage(app, [&](Page& page) {
      auto release = sending.openOnExit();
      page.setLang("en");
      // Sets the page's list directly in place of an import. The last case sends a total of 200
      // against this count of 100, and its estimate follows the event.
      page.eval("window.filePath = '/l.csv'; contactsCount = 100;");
      page.setMessage("hi {{name}}");
      app.set(&FakeApp::send, std::function([&](const std::string&, const std::string&) {
        sending.pass();
        return std::string("done");
      }));
      page.click("btnSend");
      ASSERT_TRUE(sending.waitArrived(1));
      app.emit("run:start", c.start);
      // Only the start of contact 1 is reported and no result follows, so the estimate covers the
      // full total and rests on the pace alone.
      app.emit("run:contact", contact(1, c.start.at("total").get<int>(), "A", "1"));
      page.waitFor("document.getElementById('runEta').textContent !== ''");
      EXPECT_EQ(page.text("runEta"), c.eta) << c.start.dump();
    });
    EXPECT_EQ(err, "");
  }
}

// Reports a finished run of 10,000 contacts and checks that every row is drawn while the list
// keeps its height and scrolls.
TEST(PageLiveRows, TenThousandRowsScrollInsideTheCard) {
  Gate sending;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    auto release = sending.openOnExit();
    page.eval("window.filePath = '/l.csv'; contactsCount = 10000;");
    page.setMessage("hi {{name}}");
    app.set(&FakeApp::send, std::function([&](const std::string&, const std::string&) {
      sending.pass();
      return std::string("done");
    }));
    page.click("btnSend");
    ASSERT_TRUE(sending.waitArrived(1));
    constexpr int kRows = 10000;
    for (int i = 1; i <= kRows; ++i) {
      // Two events per contact, 20,000 in all, are emitted without waiting for the page to keep
      // up.
      app.emit("run:contact", contact(i, kRows, "n" + std::to_string(i), "p"));
      app.emit("run:result", result(i, kRows, "n" + std::to_string(i), "p"));
    }
    app.emit(
        "run:end",
        {{"total", kRows}, {"sent", kRows}, {"notSent", 0}, {"notReached", 0}, {"stopped", false}});
    // The page draws a bounded number of rows a frame; a busy machine gives it few frames.
    page.waitFor("document.querySelectorAll('#runResults .row').length === 10000",
                 std::chrono::seconds(120));
    // Send is released only after all rows are there, so they have to be drawn while the call is
    // still pending.
    sending.open();
    page.waitIdle("btnSend");
    auto box = page.eval(R"(
      const list = document.getElementById('runResults');
      return {height: list.clientHeight, scrolls: list.scrollHeight > list.clientHeight,
              last: list.lastElementChild.lastElementChild.textContent,
              bar: document.getElementById('progressBar').textContent};)");
    // clientHeight is the visible part of the list and scrollHeight its whole content, so the rows
    // overflow inside the list instead of stretching it.
    EXPECT_LE(box.at("height").get<int>(), 240);
    EXPECT_EQ(box.at("scrolls"), true);
    // The rows sit one level below the list's own children, hence the two steps in the script. The
    // last one being n10000 shows that the order held.
    EXPECT_EQ(box.at("last"), "✅ n10000 (p)");
    EXPECT_EQ(box.at("bar"), "100% (10000/10000)");
  });
  EXPECT_EQ(err, "");
}

TEST(PageLiveRows, AHundredThousandLineSummaryScrollsInsideItsBox) {
  std::string summary;
  for (int i = 1; i <= 100000; ++i)
    summary += "line " + std::to_string(i) + "\n";
  summary += "end";
  FakeApp app;
  // The handler refers to the summary without copying it, so the string must outlive the page; it
  // is declared before the fake for that.
  app.send = [&](const std::string&, const std::string&) { return FakeApp::answer(summary); };
  auto err = withPage(app, [&](Page& page) {
    page.eval("window.filePath = '/l.csv'; contactsCount = 1;");
    page.setMessage("hi {{name}}");
    page.act("btnSend");
    // The browser limits scrollTop to what can be scrolled. Setting it to the full height
    // therefore leaves 0 if the box does not overflow, and a value above 0 proves that it does.
    auto box = page.eval(R"(
      const log = document.getElementById('logOutput');
      log.scrollTop = log.scrollHeight;
      const style = getComputedStyle(log);
      return {height: log.getBoundingClientRect().height,
              padding: parseFloat(style.paddingTop) + parseFloat(style.paddingBottom),
              scrolled: log.scrollTop > 0, page: document.scrollingElement.scrollHeight,
              window: window.innerHeight, end: log.textContent.endsWith('line 100000\nend')};)");
    // getBoundingClientRect() includes the padding, so the padding is added to the 240 pixels
    // allowed for the content.
    EXPECT_LE(box.at("height").get<double>(), 240 + box.at("padding").get<double>());
    EXPECT_EQ(box.at("scrolled"), true);
    EXPECT_EQ(box.at("end"), true);
    // The cards and a bounded log fit in well under two windows.
    EXPECT_LT(box.at("page").get<double>(), 2 * box.at("window").get<double>());
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::frontend::testing
