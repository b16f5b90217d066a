// What the page's buttons do, against a bound App whose answers each test chooses.

#include "frontend/page_driver_testing.h"

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Holds one language's expected texts. They are compared whole and exactly, so icons, spaces and
// line breaks count. kZh and kEn fill the fields by position and all of them are strings, so a new
// or moved field must change at the same place in both tables; the compiler would accept a swapped
// pair.
struct Messages {
  std::string lang;
  std::string importHint;
  std::string loginHint;
  std::string fileChosen; // followed by the path, a line break and "..."
  // Whole sentences for the two counts the language tests import: 0, which loads but cannot be
  // sent, and 3.
  std::string imported0;
  std::string imported3;
  std::string noFile;
  std::string noContacts;
  std::string noMessage;
  std::string noPlaceholder;
  std::string noSession;
  // Ends in a line break, which is part of the log text compared during a run.
  std::string starting;
};

const Messages kZh = {"zh",
                      "📌 CSV 格式：每行包含 姓名,手机号",
                      "📌 登录后请关闭 WhatsApp 弹出的更新窗口",
                      "📦 已选择文件：",
                      "✅ 已成功导入 0 个联系人",
                      "✅ 已成功导入 3 个联系人",
                      "请先选择联系人文件",
                      "联系人列表为空",
                      "请先填写消息模板",
                      "⚠️ 模板中未包含 {{name}} 占位符，是否继续发送？",
                      "请先扫码登录 WhatsApp！",
                      "📤 正在开始发送消息...\n"};

// The space before the pin in the login hint is part of the compared text, so trimming it here
// would fail the login test.
const Messages kEn = {"en",
                      "📌 CSV format: name,phone per line",
                      " 📌 Close the update window pop-up on WhatsApp after logging in",
                      "📦 Selected file: ",
                      "✅ Imported 0 contacts successfully",
                      "✅ Imported 3 contacts successfully",
                      "Please select contact file",
                      "No contacts loaded",
                      "Please enter message",
                      "⚠️ No {{name}} placeholder. Continue?",
                      "Please login to WhatsApp first",
                      "📤 Starting to send messages...\n"};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Messages. A failing case then prints its parameter as "zh" or "en" instead of a dump of bytes.
void PrintTo(const Messages& m, std::ostream* os) {
  *os << m.lang;
}

// Reads everything in one evaluation, so the values belong to the same moment. An undefined
// filePath is turned into null because JSON drops undefined members, and at("filePath") would then
// throw instead of comparing with nullptr.
json pageState(Page& page) {
  return page.eval(R"(
    const bar = document.getElementById('progressBar');
    return {filePath: window.filePath === undefined ? null : window.filePath,
            contactsCount, log: document.getElementById('logOutput').textContent,
            barText: bar.textContent, barWidth: bar.style.width};)");
}

// Answers for the file dialog; the tests use an empty path for a cancelled one.
Result<std::string> path(const std::string& p) {
  return Result<std::string>::ok(p);
}
// A count of 0 is still a successful load; the refusal of an empty list comes later, when Send is
// pressed.
Result<int> count(int n) {
  return Result<int>::ok(n);
}

// Imports `file` with `n` contacts through the page's own button.
void importFile(FakeApp& app, Page& page, const std::string& file, int n) {
  // Both answers must be in place before the click. They capture by value because the app keeps
  // them after this helper has returned and its parameters are gone.
  app.set(&FakeApp::selectCSVFile, std::function([file] { return path(file); }));
  app.set(&FakeApp::loadContactsOnly, std::function([n](const std::string&) { return count(n); }));
  page.act("btnImport");
  // Drops the import's own calls, so the caller's next takeCalls holds just what it triggers
  // itself.
  app.takeCalls();
}

// Each TEST_P below runs once for every Messages value in the instantiation, and GetParam returns
// that value.
class PageActionsByLanguage : public ::testing::TestWithParam<Messages> {};

