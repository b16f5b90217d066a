#include "app/app.h"
#include "app/internal.h"
#include "app/methods.h"
#include "shell/bindings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::app {
namespace {

TEST(Template, ReplacesEveryPlaceholderLiterally) {
  struct Case {
    std::string tmpl, name, want;
  } cases[] = {
      {"你好 {{name}}!", "张三", "你好 张三!"},
      {"{{name}} and {{name}}", "A", "A and A"},
      {"{{Name}} {{ name }} {name}", "A", "{{Name}} {{ name }} {name}"},
      {"hi {{name}}.", "", "hi ."},
      {"{{name}}", "x{{name}}y", "x{{name}}y"}, // the inserted name is not searched again
      {"{{na{{name}}me}}", "Q", "{{naQme}}"},
      {"no placeholder", "A", "no placeholder"},
      {"a\\\"{{name}}\n", "O'Brien \"\\", "a\\\"O'Brien \"\\\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(applyTemplate(c.tmpl, c.name), c.want) << c.tmpl;
}

TEST(SendAddress, DropsOneLeadingPlusAndEncodesTheRest) {
  const std::string base = "https://web.example.com";
  struct Case {
    std::string phone, want;
  } cases[] = {
      {"+8613800138000", "8613800138000"},
      {"8613800138000", "8613800138000"},
      {"++86", "%2B86"},
      {"+", ""},
      {"", ""},
      {"+1 555-0100", "1%20555-0100"},
      {"(555) 0100", "%28555%29%200100"},
      {"1&text=hi#x", "1%26text%3Dhi%23x"},
      {"1?a=b%20", "1%3Fa%3Db%2520"},
      {"86 138", "86%20138"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendAddress(base, c.phone), base + "/send?phone=" + c.want) << c.phone;
}

TEST(ChatLink, MatchesTheWebClientHostFollowedBySend) {
  EXPECT_EQ(chatLinkSelector("https://web.whatsapp.com"), R"(a[href*="web.whatsapp.com/send"])");
  EXPECT_EQ(chatLinkSelector("http://127.0.0.1:8080"), R"(a[href*="127.0.0.1:8080/send"])");
}

TEST(Summary, SuccessOnlyWhenEveryContactWasSent) {
  EXPECT_EQ(summarize(0, {}), "✅ 所有消息已发送完毕");
  EXPECT_EQ(summarize(3, {}), "✅ 所有消息已发送完毕");
  const std::vector<Unsent> unsent = {
      {{"张三", "+86 1"}, {"chat_failed", "context deadline exceeded"}},
      {{"Bob", "2"}, {"still_in_box", ""}},
  };
  EXPECT_EQ(summarize(5, unsent), "❌ 5 个联系人中有 2 个未发送成功：\n"
                                  "张三 (+86 1): 加载聊天失败: context deadline exceeded\n"
                                  "Bob (2): 消息仍在输入框中，未能发出");
}

TEST(Summary, ALostBrowserComesFirstAndTheContactsAfterItCountAsNotSent) {
  const std::vector<Unsent> unsent = {
      {{"A", "1"}, {"incomplete", ""}},
      {{"B", "2"}, {"browser_lost", "browser connection lost: End of file"}},
      {{"C", "3"}, {"browser_lost", ""}},
  };
  EXPECT_EQ(summarize(4, unsent),
            "❌ 浏览器已关闭或失去连接，请重新扫码登录: browser connection lost: End of file\n"
            "❌ 4 个联系人中有 3 个未发送成功：\n"
            "A (1): 消息未能完整输入，未发送\n"
            "B (2): 浏览器已关闭或失去连接，请重新扫码登录: browser connection lost: End of file\n"
            "C (3): 浏览器已关闭或失去连接，请重新扫码登录");
}

TEST(Reasons, EveryCodeHasItsText) {
  struct Case {
    std::string_view code, text;
  } cases[] = {
      {kChatFailed, "加载聊天失败"},
      {kTypingFailed, "输入消息失败"},
      {kIncomplete, "消息未能完整输入，未发送"},
      {kStillInBox, "消息仍在输入框中，未能发出"},
      {kBoxMissing, "发送后找不到聊天输入框"},
      {kUnconfirmed, "无法确认是否发出"},
      {kBrowserLost, "浏览器已关闭或失去连接，请重新扫码登录"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reasonText(c.code), c.text);
}

TEST(Output, ControlBytesAreWrittenAsHex) {
  EXPECT_EQ(escapeControls("张三 😀 (+86)"), "张三 😀 (+86)");
  EXPECT_EQ(escapeControls("a\nb\rc\td"), "a\\x0Ab\\x0Dc\\x09d");
  EXPECT_EQ(escapeControls("\x1b]0;title\x07\x1b]52;c;eA==\x07"),
            "\\x1B]0;title\\x07\\x1B]52;c;eA==\\x07");
  EXPECT_EQ(escapeControls(std::string("\0\x1f\x7f\x20", 4)), "\\x00\\x1F\\x7F ");
}

// What the box must hold before Enter, by the typing rules.
TEST(ExpectedBox, FollowsTheLineRules) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"one line", "one line"},
      {"first\n\nlast", "first\nlast"},
      {"ends with a break\n", "ends with a break\n"},
      {"ends\n\n \n", "ends\n"},
      {"", ""},
      {"  \n \n", ""},
      {" \nb", "b"},
      {"  spaced  ", "  spaced  "},
      {"no\u00a0break", "no break"},
      // Blank to JavaScript's trim() too: no-break and ideographic spaces, BOM, line separator.
      {"a\n\u00a0\u3000\n\ufeff\u2028\u2003\nb", "a\nb"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expectedBoxText(c.message), c.want) << c.message;
  EXPECT_FALSE(isBlankLine("\u200b")); // zero-width space is no white space to trim()
  EXPECT_FALSE(isBlankLine("\xff"));
  EXPECT_FALSE(isBlankLine("\u0085")); // nor is NEL
}

class AppCalls : public ::testing::Test {
protected:
  // One folder per process: tests run side by side and each removes its own.
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("app_calls_" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

TEST_F(AppCalls, LoadContactsOnlyCountsOrPassesTheLoaderError) {
  App app;
  EXPECT_EQ(app.LoadContactsOnly(write("a.csv", "a,1\nb,2\n")).value, 2);
  auto empty = app.LoadContactsOnly(write("e.csv", ""));
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.value, 0);
  auto missing = app.LoadContactsOnly((dir / "nope.csv").string());
  EXPECT_EQ(missing.value, 0);
  EXPECT_EQ(missing.error, "open " + (dir / "nope.csv").string() + ": no such file or directory");
}

TEST_F(AppCalls, SendWithoutSessionAsksForLoginBeforeReadingTheFile) {
  App app;
  EXPECT_FALSE(app.IsLoggedIn());
  EXPECT_EQ(app.Send((dir / "does-not-exist.csv").string(), "hi"), "❌ 请先扫码登录");
}

TEST_F(AppCalls, BindsExactlyTheListedMethods) {
  App app;
  shell::Bindings bindings;
  app.bind(bindings);
  std::vector<std::string> listed;
  for (const auto& m : kBoundMethods)
    listed.emplace_back(m.name);
  EXPECT_EQ(bindings.names(), listed);
}

TEST(Reasons, EveryCodeHasItsTextAndTheDetailFollows) {
  struct Case {
    Outcome outcome;
    std::string want;
  } cases[] = {
      {{"chat_failed", "context deadline exceeded"}, "加载聊天失败: context deadline exceeded"},
      {{"typing_failed", "eval js error: x"}, "输入消息失败: eval js error: x"},
      {{"incomplete", ""}, "消息未能完整输入，未发送"},
      {{"still_in_box", ""}, "消息仍在输入框中，未能发出"},
      {{"box_missing", ""}, "发送后找不到聊天输入框"},
      {{"unconfirmed", "target closed"}, "无法确认是否发出: target closed"},
      {{"browser_lost", ""}, "浏览器已关闭或失去连接，请重新扫码登录"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reasonLine(c.outcome), c.want) << c.outcome.code;
}

TEST(ResultsFile, NamesAndTimesAreLocalWithTheirOffset) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::time_t t = 1797472109; // 2026-12-17T01:48:29Z
  EXPECT_EQ(isoLocalTime(t), "2026-12-17T09:48:29+08:00");
  EXPECT_EQ(exportFileName(t), "morvel-results-20261217-094829.csv");
  unsetenv("TZ");
  tzset();
  EXPECT_TRUE(std::regex_match(isoLocalTime(t),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

TEST_F(AppCalls, ResultsRoundTripThroughOurOwnLoader) {
  std::vector<ContactResult> rows = {
      {{"Plain", "+8613800138000"}, Status::Sent, {}, "2026-12-17T09:48:29+08:00"},
      {{"Comma, Jr", "1"}, Status::NotSent, {"chat_failed", "context deadline exceeded"}, "t"},
      {{"Say \"hi\"", "2"}, Status::NotSent, {"still_in_box", ""}, "t"},
      {{"two\nlines\nhere", "3"}, Status::NotReached, {}, ""},
      {{"<b>x</b>\u200f", "4"}, Status::NotReached, {}, ""},
  };
  const auto csv = resultsCsv(rows);
  ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBFname,phone,status,reason,time\r\n"));
  EXPECT_NE(csv.find("\"Comma, Jr\",1,not_sent,加载聊天失败: context deadline exceeded,t\r\n"),
            std::string::npos);
  EXPECT_NE(csv.find("\"Say \"\"hi\"\"\",2,not_sent,"), std::string::npos);

  const auto path = (dir / "out.csv").string();
  ASSERT_EQ(writeFileWhole(path, csv), "");
  auto loaded = loadContacts(path);
  ASSERT_FALSE(loaded.error) << *loaded.error;
  // The header is a row of its own to the loader; every contact comes back as it was.
  ASSERT_EQ(loaded.value.size(), rows.size() + 1);
  EXPECT_EQ(loaded.value[0].Name, "name");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(loaded.value[i + 1].Name, rows[i].contact.Name);
    EXPECT_EQ(loaded.value[i + 1].Phone, rows[i].contact.Phone);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AppCalls, AFailedExportLeavesNoFileAndNamesTheProblem) {
  const auto locked = dir / "locked";
  std::filesystem::create_directories(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
  const auto path = (locked / "out.csv").string();
  if (geteuid() != 0) {
    EXPECT_EQ(writeFileWhole(path, "x"), "导出失败: " + path + ": Permission denied");
  } else {
    // Root writes into read-only folders; no one writes into /proc.
    EXPECT_EQ(
        writeFileWhole("/proc/morvel-out.csv", "x").rfind("导出失败: /proc/morvel-out.csv: ", 0),
        0u);
    EXPECT_FALSE(std::filesystem::exists("/proc/morvel-out.csv"));
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST_F(AppCalls, ReplacingAFileKeepsNoTemporaryBeside) {
  const auto path = write("old.csv", "old contents");
  EXPECT_EQ(writeFileWhole(path, "new"), "");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // A folder where the target name is a folder: the rename fails and the temporary goes.
  std::filesystem::create_directories(dir / "sub" / "taken");
  std::filesystem::create_directories(dir / "sub" / "taken" / "x");
  EXPECT_NE(writeFileWhole((dir / "sub" / "taken").string(), "y"), "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
}

TEST_F(AppCalls, StopAndRetryWithoutARunDoNothing) {
  App app;
  app.StopSending();
  app.StopSending();
  EXPECT_EQ(app.RetryUnsent(), "❌ 请先扫码登录");
  EXPECT_EQ(app.exportResultsTo((dir / "x.csv").string()), "还没有可导出的发送结果");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.csv"));
}

} // namespace
} // namespace morvel::app
