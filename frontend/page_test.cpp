// The page's look and languages, in the real web view.

#include "frontend/page_driver_testing.h"
#include "frontend/snapshot_testing.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;

// Pairs an element id with the exact textContent expected in each language. The comparison is
// character by character, so the space that opens the English `loginStatus` counts too. An id the
// page lacks makes the json lookup in `expectLanguage` throw instead of failing one expectation.
struct Text {
  const char* id;
  const char* zh;
  const char* en;
};

// Digits are keycaps: digit, U+FE0F, U+20E3.
const std::vector<Text> kTexts = {
    {"home", "官网地址", "Official website"},
    {"title", "📤 Morvel 群发助手", "📤 Morvel Bulk Messenger"},
    {"step1", "步骤 1\uFE0F\u20E3：导入联系人", "Step 1\uFE0F\u20E3: Import Contacts"},
    {"step2", "步骤 2\uFE0F\u20E3：填写消息模板", "Step 2\uFE0F\u20E3: Write Message Template"},
    {"step3", "步骤 3\uFE0F\u20E3：扫码登录 WhatsApp", "Step 3\uFE0F\u20E3: Login to WhatsApp"},
    {"step4", "步骤 4\uFE0F\u20E3：开始发送", "Step 4\uFE0F\u20E3: Start Sending"},
    {"importInfo", "📌 CSV 格式：每行包含 姓名,手机号", "📌 CSV format: name,phone per line"},
    {"msgTip", "使用占位符 {{name}} 自动替换联系人姓名：",
     "Use {{name}} placeholder to auto-fill name:"},
    {"sendTip", "✅ 请确认已登录 WhatsApp 并关闭弹窗",
     "✅ Ensure you\u2019re logged in & closed any WhatsApp popups"},
    {"btnImport", "📁 选择联系人 CSV 文件", "📁 Select CSV File"},
    {"btnLogin", "📱 打开扫码页面", "📱 Open QR Code Login"},
    {"btnSend", "🚀 开始群发", "🚀 Start Sending"},
    {"loginStatus", "📌 登录后请关闭 WhatsApp 弹出的更新窗口",
     " 📌 Close the update window pop-up on WhatsApp after logging in"},
    {"btnStop", "⏹ 停止发送", "⏹ Stop Sending"},
    {"btnRetry", "🔁 重发未成功的联系人", "🔁 Retry Unsent Contacts"},
    {"btnExport", "💾 导出发送结果", "💾 Export Results"},
};
// These are the placeholders a rendering writes. The served markup has its own, "你好 {{name}}!"
// with a space instead of the comma, so a check against these strings also tells whether a
// rendering took place.
const char* kPlaceholderZh = "你好,{{name}}!";
const char* kPlaceholderEn = "hello,{{name}}!";

// What a rendering leaves: every text, the box's placeholder and the marked language button.
json snapshot(Page& page) {
  // Everything is collected in one evaluation, so the values belong to the same moment. The extra
  // keys are written after the loop into the same object as the ids, so an element whose id is
  // `placeholder` or `active` would have its text replaced there. `active` stays a list, which
  // lets a check notice two marked buttons or none.
  return page.eval(R"(
    const out = {};
    for (const el of document.querySelectorAll('[id]')) out[el.id] = el.textContent;
    out.placeholder = document.getElementById('messageInput').placeholder;
    out.active = [...document.querySelectorAll('.lang-toggle .active')].map((b) => b.id);
    out.htmlLang = document.documentElement.lang;
    out.docTitle = document.title;
    out.codeElements = document.querySelectorAll('#msgTip code').length;
    return out;)");
}