// Takes one page through a cancel, a failed dialog, a good import and a failed load, in that
// order. Each step relies on the state left by the one before, so steps cannot be moved on their
// own.
TEST_P(PageActionsByLanguage, ImportKeepsTheLastGoodListThroughCancelsButNotFailures) {
  const Messages& m = GetParam();
  Gate loading;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Must live until the lambda ends. A failing ASSERT_TRUE returns from the lambda early, and
    // the load answer waiting in pass() would otherwise stay held while the page is being shut
    // down.
    auto release = loading.openOnExit();
    page.setLang(m.lang);

    // Cancelled dialog, then a dialog that fails: nothing changes either way.
    for (auto answer : {path(""), Result<std::string>::fail({"dialog_failed", "dialog failed"})}) {
      app.set(&FakeApp::selectCSVFile, std::function([answer] { return answer; }));
      page.act("btnImport");
      // Comparing the whole record also shows that LoadContactsOnly was not called after either
      // answer.
      EXPECT_EQ(app.takeCalls(), Calls{"SelectCSVFile(" + m.lang + ")"});
      EXPECT_EQ(page.text("importInfo"), m.importHint);
      auto s = pageState(page);
      // Null here means that window.filePath was still undefined, as pageState maps it.
      EXPECT_EQ(s.at("filePath"), nullptr);
      EXPECT_EQ(s.at("contactsCount"), 0);
    }

    const std::string good = "/home/u/my lists/联系人.csv";
    app.set(&FakeApp::selectCSVFile, std::function([&] { return path(good); }));
    app.set(&FakeApp::loadContactsOnly, std::function([&](const std::string&) {
      loading.pass();
      return count(3);
    }));
    // A plain click, since the load answer is held at the gate and the page has to be looked at in
    // the meantime.
    page.click("btnImport");
    // Once the load call is at the gate, the dialog has answered and the load has not, so the text
    // below is the one shown between the two.
    ASSERT_TRUE(loading.waitArrived(1));
    EXPECT_EQ(page.text("importInfo"), m.fileChosen + good + "\n...");
    loading.open();
    page.waitIdle("btnImport");
    // The parentheses around the list keep the preprocessor from taking the comma inside the
    // braces as one between macro arguments.
    EXPECT_EQ(app.takeCalls(),
              (Calls{"SelectCSVFile(" + m.lang + ")", "LoadContactsOnly(" + good + ")"}));
    EXPECT_EQ(page.text("importInfo"), m.imported3);
    auto s = pageState(page);
    EXPECT_EQ(s.at("filePath"), good);
    EXPECT_EQ(s.at("contactsCount"), 3);

    // A language switch brings the hint back but keeps the import.
    page.setLang(m.lang == "zh" ? "en" : "zh");
    // Switching away and back ends in the language under test, so the texts in m still apply.
    page.setLang(m.lang);
    EXPECT_EQ(page.text("importInfo"), m.importHint);
    // Starts an empty record, so the comparison after the send does not depend on what the
    // switches may have called.
    app.takeCalls();
    page.setMessage("Hi {{name}}");
    page.act("btnSend");
    // The good path in the Send call shows that the import outlived the change of the visible
    // text. No Confirm comes first, as the message holds the exact placeholder.
    EXPECT_EQ(app.takeCalls(), (Calls{"IsLoggedIn", "Send(" + good + "|Hi {{name}})"}));

    // A failed load shows the loader's text and leaves no list: a send asks for a file, rather
    // than going to the list the page no longer shows.
    app.set(&FakeApp::selectCSVFile, std::function([] { return path("/tmp/gone.csv"); }));
    app.set(&FakeApp::loadContactsOnly, std::function([](const std::string&) {
      return Result<int>::fail({"open_failed", "open /tmp/gone.csv: no such file or directory"});
    }));
    // Unlike the failed dialog above, this failure comes after a file was chosen, and it clears
    // the path and count of the earlier good import.
    page.act("btnImport");
    EXPECT_EQ(page.text("importInfo"), "❌ open /tmp/gone.csv: no such file or directory");
    s = pageState(page);
    EXPECT_EQ(s.at("filePath"), nullptr);
    EXPECT_EQ(s.at("contactsCount"), 0);
    app.takeCalls();
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{"Alert(" + m.noFile + "|" + m.lang + ")"});
  });
  EXPECT_EQ(err, "");
}

