#include "app/app.h"
#include "app/internal.h"
#include "app/standin.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace morvel::app {
namespace {

using test::Chat;
using test::Delivery;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

MATCHER_P2(Delivered, phone, text, "") {
  return arg.phone == phone && arg.text == text;
}

class SendTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("CHROME_PATH", "/usr/bin/chromium", 0);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string csv(const std::string& text) {
    auto p = dir / ("list" + std::to_string(++files) + ".csv");
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // A tab on the stand-in's login page, as a login leaves it.
  browser::Page openSession() {
    launched = browser::launchBrowser({.headless = false});
    return browser::openPage(launched, standIn.url());
  }

  test::StandIn standIn;
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "send_test";
  int files = 0;
  std::shared_ptr<browser::Browser> launched;
};

TEST_F(SendTest, EveryContactGetsItsOwnMessageThroughTheLoginSession) {
  App app({.webClientUrl = standIn.url()});
  for (auto phone : {"8613800138000", "+1 555-0100", "+86", "44"})
    standIn.set(phone, Chat::ViaLink);
  ASSERT_EQ(app.LoginWhatsApp(), "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗");
  ASSERT_TRUE(app.IsLoggedIn());

  const auto path = csv("张三,+8613800138000\r\n"
                        "\"O'Brien \"\"Q\"\" \\, Jr\",+1 555-0100\r\n"
                        "😀 Ann,++86\r\n"
                        "Bob,44\r\n");
  ::testing::internal::CaptureStdout();
  const auto result = app.Send(path, "你好 {{name}}!\n\n  second line 😀  ");
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, "✅ 所有消息已发送完毕");
  EXPECT_EQ(out, "📨 发送给 张三 (+8613800138000)\n"
                 "📨 发送给 O'Brien \"Q\" \\, Jr (+1 555-0100)\n"
                 "📨 发送给 😀 Ann (++86)\n"
                 "📨 发送给 Bob (44)\n");
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered("8613800138000", "你好 张三!\n  second line 😀  "),
                          Delivered("1 555-0100", "你好 O'Brien \"Q\" \\, Jr!\n  second line 😀  "),
                          Delivered("+86", "你好 😀 Ann!\n  second line 😀  "),
                          Delivered("44", "你好 Bob!\n  second line 😀  ")));
  // The number reaches the address encoded, so its characters cannot add query parameters.
  const auto targets = standIn.sendTargets();
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/send?phone=8613800138000");
  EXPECT_THAT(targets, ::testing::Contains("/send?phone=1%20555-0100"));
  EXPECT_THAT(targets, ::testing::Contains("/send?phone=%2B86"));
}

TEST_F(SendTest, TypingFollowsTheLineRules) {
  auto page = openSession();
  standIn.set("1", Chat::IgnoresEnter);
  page.navigate(standIn.url() + "/send?phone=1");
  page.waitLoad();
  const auto box = [&] {
    return page.evaluateScript("function () { return boxText(); }", nullptr);
  };
  const auto clear = [&] {
    page.evaluateScript("function () { document.getElementById('box').innerHTML = ''; }", nullptr);
  };
  struct Case {
    std::string message, want;
  } cases[] = {
      {"one line", "one line"},
      {"first\n\nlast", "first\nlast"},
      {"ends with a break\n", "ends with a break\n"},
      {"", ""},
      {"  \n \n", ""},
      {"  spaced  ", "  spaced  "},
      {"引号 \"q\" 'a' \\ 😀", "引号 \"q\" 'a' \\ 😀"},
  };
  for (const auto& c : cases) {
    clear();
    EXPECT_EQ(inputText(page, c.message), "") << c.message;
    EXPECT_EQ(box(), c.want) << c.message;
  }

  // Text already in the box stays; the message goes in at the caret.
  clear();
  EXPECT_EQ(inputText(page, "kept"), "");
  EXPECT_EQ(inputText(page, " added"), "");
  EXPECT_EQ(box(), "kept added");

  page.navigate(standIn.url() + "/");
  page.waitLoad();
  const auto err = inputText(page, "hello");
  EXPECT_THAT(err, StartsWith("eval js error: "));
  EXPECT_THAT(err, HasSubstr("未打开聊天窗口"));
}

