#include "app/app.h"
#include "app/internal.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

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
      {{"张三", "+86 1"}, "chat_failed", "context deadline exceeded"},
      {{"Bob", "2"}, "still_in_box", ""},
  };
  EXPECT_EQ(summarize(5, unsent), "❌ 5 个联系人中有 2 个未发送成功：\n"
                                  "张三 (+86 1): 加载聊天失败: context deadline exceeded\n"
                                  "Bob (2): 消息仍在输入框中，未能发出");
}

TEST(Summary, ALostBrowserComesFirstAndTheContactsAfterItCountAsNotSent) {
  const std::vector<Unsent> unsent = {
      {{"A", "1"}, "incomplete", ""},
      {{"B", "2"}, "browser_lost", "browser connection lost: End of file"},
      {{"C", "3"}, "browser_lost", ""},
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
  for (const auto& c : cases) {
    EXPECT_EQ(reasonText(c.code), c.text);
    EXPECT_EQ((Unsent{{}, std::string(c.code), "x"}.reason()), std::string(c.text) + ": x");
    EXPECT_EQ((Unsent{{}, std::string(c.code), ""}.reason()), c.text);
  }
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
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "app_calls";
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

} // namespace
} // namespace morvel::app