// Walks through the checks in their order: file, contacts, message, placeholder, session. Each
// step satisfies the check that stopped the one before, and the exact call list shows that nothing
// after the stopping check was reached.
TEST_P(PageActionsByLanguage, SendChecksStopTheRunInOrder) {
  const Messages& m = GetParam();
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang(m.lang);
    // Kept for the end of the test, where the log and bar must still look as they did before the
    // first click.
    auto untouched = pageState(page);

    page.setMessage("Hi {{name}}");
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{"Alert(" + m.noFile + "|" + m.lang + ")"});

    // Zero contacts is reported as a successful import, yet the send stops. The message is still
    // "Hi {{name}}", so the empty list is the reason.
    importFile(app, page, "/data/empty.csv", 0);
    EXPECT_EQ(page.text("importInfo"), m.imported0);
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{"Alert(" + m.noContacts + "|" + m.lang + ")"});

    importFile(app, page, "/data/list.csv", 3);
    // Nothing but spaces, tabs and line breaks counts as no message.
    page.setMessage(" \n\t \n");
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{"Alert(" + m.noMessage + "|" + m.lang + ")"});

    // The placeholder must be written exactly; declining ends the action silently.
    app.set(&FakeApp::confirm, std::function([](const std::string&) { return false; }));
    // Near misses: spaces inside the braces, a capital letter, single braces. Each must raise the
    // question, and as it is declined, IsLoggedIn must not follow in the record.
    for (const char* near : {"Hi {{ name }}", "Hi {{Name}}", "Hi {name}"}) {
      page.setMessage(near);
      page.act("btnSend");
      EXPECT_EQ(app.takeCalls(), Calls{"Confirm(" + m.noPlaceholder + "|" + m.lang + ")"}) << near;
    }

    app.set(&FakeApp::confirm, std::function([](const std::string&) { return true; }));
    app.set(&FakeApp::isLoggedIn, std::function([] { return false; }));
    // The message is still the last near miss, "Hi {name}", so the question comes again. Accepted
    // this time, it leads on to the login check, which refuses.
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), (Calls{"Confirm(" + m.noPlaceholder + "|" + m.lang + ")",
                                      "IsLoggedIn", "Alert(" + m.noSession + "|" + m.lang + ")"}));

    // A failing check call ends the action like a failed check, with nothing shown.
    app.set(&FakeApp::isLoggedIn,
            std::function([]() -> bool { throw std::runtime_error("down"); }));
    // With the exact placeholder back, no Confirm is asked, which leaves the throwing IsLoggedIn
    // as the single call.
    page.setMessage("Hi {{name}}");
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(), Calls{"IsLoggedIn"});

    // Compares just the log and the bar, because the imports above were meant to change filePath
    // and contactsCount.
    auto after = pageState(page);
    for (const char* key : {"log", "barText", "barWidth"})
      EXPECT_EQ(after.at(key), untouched.at(key)) << key;
  });
  EXPECT_EQ(err, "");
}

