/*
 * Drives the shell's message, open and save dialogs in a running application and checks what each
 * one shows and what its caller gets back. In most tests a bound call starts in the page and its
 * promise is parked on `window`; the driver then acts on the dialog, and `eval` reads the promise,
 * waiting until it settles. The promise has to be parked, since it cannot settle before the dialog
 * is answered. One test calls showMessageDialog directly, from a second thread. Every test ends by
 * expecting an empty error from runWithApp.
 */
#include "shell/gtk/page_testing.h"
#include "shell/shell_testing.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

namespace morvel::shell {
namespace {

using nlohmann::json;
using testing::DialogInfo;
using testing::Driver;

// A page whose bound object reaches the dialogs the way the app does.
Options dialogOptions() {
  auto options = test::pageOptions();
  // The bindings are built before there is a context, so they share a slot that onStartup fills.
  // The slot does not own the context, and a call through it is valid only once startup has run.
  auto ctx = std::make_shared<Context*>(nullptr);
  options.onStartup = [ctx](Context* c) { *ctx = c; };
  options.bindings.bind("Alert", std::function<void(std::string)>([ctx](std::string message) {
                          showMessageDialog(*ctx, {DialogType::Info, "提示", message, {}, "", ""});
                        }));
  options.bindings.bind(
      "Confirm", std::function<bool(std::string)>([ctx](std::string message) {
        // The answer is the button's index: 继续 is 0 and gives true, 取消 is 1 and gives false.
        // Closing from the title bar must yield something other than 0 to count as a refusal.
        auto r = showMessageDialog(
            *ctx, {DialogType::Question, "确认操作", message, {"继续", "取消"}, "", ""});
        return r.value == 0;
      }));
  options.bindings.bind("Select", std::function<Result<std::string>()>([ctx] {
                          OpenDialogOptions o;
                          o.title = "选择联系人 CSV 文件";
                          o.filters = {{"CSV 文件", "*.csv"}};
                          return showOpenFileDialog(*ctx, o);
                        }));
  options.bindings.bind("Save", std::function<Result<std::string>()>([ctx] {
                          SaveDialogOptions o;
                          o.title = "导出发送结果";
                          o.defaultFilename = "morvel-results-20261217-094829.csv";
                          o.filters = {{"CSV 文件", "*.csv"}};
                          return showSaveFileDialog(*ctx, o);
                        }));
  return options;
}

// Parks the promise without returning it: a returned promise would make `eval` wait for an answer
// the test has yet to give. With name "p" and call "Save()", the page runs `window.p =
// window.morvel.bindings.App.Save()`.
void start(Driver& d, const std::string& name, const std::string& call) {
  d.eval("window." + name + " = window.morvel.bindings.App." + call + "; return 0;");
}

TEST(Dialogs, QuestionNeedsAClickAndAnswersWithTheIndex) {
  auto err = testing::runWithApp(dialogOptions(), [](Driver& d) {
    for (std::string choice : {"继续", "取消"}) {
      start(d, "p", "Confirm('Send without a name?')");
      auto info = d.waitDialog();
      EXPECT_EQ(info.kind, DialogKind::message);
      EXPECT_EQ(info.title, "确认操作");
      EXPECT_EQ(info.message, "Send without a name?");
      EXPECT_EQ(info.buttons, (std::vector<std::string>{"继续", "取消"}));
      // No default or cancel label: neither key chooses anything.
      d.pressDialogKey("Return");
      d.pressDialogKey("Escape");
      EXPECT_TRUE(d.dialogOpen());
      d.clickDialogButton(choice);
      // Returning the parked promise makes `eval` wait for it, so no polling is needed between the
      // click and the check.
      EXPECT_EQ(d.eval("return window.p;"), choice == "继续");
    }
    start(d, "p", "Confirm('x')");
    d.waitDialog();
    d.cancelDialog(); // closed from the title bar: no button chosen
    EXPECT_EQ(d.eval("return window.p;"), false);
  });
  EXPECT_EQ(err, "");
}

TEST(Dialogs, InformationHasOneButtonThatAnswersReturn) {
  auto err = testing::runWithApp(dialogOptions(), [](Driver& d) {
    start(d, "p", "Alert('')");
    auto info = d.waitDialog();
    EXPECT_EQ(info.title, "提示");
    EXPECT_EQ(info.message, "");
    // Fatal on failure, because the next line reads the first button.
    ASSERT_EQ(info.buttons.size(), 1u);
    EXPECT_TRUE(info.buttons[0] == "OK" || info.buttons[0] == "确定") << info.buttons[0];
    d.pressDialogKey("Escape");
    EXPECT_TRUE(d.dialogOpen());
    // Awaiting `p` alone would hang here, as nothing has answered the dialog. If `p` is still open
    // after 50 ms, the timer wins the race and gives 'pending'.
    EXPECT_EQ(d.eval("return Promise.race([window.p.then(() => 'settled'), "
                     "new Promise((r) => setTimeout(() => r('pending'), 50))]);"),
              "pending");
    d.pressDialogKey("Return");
    EXPECT_EQ(d.eval("return window.p;"), nullptr);
  });
  EXPECT_EQ(err, "");
}

TEST(Dialogs, DefaultAndCancelLabelsAnswerTheirKeys) {
  auto err = testing::runWithApp(test::pageOptions(), [](Driver& d) {
    // Default and cancel point at "Later" (index 2) and "No" (index 1), so neither expected answer
    // is that of the first button.
    MessageDialogOptions o{DialogType::Warning,    "Title", "Body",
                           {"Yes", "No", "Later"}, "Later", "No"};
    for (auto [key, want] : {std::pair{"Return", 2}, std::pair{"Escape", 1}}) {
      // The call blocks until the dialog is answered, so it gets its own thread while this one
      // plays the user. `answer.get()` ends that thread's work before the next round reuses the
      // window.
      auto answer =
          std::async(std::launch::async, [&] { return showMessageDialog(d.context(), o); });
      EXPECT_EQ(d.waitDialog().buttons, o.buttons);
      d.pressDialogKey(key);
      EXPECT_EQ(answer.get().value, want) << key;
    }
  });
  EXPECT_EQ(err, "");
}

TEST(Dialogs, OneAtATimeInOrder) {
  auto err = testing::runWithApp(dialogOptions(), [](Driver& d) {
    start(d, "first", "Alert('one')");
    EXPECT_EQ(d.waitDialog().message, "one");
    // Each call runs on a worker of its own: the order is the one they reach the queue in.
    start(d, "second", "Alert('two')");
    // Without this wait the third call's worker could reach the queue before the second's. The
    // open dialog is not counted: with two calls made, one is waiting.
    d.waitDialogsWaiting(1);
    start(d, "third", "Confirm('three')");
    d.waitDialogsWaiting(2);
    // The handlers are attached while all three promises are still open, so `done` records the
    // order in which they settle.
    d.eval("window.done = []; for (const n of ['first', 'second', 'third']) "
           "window[n].then(() => window.done.push(n)); return 0;");
    d.pressDialogKey("Return");
    d.waitFor("window.done.length === 1");
    EXPECT_EQ(d.waitDialog().message, "two");
    EXPECT_EQ(d.eval("return window.done;"), json({"first"}));
    d.pressDialogKey("Return");
    EXPECT_EQ(d.waitDialog().message, "three");
    d.clickDialogButton("继续");
    d.waitFor("window.done.length === 3");
    EXPECT_EQ(d.eval("return window.done;"), json({"first", "second", "third"}));
  });
  EXPECT_EQ(err, "");
}

// Gives each test a directory holding one CSV file. The path has spaces and Chinese characters, so
// a quoting or encoding mistake on the way to the page shows up as a mismatch. The process id
// keeps parallel runs of the test binary out of each other's directory.
class FileDialog : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("morvel dialogs " + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "子目录");
    file = dir / "子目录" / "联系人 list.csv";
    std::ofstream(file) << "name,phone\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir, file;
};

TEST_F(FileDialog, ChosenPathOrEmptyOnCancel) {
  auto err = testing::runWithApp(dialogOptions(), [&](Driver& d) {
    start(d, "p", "Select()");
    auto info = d.waitDialog();
    EXPECT_EQ(info.kind, DialogKind::open);
    EXPECT_EQ(info.title, "选择联系人 CSV 文件");
    d.cancelDialog();
    // Cancelling settles the promise with an empty string; a rejected one would make `eval` throw.
    EXPECT_EQ(d.eval("return window.p;"), "");

    start(d, "p", "Select()");
    d.waitDialog();
    // A question asked meanwhile waits for the open dialog.
    start(d, "q", "Confirm('after')");
    d.chooseFile(file.string());
    EXPECT_EQ(d.eval("return window.p;"), file.string());
    EXPECT_EQ(d.waitDialog().message, "after");
    d.clickDialogButton("取消");
    EXPECT_EQ(d.eval("return window.q;"), false);
  });
  EXPECT_EQ(err, "");
}

TEST_F(FileDialog, SaveGivesTheTypedPathOrEmptyOnCancel) {
  auto err = testing::runWithApp(dialogOptions(), [&](Driver& d) {
    start(d, "p", "Save()");
    auto info = d.waitDialog();
    EXPECT_EQ(info.kind, DialogKind::save);
    EXPECT_EQ(info.title, "导出发送结果");
    d.cancelDialog();
    EXPECT_EQ(d.eval("return window.p;"), "");

    start(d, "p", "Save()");
    d.waitDialog();
    // The folder exists but the file does not, so the path can only come from the name put into
    // the dialog, replacing the suggested one.
    const auto target = (dir / "结果 out.csv").string();
    d.saveAs(target);
    EXPECT_EQ(d.eval("return window.p;"), target);
    // The dialog only names the file; writing it is the caller's.
    EXPECT_FALSE(std::filesystem::exists(target));
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::shell