// Checks a snapshot against one language without touching the page, so it serves both after a
// switch and right after loading. The placeholder is left to the callers, because it depends on
// what the message box holds and not on the language alone.
void expectLanguage(const json& s, const std::string& lang) {
  for (const auto& t : kTexts)
    EXPECT_EQ(s.at(t.id), lang == "zh" ? t.zh : t.en) << t.id << " in " << lang;
  // Comparing whole arrays demands exactly one marked button: for "en" the list must be ["btnEn"],
  // and a leftover mark on the other button fails.
  EXPECT_EQ(s.at("active"), json::array({lang == "zh" ? "btnZh" : "btnEn"}));
  // The language buttons keep their own labels whichever language is shown, so these two
  // expectations do not look at `lang`.
  EXPECT_EQ(s.at("btnZh"), "中文");
  EXPECT_EQ(s.at("btnEn"), "EN");
  EXPECT_EQ(s.at("htmlLang"), lang);
  EXPECT_EQ(s.at("docTitle"), lang == "zh" ? "Morvel 群发助手" : "Morvel Bulk Messenger");
  // The served markup wraps {{name}} in a code element inside `msgTip`, while a rendering leaves
  // plain text there. A count of zero therefore shows that the tip was rendered and is not still
  // the markup's.
  EXPECT_EQ(s.at("codeElements"), 0);
}

// Both languages are chosen by a click, so the result does not depend on the locale the tests run
// under. No wait stands between a click and its snapshot: the test counts on the switch rendering
// inside the click handler.
TEST(PageView, RendersEveryTextInBothLanguagesAndSwitchesBack) {
  // Declared outside `withPage` because the bindings and the start hook refer to this object for
  // as long as the window runs. Its destructor then waits up to ten seconds for calls still
  // running on workers.
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    page.setLang("en");
    auto en = snapshot(page);
    expectLanguage(en, "en");
    EXPECT_EQ(en.at("placeholder"), kPlaceholderEn);

    page.setLang("zh");
    auto zh = snapshot(page);
    expectLanguage(zh, "zh");
    EXPECT_EQ(zh.at("placeholder"), kPlaceholderZh);
    // Untouched by any rendering.
    EXPECT_EQ(zh.at("exampleBox"), en.at("exampleBox"));
    // No run was started, so the progress bar and the log still hold their initial contents after
    // two switches.
    EXPECT_EQ(zh.at("progressBar"), "0%");
    EXPECT_EQ(zh.at("logOutput"), "");
  });
  EXPECT_EQ(err, "");
}

// A language switch replaces the placeholder only while the box is blank, and in neither case
// changes what the box contains. The first switch to Chinese, made before anything is typed, sets
// the placeholder that must then survive.
TEST(PageView, KeepsATypedTemplatesPlaceholderButRefreshesABlankOnes) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    auto placeholder = [&] {
      return page.eval("return document.getElementById('messageInput').placeholder;");
    };
    page.setLang("zh");
    // Assigning `value` from a script fires no input event, so the page has to read the box itself
    // at the time of the switch to know that it is filled.
    page.setMessage("Hi {{name}}");
    page.setLang("en");
    EXPECT_EQ(placeholder(), kPlaceholderZh);
    EXPECT_EQ(page.eval("return document.getElementById('messageInput').value;"), "Hi {{name}}");

    // Whitespace alone counts as blank, so the placeholder is refreshed again. The last
    // expectation of this test makes sure that the whitespace is not trimmed away in the box
    // itself.
    page.setMessage(" \n\t ");
    // The page is already in English here, yet the placeholder is still the Chinese one. The click
    // has to render again even though the language stays the same; skipping an unchanged language
    // would fail the next line.
    page.setLang("en");
    EXPECT_EQ(placeholder(), kPlaceholderEn);
    page.setLang("zh");
    EXPECT_EQ(placeholder(), kPlaceholderZh);
    EXPECT_EQ(page.eval("return document.getElementById('messageInput').value;"), " \n\t ");
  });
  EXPECT_EQ(err, "");
}

