// A titled list as the page shows it in both languages: the first row's titles, the columns the
// template may use, the preview of one contact, and a field that names no column.

#include "frontend/page_driver_testing.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;

struct Texts {
  std::string lang;
  std::string columns; // the import's line for the fixture below
  std::string tip;     // the template's second tip line
  std::string who;     // contact 2 of 3
  std::string missing; // 1 contact without a field's value
  std::string skipped; // contact 3, skipped for it
  std::string unknown; // the notice for {{订单}}
};

const Texts kZh = {
    "zh",
    "📋 第一行是列名：姓名、手机号、公司、订单号、公司\n⚠️ "
    "列名「公司」重复，这一列已忽略",
    "可用的列：{{公司}}、{{订单号}}",
    "第 2 / 3 位：<b>Bo</b>（+86 138 0000 0002）",
    "⚠️ 1 个联系人缺少模板用到的内容，将跳过",
    "缺少 {{公司}} 的内容",
    "模板中的 {{订单}} 不是表格中的列名"};
const Texts kEn = {
    "en",
    "📋 The first row names the columns: 姓名, 手机号, 公司, 订单号, 公司\n"
    "⚠️ The title “公司” is used twice; that column is ignored",
    "Columns you can use: {{公司}}, {{订单号}}",
    "2 of 3: <b>Bo</b> (+86 138 0000 0002)",
    "⚠️ 1 contacts have no value for a field the template uses; they will be skipped",
    "No value for {{公司}}",
    "{{订单}} in the template is not a column of the list"};

void PrintTo(const Texts& t, std::ostream* os) {
  *os << t.lang;
}

class PagePreview : public ::testing::TestWithParam<Texts> {};

// The answer the program gives for each contact of a three-row list, as Preview would.
Result<json> previewOf(const std::string& tmpl, int index) {
  if (tmpl.find("{{订单}}") != std::string::npos)
    return FakeApp::refuse("unknown_field", {{"field", "订单"}});
  const int i = std::clamp(index, 0, 2);
  json out = {{"code", "preview"},
              {"index", i},
              {"total", 3},
              {"missing", 1},
              {"name", std::vector<std::string>{"Ann", "<b>Bo</b>", "Cy"}[i]},
              {"phone", "+86 138 0000 000" + std::to_string(i + 1)}};
  if (i == 2)
    out.update({{"text", ""}, {"skip", "missing_field"}, {"field", "公司"}});
  else
    out["text"] = tmpl + " #" + std::to_string(i);
  return FakeApp::answer(out);
}

TEST_P(PagePreview, TitlesColumnsAndOneContactsMessage) {
  const Texts& t = GetParam();
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    page.setLang(t.lang);
    app.set(&FakeApp::preview, [](const std::string& tmpl, int i) { return previewOf(tmpl, i); });
    app.set(&FakeApp::selectCSVFile, [] { return Result<std::string>::ok("/l.xlsx"); });
    app.set(&FakeApp::loadContactsOnly, [](const std::string&) { return Result<int>::ok(3); });
    app.set(&FakeApp::importProblems, [] {
      return json::parse(R"({"count": 0, "more": 0, "items": [], "columns": {
        "titles": ["姓名", "手机号", "公司", "订单号", "公司"], "ignored": ["公司"],
        "fields": ["公司", "订单号"]}})");
    });
    page.eval("document.getElementById('previewBox').open = true;");
    page.setMessage("Hi\n{{name}} 😀");
    page.act("btnImport");
    EXPECT_EQ(page.text("importColumns"), t.columns);
    EXPECT_EQ(page.text("msgColumns"), t.tip);
    page.waitFor("document.getElementById('previewText').textContent === 'Hi\\n{{name}} 😀 #0'");
    EXPECT_TRUE(page.eval("return document.getElementById('btnPrevContact').disabled;"));

    page.click("btnNextContact");
    page.waitFor("document.getElementById('previewText').textContent.endsWith('#1')");
    EXPECT_EQ(page.text("previewWho"), t.who);
    EXPECT_EQ(page.text("previewMissing"), t.missing);
    EXPECT_EQ(page.eval("return document.querySelectorAll('#previewBox b').length;"), 0);

    // Typing asks again for the same contact.
    page.eval("const box = document.getElementById('messageInput'); box.value = 'Yo';"
              "box.dispatchEvent(new Event('input'));");
    page.waitFor("document.getElementById('previewText').textContent === 'Yo #1'");

    page.click("btnNextContact");
    page.waitFor("document.getElementById('previewText').textContent === " + jsString(t.skipped));
    EXPECT_TRUE(page.eval("return document.getElementById('btnNextContact').disabled;"));

    // The other language words the same answers.
    const Texts& other = t.lang == "zh" ? kEn : kZh;
    page.setLang(other.lang);
    EXPECT_EQ(page.text("previewText"), other.skipped);
    EXPECT_EQ(page.text("importColumns"), other.columns);
    page.setLang(t.lang);

    // A field that names no column stops Start before any question or run.
    page.setMessage("{{订单}} {{name}}");
    app.takeCalls();
    page.act("btnSend");
    EXPECT_EQ(app.takeCalls(),
              (std::vector<std::string>{"Alert(" + t.unknown + "|" + t.lang + ")"}));
  });
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Languages, PagePreview, ::testing::Values(kZh, kEn),
                         [](const ::testing::TestParamInfo<Texts>& p) { return p.param.lang; });

} // namespace
} // namespace morvel::frontend::testing