// Sends four times on one page: a normal end, a failure reported as text, a thrown error and a
// refusal with a code. Every run starts from what the last one left, which is how the test sees
// the log and bar being reset.
TEST_P(PageActionsByLanguage, SendShowsTheRunsOutcome) {
  const Messages& m = GetParam();
  Gate running;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    auto release = running.openOnExit();
    page.setLang(m.lang);
    importFile(app, page, "/data/list.csv", 3);
    // Blank lines and spaces around the message are cut before it is sent, while the line break
    // and the two spaces before "see you" stay. The expected Send call below shows the result.
    page.setMessage("\n\n  Hi {{name}},\n  see you\n \n");
    app.set(&FakeApp::send, std::function([](const std::string&, const std::string&) {
      return std::string("✅ 所有消息已发送完毕");
    }));
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(),
              (Calls{"IsLoggedIn", "Send(/data/list.csv|Hi {{name}},\n  see you)"}));
    // The whole state is compared, so this also shows that a finished run keeps the imported path
    // and count.
    EXPECT_EQ(pageState(page), (json{{"filePath", "/data/list.csv"},
                                     {"contactsCount", 3},
                                     {"log", "✅ 所有消息已发送完毕"},
                                     {"barText", "100%"},
                                     {"barWidth", "100%"}}));

    // A second run starts again from 0 % with the start message while the back end works.
    app.set(&FakeApp::send, std::function([&](const std::string&, const std::string&) {
      running.pass();
      return std::string("❌ 未登录");
    }));
    page.click("btnSend");
    // At this point the back end holds the call. The earlier run left 100% and its summary, so 0%
    // and the start message can come only from the new run.
    ASSERT_TRUE(running.waitArrived(1));
    auto during = pageState(page);
    EXPECT_EQ(during.at("log"), m.starting);
    EXPECT_EQ(during.at("barText"), "0%");
    EXPECT_EQ(during.at("barWidth"), "0%");
    running.open();
    page.waitIdle("btnSend");
    // The back end's own failure report is still an answer: the bar goes to 100 %.
    auto after = pageState(page);
    // The text arrived as a normal return value, so the page shows it unchanged, without wording
    // of its own in front.
    EXPECT_EQ(after.at("log"), "❌ 未登录");
    EXPECT_EQ(after.at("barText"), "100%");

    // The return type is written out because a lambda that does nothing but throw would be deduced
    // as returning void, which does not fit the send member.
    app.set(&FakeApp::send,
            std::function([](const std::string&, const std::string&) -> std::string {
              throw std::runtime_error("page closed");
            }));
    page.act("btnSend");
    after = pageState(page);
    // A thrown error gets the page's own lead-in, followed by the error's text.
    EXPECT_EQ(after.at("log"), (m.lang == "zh" ? "❌ 操作失败: " : "❌ The action failed: ") +
                                   std::string("page closed"));
    // The bar stays at the 0% it was given at the start of the run, though the run before had left
    // it at 100%.
    EXPECT_EQ(after.at("barText"), "0%");
    EXPECT_EQ(after.at("barWidth"), "0%");

    // A refusal fails the call with its code and data, worded like any failure.
    app.set(&FakeApp::send, [](const std::string&, const std::string&) {
      // The code picks the sentence and the data fills it in: left = 4 gives "still has 4 contacts
      // to go". Neither the code nor the general failure lead-in appears in the log.
      return FakeApp::refuse("unfinished_run", {{"left", 4}});
    });
    page.act("btnSend");
    EXPECT_EQ(pageState(page).at("log"),
              m.lang == "zh"
                  ? "⚠️ 上次群发还有 4 "
                    "个联系人未处理，请先继续或放弃这次群发"
                  : "⚠️ The last run still has 4 contacts to go; resume or discard it "
                    "first");
  });
  EXPECT_EQ(err, "");
}

// The last argument names each case after its language, so the names end in "/zh" and "/en".
// GoogleTest needs these suffixes to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Languages, PageActionsByLanguage, ::testing::Values(kZh, kEn),
                         [](const auto& p) { return p.param.lang; });

// The program answers in codes; the page words them, with the detail after as data.
TEST(PageActions, LoginShowsTheBackEndsAnswerOrFailure) {
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Each row gives a language, the back end's answer and the full text expected for it. The
    // place of the detail depends on the code: "exit status 1" follows a colon, the profile path
    // stands inside the sentence, and login_during_run has an empty detail and shows none.
    const struct {
      std::string lang;
      Result<std::string> answer;
      std::string shown;
    } cases[] = {
        {"zh", Result<std::string>::ok("login_started"),
         "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗"},
        {"en", Result<std::string>::ok("login_started"),
         "✅ Scan the QR code to log in to WhatsApp Web, then close the update pop-up"},
        {"en", Result<std::string>::fail({"launch_failed", "exit status 1"}),
         "❌ Could not start the browser: exit status 1"},
        {"en", Result<std::string>::fail({"profile_in_use", "/home/u/.local/share/morvel/profile"}),
         "❌ The saved login (/home/u/.local/share/morvel/profile) is in use by another Morvel; "
         "quit that one first"},
        {"zh", Result<std::string>::fail({"login_during_run", ""}),
         "❌ 正在群发：请等它结束或先停止，再重新登录"},
    };
    for (const auto& c : cases) {
      page.setLang(c.lang);
      // The answer refers to this row of the table, so it has to be used within this turn; the
      // next turn, or the set after the loop, replaces it.
      app.set(&FakeApp::loginWhatsApp, std::function([&] { return c.answer; }));
      page.act("btnLogin");
      EXPECT_EQ(page.text("loginStatus"), c.shown);
    }

    // A fault of the call itself is worded too; its text follows as data.
    page.setLang("en");
    // Throwing differs from returning Result::fail: there is no code to pick a sentence by, so the
    // general failure wording is used.
    app.set(&FakeApp::loginWhatsApp, std::function([]() -> Result<std::string> {
      throw std::runtime_error("chromium failed to start");
    }));
    page.act("btnLogin");
    EXPECT_EQ(page.text("loginStatus"), "❌ The action failed: chromium failed to start");
    app.takeCalls();

    // The page is already in English. Setting the language again still puts the hint back in place
    // of the failure text.
    page.setLang("en");
    EXPECT_EQ(page.text("loginStatus"), kEn.loginHint);
  });
  EXPECT_EQ(err, "");
}