// Fetches the page again and parses it with DOMParser, which runs no scripts, so the texts are
// those a user sees before the first rendering. They are Chinese whatever the locale. The resource
// list, by contrast, is read from the live document.
TEST(PageView, MarkupCarriesItsOwnTextsUntilTheFirstRendering) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    // The served document as parsed, before any script touched it.
    auto raw = page.eval(R"(
      return fetch('/').then((r) => r.text()).then((html) => {
        const doc = new DOMParser().parseFromString(html, 'text/html');
        const ids = ['home', 'msgTip', 'title', 'progressBar', 'logOutput', 'step1', 'btnSend'];
        const out = {};
        for (const id of ids) out[id] = doc.getElementById(id).textContent;
        out.msgTipHtml = doc.getElementById('msgTip').innerHTML;
        out.placeholder = doc.getElementById('messageInput').getAttribute('placeholder');
        out.rows = doc.getElementById('messageInput').rows;
        out.examples = [...doc.querySelectorAll('#exampleBox p')].map((p) => p.textContent);
        out.onclicks = ['home', 'btnZh', 'btnEn', 'btnImport', 'btnLogin', 'btnSend'].map(
            (id) => doc.getElementById(id).getAttribute('onclick'));
        return out;
      });)");
    // The page asks for nothing the tree lacks: the icon is inline, the module is served.
    auto refs = page.eval(R"(
      const refs = [...document.querySelectorAll('[src], [href]')].map(
          (e) => e.getAttribute('src') || e.getAttribute('href'));
      return Promise.all(refs.map((r) => r.startsWith('data:') ? r :
          fetch(r).then((res) => r + ' ' + res.status)));)");
    // Guards the two index accesses below. A failed ASSERT leaves only the lambda, so the check of
    // `err` after `withPage` still runs. The entries come in document order, the icon before the
    // module.
    ASSERT_EQ(refs.size(), 2u) << refs;
    EXPECT_EQ(refs[0], "data:,");
    // The name carries a hash, so the test matches its shape: eight lowercase hex digits, as in
    // "/assets/index-0a1b2c3d.js 200". The whole string must match, status included, so a module
    // answered with 404 fails.
    EXPECT_TRUE(std::regex_match(refs[1].get<std::string>(),
                                 std::regex("/assets/index-[0-9a-f]{8}\\.js 200")))
        << refs;
    // The globe belongs to the markup only; a rendering leaves the text without it, as `kTexts`
    // expects. The code element in the tip and the space in the placeholder differ from the
    // rendered page in the same way.
    EXPECT_EQ(raw.at("home"), "🌐 官网地址");
    EXPECT_EQ(raw.at("msgTipHtml"), "使用占位符 <code>{{name}}</code> 自动替换联系人姓名：");
    EXPECT_EQ(raw.at("placeholder"), "你好 {{name}}!");
    EXPECT_EQ(raw.at("rows"), 10);
    EXPECT_EQ(raw.at("title"), "📤 Morvel 群发助手");
    EXPECT_EQ(raw.at("step1"), "步骤 1\uFE0F\u20E3：导入联系人");
    EXPECT_EQ(raw.at("btnSend"), "🚀 开始群发");
    EXPECT_EQ(raw.at("progressBar"), "0%");
    EXPECT_EQ(raw.at("logOutput"), "");
    EXPECT_EQ(raw.at("examples"), json::array({"zhangsan,+8613800138000", "张三,+8613900139000",
                                               "lisi,+8613700137000", "李四,+8613600136000"}));
    // Inline handlers look their functions up in the global scope, so the page's script must keep
    // these names reachable there. Renaming one means changing the markup, the script and this
    // list together.
    EXPECT_EQ(raw.at("onclicks"),
              json::array({"openWebsite()", "switchLang('zh')", "switchLang('en')", "selectCSV()",
                           "login()", "startSending()"}));
  });
  EXPECT_EQ(err, "");
}