TEST_F(SendTest, ChatsThatFailAreReportedAndTheRunGoesOn) {
  auto page = std::make_shared<browser::Page>(openSession());
  setSessionPage(page);
  App app({.webClientUrl = standIn.url()});
  standIn.set("1", Chat::Never);
  standIn.set("2", Chat::IgnoresEnter);
  standIn.set("3", Chat::Opens); // no link: the link step waits out its limit, then the chat

  ::testing::internal::CaptureStdout();
  const auto result = app.Send(csv("A,1\nB,2\nC,3\n"), "hi {{name}}");
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, "❌ 3 个联系人中有 2 个未发送成功：\n"
                    "A (1): 加载聊天失败: context deadline exceeded\n"
                    "B (2): 消息仍在输入框中，未能发出");
  EXPECT_EQ(out, "📨 发送给 A (1)\n"
                 "❌ 加载聊天失败: context deadline exceeded\n"
                 "📨 发送给 B (2)\n"
                 "❌ 消息仍在输入框中，未能发出\n"
                 "📨 发送给 C (3)\n");
  EXPECT_THAT(standIn.deliveries(), ElementsAre(Delivered("3", "hi C")));
}

TEST_F(SendTest, ListProblemsComeBeforeAnyBrowserWork) {
  auto page = std::make_shared<browser::Page>(openSession());
  setSessionPage(page);
  App app({.webClientUrl = standIn.url()});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(app.Send(csv(""), "hi"), "✅ 所有消息已发送完毕");
  const auto missing = (dir / "gone.csv").string();
  EXPECT_EQ(app.Send(missing, "hi"),
            "❌ 加载联系人失败: open " + missing + ": no such file or directory");
  EXPECT_EQ(app.Send(csv("a,1\nb,2,3\n"), "hi"),
            "❌ 加载联系人失败: record on line 2: wrong number of fields");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(standIn.sendTargets().empty());
}

TEST_F(SendTest, AClosedBrowserEndsTheRunWithTheDriversText) {
  auto page = std::make_shared<browser::Page>(openSession());
  setSessionPage(page);
  App app({.webClientUrl = standIn.url()});
  standIn.set("1", Chat::ViaLink);
  launched.reset();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(app.Send(csv("A,1\nB,2\n"), "hi"), browser::Error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "📨 发送给 A (1)\n");
  // The refusal of a second run is released by the failure.
  EXPECT_THROW(app.Send(csv("A,1\n"), "hi"), browser::Error);
}

TEST_F(SendTest, ASecondRunIsRefusedWhileOneIsGoing) {
  auto page = std::make_shared<browser::Page>(openSession());
  setSessionPage(page);
  App app({.webClientUrl = standIn.url()});
  standIn.set("1", Chat::Never);
  const auto path = csv("A,1\n");
  auto first = std::async(std::launch::async, [&] { return app.Send(path, "hi"); });
  // Wait until the first run has reached the stand-in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (standIn.sendTargets().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(app.Send(path, "hi"), "❌ 已有一次群发正在进行，请等待它结束后再开始");
  EXPECT_TRUE(app.IsLoggedIn());
  EXPECT_THAT(first.get(), StartsWith("❌ 1 个联系人中有 1 个未发送成功"));
  EXPECT_EQ(standIn.sendTargets().size(), 1u);
}

TEST_F(SendTest, LoginsReplaceTheSessionAndAFailedOneKeepsIt) {
  App app({.webClientUrl = standIn.url()});
  EXPECT_FALSE(app.IsLoggedIn());

  {
    setenv("CHROME_PATH", "/bin/false", 1);
    EXPECT_THROW(app.LoginWhatsApp(), browser::Error);
    EXPECT_FALSE(app.IsLoggedIn());
    setenv("CHROME_PATH", "/usr/bin/chromium", 1);
  }

  app.LoginWhatsApp();
  const auto first = sessionPage();
  app.LoginWhatsApp();
  const auto second = sessionPage();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(first->session(), second->session());

  setenv("CHROME_PATH", "/bin/false", 1);
  EXPECT_THROW(app.LoginWhatsApp(), browser::Error);
  EXPECT_EQ(sessionPage(), second);
  setenv("CHROME_PATH", "/usr/bin/chromium", 1);
}

} // namespace
} // namespace morvel::app