// A run holds Send and Login, and a button's own call holds it: neither's end frees the button
// while the other still holds it, whichever ends first.
TEST(PageActions, NoButtonIsEnabledWhileItsOwnCallRuns) {
  // Every held call has a gate of its own, so the two logins and the run can be let go one at a
  // time and in a chosen order.
  Gate loginBeforeRunEnds, loginDuringRun, run;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    auto release1 = loginBeforeRunEnds.openOnExit();
    auto release2 = loginDuringRun.openOnExit();
    auto release3 = run.openOnExit();
    // Reads the button's real disabled property, which is what decides whether a click gets
    // through, and not the page's own bookkeeping.
    const auto disabled = [&](const std::string& id) {
      return page.eval("return document.getElementById(" + jsString(id) + ").disabled;");
    };
    // Without a list and a message with the placeholder, Send would stop at its checks and no run
    // would start.
    importFile(app, page, "/data/list.csv", 3);
    page.setMessage("Hi {{name}}");

    // The run ends while the login's call still runs.
    app.set(&FakeApp::loginWhatsApp, std::function([&] {
      loginBeforeRunEnds.pass();
      return Result<std::string>::ok("login_started");
    }));
    page.click("btnLogin");
    ASSERT_TRUE(loginBeforeRunEnds.waitArrived(1));
    page.act("btnSend");
    // The run has ended and let go of both buttons, but the login's own call is still at its gate,
    // so Login must stay disabled while Send is usable again.
    EXPECT_EQ(disabled("btnLogin"), true);
    EXPECT_EQ(disabled("btnSend"), false);
    loginBeforeRunEnds.open();
    page.waitIdle("btnLogin");

    // The login's call ends while a run goes: Login waits for the run.
    app.set(&FakeApp::loginWhatsApp, std::function([&] {
      loginDuringRun.pass();
      return Result<std::string>::ok("login_started");
    }));
    app.set(&FakeApp::send, std::function([&](const std::string&, const std::string&) {
      run.pass();
      return nlohmann::json("");
    }));
    // Login has to be clicked first: once the run has started it holds the Login button, and the
    // click would do nothing.
    page.click("btnLogin");
    ASSERT_TRUE(loginDuringRun.waitArrived(1));
    page.click("btnSend");
    ASSERT_TRUE(run.waitArrived(1));
    loginDuringRun.open();
    // The status text shows that the login's answer has reached the page; the next wait makes sure
    // that the button's own hold is gone too. The disabled property cannot tell, since the run
    // keeps it true.
    page.waitFor("document.getElementById('loginStatus').textContent.startsWith('✅')");
    page.waitFor("!busyButtons.has('btnLogin')");
    EXPECT_EQ(disabled("btnLogin"), true);
    EXPECT_EQ(disabled("btnSend"), true);
    // With the login's call over, the run is the last hold on Login, so its end must free the
    // button.
    run.open();
    page.waitIdle("btnSend");
    EXPECT_EQ(disabled("btnLogin"), false);
  });
  EXPECT_EQ(err, "");
}

TEST(PageActions, WebsiteButtonCallsAtOnceAndIgnoresFailure) {
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    app.set(&FakeApp::openWebsite, std::function([] { throw std::runtime_error("no opener"); }));
    // Taken before the click and compared at the end, so any text, attribute or element left in
    // the body by the failed call would show.
    auto before = page.eval("return document.body.innerHTML;");
    page.click("home");
    // The click does not wait for the call and this button shows no busy state to wait on, so the
    // test waits for the recorded call instead.
    ASSERT_TRUE(app.waitCalls(1));
    auto state = page.eval(R"(
      const home = document.getElementById('home');
      return {disabled: home.disabled, spinners: document.querySelectorAll('.spinner-wrapper').length};)");
    EXPECT_EQ(state, (json{{"disabled", false}, {"spinners", 0}}));
    EXPECT_EQ(app.takeCalls(), Calls{"OpenWebsite"});
    EXPECT_EQ(page.eval("return document.body.innerHTML;"), before);
  });
  EXPECT_EQ(err, "");
}