// An element with an id is listed by it, any other by its whole class attribute, so a bare "step"
// also means that the card has no second class. Each element appears once, even when several
// selectors match it, and a container comes before its contents.
TEST(PageView, ElementsStandInDocumentOrder) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    auto order = page.eval(R"(
      return [...document.body.querySelectorAll('[id], .flex-container, .step, .progress')]
          .map((el) => el.id || el.className);)");
    // The list is flat and complete: adding, removing or moving an element with an id requires the
    // same change here. It fixes the order only, not which element contains which.
    EXPECT_EQ(order, json::array({"home",
                                  "title",
                                  "btnZh",
                                  "btnEn",
                                  "flex-container",
                                  "step",
                                  "step1",
                                  "btnImport",
                                  "regionSettings",
                                  "regionLabel",
                                  "regionSelect",
                                  "regionNone",
                                  "importInfo",
                                  "importColumns",
                                  "importProblems",
                                  "exampleBox",
                                  "step",
                                  "step2",
                                  "msgTip",
                                  "msgColumns",
                                  "messageInput",
                                  "previewBox",
                                  "previewTitle",
                                  "previewWho",
                                  "previewText",
                                  "btnPrevContact",
                                  "btnNextContact",
                                  "previewMissing",
                                  "flex-container",
                                  "step",
                                  "step3",
                                  "btnLogin",
                                  "loginStatus",
                                  "rememberLogin",
                                  "rememberLoginLabel",
                                  "btnForget",
                                  "step",
                                  "step4",
                                  "sendTip",
                                  "btnSend",
                                  "btnStop",
                                  "btnRetry",
                                  "btnExport",
                                  "btnRetryUncertain",
                                  "progress",
                                  "progressBar",
                                  "runStatus",
                                  "runEta",
                                  "runResults",
                                  "logOutput",
                                  "exportStatus",
                                  "resumeBox",
                                  "resumeText",
                                  "btnResume",
                                  "btnDiscard",
                                  "journalStatus",
                                  "sendSettings",
                                  "paceLabel",
                                  "paceSelect",
                                  "paceFast",
                                  "paceCareful",
                                  "paceCustomOption",
                                  "paceCustom",
                                  "paceMin",
                                  "paceMax",
                                  "paceHint",
                                  "dailyLimitLabel",
                                  "dailyLimit",
                                  "hoursEnabled",
                                  "hoursEnabledLabel",
                                  "hoursFields",
                                  "hoursFromLabel",
                                  "hoursFrom",
                                  "hoursToLabel",
                                  "hoursTo",
                                  "restAfterLabel",
                                  "restAfter",
                                  "restMinutesLabel",
                                  "restMinutes",
                                  "waitAtLimit",
                                  "waitAtLimitLabel",
                                  "startAtLabel",
                                  "startAt",
                                  "settingsStatus"}));
    // The inline script comes last in the body.
    EXPECT_EQ(page.eval("return document.body.lastElementChild.tagName;"), "SCRIPT");
  });
  EXPECT_EQ(err, "");
}

TEST(PageView, SavesScreenshotsInBothLanguages) {
  // The build defines this macro as the output directory. Missing parent directories are created
  // on the next line, and a directory left by an earlier run is no error.
  const std::filesystem::path dir = MORVEL_FRONTEND_ARTIFACTS;
  std::filesystem::create_directories(dir);
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // The loop variable is spelled as std::string because the list holds C strings; with `auto`,
    // joining it to "page-" below would add two pointers and not compile.
    for (const std::string lang : {"zh", "en"}) {
      page.setLang(lang);
      // Let the language buttons' colour fade finish first.
      page.waitFor("getComputedStyle(document.querySelector('.lang-toggle .active'))"
                   ".backgroundColor === 'rgb(76, 175, 80)'");
      const auto file = dir / ("page-" + lang + ".png");
      EXPECT_EQ(saveSnapshot(file.string()), "");
      // Only a rough lower bound that catches an empty or cut-off image; no pixels are compared.
      // If the file does not exist, `file_size` throws.
      EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    }
  });
  EXPECT_EQ(err, "");
}

// A locale for the environment and the language the page must open in under it.
struct StartCase {
  const char* locale;
  const char* lang;
};

// GoogleTest finds this overload through the type's namespace and uses it to describe the
// parameter; without it the struct would be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.locale;
}

class PageStartLanguage : public ::testing::TestWithParam<StartCase> {};

