// The App's dialogs in a real window, in the language of the page that asked.

#include "app/app.h"
#include "shell/shell_testing.h"

#include <gtest/gtest.h>

namespace morvel::app {
namespace {

using shell::testing::Driver;

// Leaves the call's promise in window.p and returns 0, so the script ends while the dialog is
// still open. The test can then work the dialog and read the answer with a second eval of
// window.p.
void start(Driver& d, const std::string& call) {
  d.eval("window.p = window.morvel.bindings.App." + call + "; return 0;");
}

// Both languages go through one App and one window, so the words have to come from each call's own
// argument and not from a language kept since startup.
TEST(AppDialogs, WordsFollowThePageLanguage) {
  struct Case {
    std::string lang, notice, confirm, proceed, cancel, open, lists;
  } cases[] = {
      {"zh", "提示", "确认操作", "继续", "取消", "选择联系人 CSV 文件",
       "联系人表格 (*.csv *.xlsx *.ods)"},
      {"en", "Notice", "Confirm", "Continue", "Cancel", "Select Contact File",
       "Contact lists (*.csv *.xlsx *.ods)"},
  };
  const std::vector<shell::EmbeddedFile> tree = {{"index.html", "<!doctype html><title>t</title>"}};
  App app(AppSettings{});
  shell::Options options;
  options.assets = tree;
  // Holds the App by reference, so the App is declared first and outlives the run.
  options.onStartup = [&app](shell::Context* ctx) { app.startup(ctx); };
  app.bind(options.bindings);
  const auto err = shell::testing::runWithApp(std::move(options), [&](Driver& d) {
    for (const auto& c : cases) {
      const std::string lang = "'" + c.lang + "'";
      start(d, "Alert('hello', " + lang + ")");
      auto info = d.waitDialog();
      EXPECT_EQ(info.title, c.notice);
      EXPECT_EQ(info.message, "hello");
      d.pressDialogKey("Return");
      // Reading the promise after the key press also shows that the call has ended before the next
      // dialog is asked for.
      EXPECT_EQ(d.eval("return window.p;"), nullptr);

      // The answer is the button's place, whatever its words.
      for (const auto& [button, want] : {std::pair{c.proceed, true}, std::pair{c.cancel, false}}) {
        start(d, "Confirm('go?', " + lang + ")");
        info = d.waitDialog();
        EXPECT_EQ(info.title, c.confirm);
        EXPECT_EQ(info.buttons, (std::vector<std::string>{c.proceed, c.cancel}));
        d.clickDialogButton(button);
        EXPECT_EQ(d.eval("return window.p;"), want) << c.lang << " " << button;
      }

      start(d, "SelectCSVFile(" + lang + ")");
      info = d.waitDialog();
      EXPECT_EQ(info.title, c.open);
      // Guards the index below; a failure leaves only the lambda, skipping the languages still to
      // come.
      ASSERT_FALSE(info.filters.empty());
      EXPECT_EQ(info.filters[0], c.lists);
      // A cancelled choice is answered with an empty path, not with a failure.
      d.cancelDialog();
      EXPECT_EQ(d.eval("return window.p;"), "");
    }
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::app