TEST(PageActions, BusyButtonShowsTheIndicatorWhileOthersStayUsable) {
  Gate dialog;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    auto release = dialog.openOnExit();
    app.set(&FakeApp::selectCSVFile, std::function([&] {
      dialog.pass();
      return path("");
    }));
    // Fixes the scroll position before measuring; the indicator is fixed to the window, and both
    // rectangles are measured from the window's edge.
    page.eval("window.scrollTo(0, 0);");
    page.click("btnImport");
    ASSERT_TRUE(dialog.waitArrived(1));

    // Collects everything in one evaluation while the dialog is held open. Dot positions are
    // turned into centres relative to the middle of the 40 px circle: left plus half the width,
    // minus 20, and the same for top.
    auto busy = page.eval(R"(
      const button = document.getElementById('btnImport');
      const b = button.getBoundingClientRect();
      const wrappers = document.querySelectorAll('.spinner-wrapper');
      const w = wrappers[0];
      const r = w.getBoundingClientRect();
      const ws = getComputedStyle(w);
      const circle = w.querySelector('.spinner-circle');
      const cs = getComputedStyle(circle);
      const dots = [...circle.querySelectorAll('.dot')].map((d) => {
        const s = getComputedStyle(d);
        return {size: parseFloat(s.width), height: parseFloat(s.height),
                x: parseFloat(s.left) + parseFloat(s.width) / 2 - 20,
                y: parseFloat(s.top) + parseFloat(s.height) / 2 - 20,
                color: s.backgroundColor, position: s.position, radius: s.borderTopLeftRadius};
      });
      return {disabled: button.disabled, count: wrappers.length,
              lastInBody: document.body.lastElementChild === w,
              dx: r.left + r.width / 2 - (b.left + b.width / 2),
              dy: r.top + r.height / 2 - (b.top + b.height / 2),
              width: r.width, height: r.height, position: ws.position, zIndex: ws.zIndex,
              pointerEvents: ws.pointerEvents, wrapperAnimation: ws.animationName,
              circlePosition: cs.position, circleWidth: parseFloat(cs.width),
              animation: [cs.animationName, cs.animationDuration, cs.animationTimingFunction,
                          cs.animationIterationCount],
              dots};)");
    EXPECT_EQ(busy.at("disabled"), true);
    EXPECT_EQ(busy.at("count"), 1);
    EXPECT_EQ(busy.at("lastInBody"), true);
    // The indicator must be centred on the button; half a pixel is allowed for rounding in the
    // layout.
    EXPECT_NEAR(busy.at("dx").get<double>(), 0, 0.5);
    EXPECT_NEAR(busy.at("dy").get<double>(), 0, 0.5);
    EXPECT_EQ(busy.at("width"), 40);
    EXPECT_EQ(busy.at("height"), 40);
    EXPECT_EQ(busy.at("position"), "fixed");
    EXPECT_EQ(busy.at("zIndex"), "9999");
    // With pointer events off, a click on the indicator goes to whatever lies under it.
    EXPECT_EQ(busy.at("pointerEvents"), "none");
    EXPECT_EQ(busy.at("wrapperAnimation"), "none");
    EXPECT_EQ(busy.at("circlePosition"), "relative");
    EXPECT_EQ(busy.at("circleWidth"), 40);
    EXPECT_EQ(busy.at("animation"), json::array({"rotateCircle", "1s", "linear", "infinite"}));
    const auto& dots = busy.at("dots");
    ASSERT_EQ(dots.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      const auto& dot = dots[i];
      // Five dots share the circle at 72 degree steps, 12 px from its middle, each half a pixel
      // smaller than the one before: 6, 5.5, 5, 4.5 and 4. For i = 1 that gives x = 3.71, y =
      // 11.41 and size 5.5. Screen y grows downwards, so rising angles run clockwise.
      const double angle = 72.0 * i * 3.14159265358979 / 180;
      EXPECT_DOUBLE_EQ(dot.at("size").get<double>(), 6 - 0.5 * i) << i;
      EXPECT_DOUBLE_EQ(dot.at("height").get<double>(), 6 - 0.5 * i) << i;
      EXPECT_NEAR(dot.at("x").get<double>(), 12 * std::cos(angle), 0.01) << i;
      EXPECT_NEAR(dot.at("y").get<double>(), 12 * std::sin(angle), 0.01) << i;
      EXPECT_EQ(dot.at("color"), "rgb(255, 255, 255)");
      EXPECT_EQ(dot.at("position"), "absolute");
      EXPECT_EQ(dot.at("radius"), "50%");
    }

    // The busy button ignores clicks; another step button works at once.
    page.click("btnImport");
    app.set(&FakeApp::loginWhatsApp,
            std::function([] { return Result<std::string>::ok("login_started"); }));
    page.click("btnLogin");
    page.waitFor("document.getElementById('loginStatus').textContent.startsWith('✅')");
    page.waitIdle("btnLogin");
    // The login's indicator has gone with its call, and the one left belongs to the import still
    // waiting for its dialog.
    EXPECT_EQ(page.eval("return document.querySelectorAll('.spinner-wrapper').length;"), 1);
    // This test sets no language, so the one in force is read from the page to build the expected
    // call.
    const auto lang = page.eval("return lang;").get<std::string>();
    // Import was clicked twice, but SelectCSVFile appears once: the click on the busy button did
    // not reach the back end.
    EXPECT_EQ(app.takeCalls(), (Calls{"SelectCSVFile(" + lang + ")", "LoginWhatsApp"}));

    dialog.open();
    page.waitIdle("btnImport");
    EXPECT_EQ(page.eval("return document.querySelectorAll('.spinner-wrapper').length;"), 0);
  });
  EXPECT_EQ(err, "");
}