TEST_P(PageStartLanguage, FollowsTheUsersLocale) {
  // These variables take precedence over LANG when the message language is chosen. If one were
  // left set on the machine, it would hide the locale under test.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
    unsetenv(var);
  // Must come before the window opens, since the page's language is settled during loading. The
  // value stays set after the test, so a test that depends on the language has to choose it with
  // `setLang`.
  setenv("LANG", GetParam().locale, 1);
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    // Taken without any `setLang`, so it shows the page's own first rendering.
    auto s = snapshot(page);
    expectLanguage(s, GetParam().lang);
    EXPECT_EQ(page.eval("return lang;"), GetParam().lang);
  });
  EXPECT_EQ(err, "");
}

// Any Chinese locale gives "zh", and French, which has no texts, falls back to "en". The index
// keeps the test names distinct ("zh0", "zh1", "en2", "en3"), and the locale itself cannot serve
// as a name because of its punctuation.
INSTANTIATE_TEST_SUITE_P(
    Locales, PageStartLanguage,
    ::testing::Values(StartCase{"zh_CN.UTF-8", "zh"}, StartCase{"zh_TW.UTF-8", "zh"},
                      StartCase{"en_US.UTF-8", "en"}, StartCase{"fr_FR.UTF-8", "en"}),
    [](const auto& p) { return std::string(p.param.lang) + std::to_string(p.index); });

// Compares computed styles, so expected values are written as the web view reports them: colours
// as rgb() and lengths in pixels. A stylesheet's #4caf50, for example, reads "rgb(76, 175, 80)".
// Only the first element matching a selector is measured.
TEST(PageView, StylesFollowTheDesign) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    struct Rule {
      const char* selector;
      const char* property;
      const char* value;
    };
    const std::vector<Rule> rules = {
        {"body", "background-color", "rgb(244, 246, 248)"},
        {"body", "color", "rgb(51, 51, 51)"},
        {"body", "padding-left", "20px"},
        {"body", "max-width", "1000px"},
        {".header", "height", "50px"},
        {".header", "justify-content", "space-between"},
        {".header", "border-bottom", "1px solid rgb(238, 238, 238)"},
        {".header", "padding-left", "16px"},
        {".header", "padding-top", "0px"},
        {"#home", "background-color", "rgb(255, 255, 255)"},
        {"#home", "border-top", "1px solid rgb(76, 175, 80)"},
        {"#home", "padding", "5px 12px"},
        {"#home", "margin-top", "12px"},
        {"#title", "color", "rgb(76, 175, 80)"},
        {"#title", "font-size", "20px"},
        {"#title", "text-align", "center"},
        {"#title", "flex-grow", "1"},
        {".lang-toggle", "gap", "5px"},
        {".lang-toggle", "overflow", "hidden"},
        {".lang-toggle", "margin-left", "8px"},
        {"#btnEn", "font-size", "13px"},
        {"#btnEn", "padding", "6px 12px"},
        {"#btnEn", "margin-top", "12px"},
        {".flex-container", "flex-wrap", "wrap"},
        {".flex-container", "column-gap", "20px"},
        {".step", "min-width", "400px"},
        {".step", "border-left", "5px solid rgb(76, 175, 80)"},
        {".step", "border-top-left-radius", "8px"},
        {".step", "margin-top", "20px"},
        {".step", "box-shadow", "rgba(0, 0, 0, 0.05) 0px 1px 4px 0px"},
        {".step-number", "font-size", "18px"},
        {".step-number", "color", "rgb(47, 79, 79)"},
        {".step-number", "margin-bottom", "10px"},
        {"#messageInput", "box-sizing", "border-box"},
        {"#messageInput", "border-top", "1px solid rgb(204, 204, 204)"},
        {"#btnSend", "background-color", "rgb(76, 175, 80)"},
        {"#btnSend", "padding", "10px 20px"},
        {"#btnSend", "font-size", "15px"},
        {"#btnSend", "cursor", "pointer"},
        {"#btnSend", "transition-property", "background-color"},
        {"#btnSend", "transition-duration", "0.3s"},
        {"#btnSend", "transition-timing-function", "ease"},
        {"#logOutput", "white-space", "pre-wrap"},
        {"#logOutput", "max-height", "240px"},
        {"#logOutput", "overflow-y", "auto"},
        {"#loginStatus", "background-color", "rgb(241, 241, 241)"},
        {".progress", "height", "22px"},
        {".progress", "border-top-left-radius", "10px"},
        {".progress-bar", "transition-property", "width"},
        {".progress-bar", "transition-duration", "0.5s"},
        {".progress-bar", "line-height", "22px"},
        {"code", "background-color", "rgb(224, 224, 224)"},
        {".example-box", "border-left", "3px solid rgb(204, 204, 204)"},
        {".example-box", "padding", "10px 14px"},
    };
    for (const auto& r : rules) {
      // Rendering has removed the code element from the tip, so the "code" rule finds none and
      // measures a new one. It has to be attached to the body, because an element outside the
      // document has no computed style.
      auto value = page.eval("const el = document.querySelector(" + jsString(r.selector) +
                             ") || document.body.appendChild(document.createElement('code'));"
                             "return getComputedStyle(el).getPropertyValue(" +
                             jsString(r.property) + ");");
      EXPECT_EQ(value, r.value) << r.selector << " " << r.property;
    }
    EXPECT_EQ(page.eval("return document.querySelector('link[rel=icon]').href;"), "data:,");
  });
  EXPECT_EQ(err, "");
}

// A content width for the window and whether the two cards of a row must share a line at that
// width. The cases lie close to the limit: 960 leaves 920 px inside the body's padding, enough for
// the 910 needed, while 940 leaves 900.
struct LayoutCase {
  int width;
  bool sideBySide;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.width << " px";
}

class PageLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PageLayout, CardsSitTwoToARowOnlyWhereTheyFit) {
  FakeApp app;
  auto err = withPage(
      app,
      [](Page& page) {
        // The positions mean something only at the requested width, so the test stops here if the
        // window came out at another size.
        ASSERT_EQ(page.eval("return window.innerWidth;"), GetParam().width);
        auto rows = page.eval(R"(
          return [...document.querySelectorAll('.flex-container')].map((row) =>
              [...row.querySelectorAll('.step')].map((card) => {
                const r = card.getBoundingClientRect();
                return {top: r.top, bottom: r.bottom, left: r.left, width: r.width};
              }));)");
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& row : rows) {
          // Both cards are read by index next, so a row with another number of cards must end the
          // body first.
          ASSERT_EQ(row.size(), 2u);
          const auto &a = row[0], &b = row[1];
          if (GetParam().sideBySide) {
            EXPECT_DOUBLE_EQ(a.at("top").get<double>(), b.at("top").get<double>());
            EXPECT_NEAR(a.at("width").get<double>(), b.at("width").get<double>(), 1.0);
            // The second card starts one card width plus the 20 px gap after the first: cards 450
            // px wide would start 470 px apart. The tolerance of one pixel allows for fractional
            // widths.
            EXPECT_NEAR(b.at("left").get<double>() - a.at("left").get<double>(),
                        a.at("width").get<double>() + 20, 1.0);
          } else {
            // Wrapped cards must not overlap, but the distance between them is left open. Equal
            // left edges show that the second one starts a new line.
            EXPECT_GE(b.at("top").get<double>(), a.at("bottom").get<double>());
            EXPECT_DOUBLE_EQ(a.at("left").get<double>(), b.at("left").get<double>());
          }
        }
      },
      GetParam().width);
  EXPECT_EQ(err, "");
}

// Two cards need 2 × (400 + 2 × 20 + 5) + 20 = 910 px of row, and the body pads 20 px a side.
INSTANTIATE_TEST_SUITE_P(Widths, PageLayout,
                         ::testing::Values(LayoutCase{1024, true}, LayoutCase{960, true},
                                           LayoutCase{940, false}, LayoutCase{800, false}),
                         [](const auto& p) { return "w" + std::to_string(p.param.width); });

} // namespace
} // namespace morvel::frontend::testing