// Feeds HTML through each text the page shows from outside: the file name, a load error, a login
// detail and a run summary. Read as markup, each would create elements, and its script would set
// window.injected.
TEST(PageActions, BackEndAndFileTextsNeverBecomeMarkup) {
  Gate loading;
  FakeApp app;
  const std::string file = "/tmp/<img src=x onerror=\"window.injected=1\">.csv";
  const std::string loadError = "<img src=x onerror=\"window.injected=2\"> bad row";
  const std::string login = "<script>window.injected=3</script><b>ok</b>";
  const std::string summary = "<img src=x onerror=\"window.injected=4\">";
  auto err = withPage(app, [&](Page& page) {
    auto release = loading.openOnExit();
    // Both halves matter: no child elements means that nothing was parsed, and equal text means
    // that the angle brackets and quotes came through unchanged.
    auto noMarkup = [&](const std::string& id, const std::string& want) {
      auto r = page.eval("const el = document.getElementById(" + jsString(id) +
                         "); return {children: el.children.length, text: el.textContent};");
      EXPECT_EQ(r.at("children"), 0) << id;
      EXPECT_EQ(r.at("text"), want) << id;
    };
    page.setLang("zh");
    app.set(&FakeApp::selectCSVFile, std::function([&] { return path(file); }));
    app.set(&FakeApp::loadContactsOnly, std::function([&](const std::string&) {
      loading.pass();
      return Result<int>::fail({"bare_quote", loadError});
    }));
    page.click("btnImport");
    ASSERT_TRUE(loading.waitArrived(1));
    noMarkup("importInfo", kZh.fileChosen + file + "\n...");
    loading.open();
    page.waitIdle("btnImport");
    noMarkup("importInfo", "❌ " + loadError);

    // The failed load left no list, so a good one is needed before the send further down can get
    // past its first checks.
    app.set(&FakeApp::loadContactsOnly, std::function([](const std::string&) { return count(1); }));
    page.act("btnImport");
    app.set(&FakeApp::loginWhatsApp, std::function([&] {
      return Result<std::string>::fail({"launch_failed", login});
    }));
    page.act("btnLogin");
    noMarkup("loginStatus", "❌ 无法启动浏览器: " + login);
    app.set(&FakeApp::send,
            std::function([&](const std::string&, const std::string&) { return summary; }));
    // The shortest message that passes the placeholder check without a Confirm.
    page.setMessage("{{name}}");
    page.act("btnSend");
    noMarkup("logOutput", summary);
    EXPECT_EQ(page.eval("return window.injected === undefined;"), true);
    // Looks through the whole body, so an image created outside the three checked elements would
    // be found as well.
    EXPECT_EQ(page.eval("return document.querySelectorAll('body img').length;"), 0);
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::frontend::testing
