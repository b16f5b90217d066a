#include "app/app.h"
#include "app/internal.h"
#include "app/session.h"
#include "browser/connection.h"
#include "testsupport/standin.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace morvel::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Chat;
using testsupport::Delivery;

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

  testsupport::StandIn standIn;
  // One folder per process: tests run side by side.
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("send_test_" + std::to_string(getpid()));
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
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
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
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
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

TEST_F(SendTest, ALostBrowserEndsTheRunWithWordsTheUserCanActOn) {
  struct Case {
    const char* name;
    std::function<void(browser::Page&)> lose;
  } cases[] = {
      {"the browser closed", [this](browser::Page&) { launched.reset(); }},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<browser::Page>(openSession());
    App app({.webClientUrl = standIn.url()});
    app.session().usePage(page);
    standIn.set("1", Chat::ViaLink);
    c.lose(*page);
    ::testing::internal::CaptureStdout();
    const auto result = app.Send(csv("A,1\nB,2\n"), "hi");
    const auto out = ::testing::internal::GetCapturedStdout();
    const std::string lost = "浏览器已关闭或失去连接，请重新扫码登录";
    EXPECT_THAT(result, StartsWith("❌ " + lost + ": ")) << c.name;
    EXPECT_THAT(result, HasSubstr("\n❌ 2 个联系人中有 2 个未发送成功：\nA (1): " + lost + ": "))
        << c.name;
    EXPECT_THAT(result, ::testing::EndsWith("\nB (2): " + lost)) << c.name;
    // The contact after the loss is not reached at all.
    EXPECT_THAT(out, StartsWith("📨 发送给 A (1)\n❌ " + lost + ": ")) << c.name;
    EXPECT_THAT(out, Not(HasSubstr("(2)"))) << c.name;
    // The refusal of a second run is released.
    EXPECT_THAT(app.Send(csv("A,1\n"), "hi"), StartsWith("❌ " + lost)) << c.name;
    launched.reset();
  }
}

// An X window that holds the keyboard focus for as long as it lives, as when the user works in
// another program during a run. Without a window manager a browser that activates its window gets
// the focus at once, so the window takes it back as a user clicking there would.
class FocusThief {
public:
  FocusThief() {
    pid_ = spawn({"xmessage", "-name", "morvel-focus-thief", "another window"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (window_.empty() && std::chrono::steady_clock::now() < deadline) {
      window_ = run("xdotool search --onlyvisible --classname morvel-focus-thief 2>/dev/null");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window_.empty() || window_.find('\n') != std::string::npos)
      throw std::runtime_error("xmessage showed no single window");
    run("xdotool windowfocus --sync " + window_);
    keeper_ =
        spawn({"sh", "-c",
               "while :; do xdotool windowfocus " + window_ + " 2>/dev/null; sleep 0.02; done"});
  }
  ~FocusThief() {
    for (pid_t pid : {keeper_, pid_}) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  bool hasFocus() const { return run("xdotool getwindowfocus") == window_; }

private:
  // A child in a process group of its own, so it ends with whatever it started.
  static pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      std::vector<char*> args;
      for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  }
  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p))
        out += buf;
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }
  pid_t pid_ = -1;
  pid_t keeper_ = -1;
  std::string window_;
};

// Every box here undoes text typed without the focus event; without the page's focus emulation no
// message of this run arrives.
TEST_F(SendTest, EveryMessageArrivesWholeOrIsReportedWhileAnotherWindowHasTheFocus) {
  auto page = std::make_shared<browser::Page>(openSession());
  FocusThief thief;
  ASSERT_TRUE(thief.hasFocus());
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
  standIn.setLinkFirst(true);
  standIn.set("2", Chat::Paragraphs);
  standIn.set("3", Chat::Draft);
  standIn.set("4", Chat::UndoesFirstEdit);
  standIn.set("5", Chat::RefusesText);
  standIn.set("6", Chat::Paragraphs); // records the characters it was given, not what it drew

  ::testing::internal::CaptureStdout();
  const auto result = app.Send(csv("Ann,1\nBo,2\nCy,3\nDi,4\nEd,5\n\"Tab\tEsc\x1b]0;x\x07\",6\n"),
                               "Hello {{name}} 😀\n\n  second line  ");
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, "❌ 6 个联系人中有 1 个未发送成功：\n"
                    "Ed (5): 消息未能完整输入，未发送");
  EXPECT_EQ(out, "📨 发送给 Ann (1)\n"
                 "📨 发送给 Bo (2)\n"
                 "📨 发送给 Cy (3)\n"
                 "📨 发送给 Di (4)\n"
                 "📨 发送给 Ed (5)\n"
                 "❌ 消息未能完整输入，未发送\n"
                 "📨 发送给 Tab\\x09Esc\\x1B]0;x\\x07 (6)\n");
  // The emoji drawn as an image reads as itself, the draft and the undone edit are gone, and the
  // name reaches the browser unchanged.
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered("1", "Hello Ann 😀\n  second line  "),
                          Delivered("2", "Hello Bo 😀\n  second line  "),
                          Delivered("3", "Hello Cy 😀\n  second line  "),
                          Delivered("4", "Hello Di 😀\n  second line  "),
                          Delivered("6", "Hello Tab\tEsc\x1b]0;x\x07 😀\n  second line  ")));
  EXPECT_TRUE(thief.hasFocus());
}

TEST_F(SendTest, APageThatNeverLoadsOrTypingThatNeverEndsCostsOnlyItsBounds) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
  standIn.setLinkFirst(true);
  standIn.set("1", Chat::NeverLoads);
  standIn.set("2", Chat::StallsTyping);

  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const auto result = app.Send(csv("A,1\nB,2\nC,3\n"), "hi {{name}}");
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, "❌ 3 个联系人中有 2 个未发送成功：\n"
                    "A (1): 加载聊天失败: context deadline exceeded\n"
                    "B (2): 输入消息失败: context deadline exceeded");
  EXPECT_THAT(standIn.deliveries(), ElementsAre(Delivered("3", "hi C")));
  // 30 s for A's load, 10.3 s for B's typing, and what the other steps take.
  EXPECT_LT(took, std::chrono::seconds(120));
}

TEST_F(SendTest, ASecondRunIsRefusedWhileOneIsGoing) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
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

// Collects the run's events as the page would receive them.
class Events {
public:
  App::EventSink sink(std::function<void(const std::string&, const nlohmann::json&)> also = {}) {
    return [this, also](const std::string& name, const nlohmann::json& data) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({{"event", name}, {"data", data}});
      }
      if (also)
        also(name, data);
    };
  }
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

private:
  std::mutex mutex_;
  std::vector<nlohmann::json> seen_;
};

nlohmann::json contactEvent(int i, int n, const std::string& name, const std::string& phone) {
  return {{"event", "run:contact"},
          {"data", {{"index", i}, {"total", n}, {"name", name}, {"phone", phone}}}};
}
nlohmann::json resultEvent(int i, int n, const std::string& name, const std::string& phone,
                           const std::string& reason = "", const std::string& detail = "") {
  return {{"event", "run:result"},
          {"data",
           {{"index", i},
            {"total", n},
            {"name", name},
            {"phone", phone},
            {"status", reason.empty() ? "sent" : "not_sent"},
            {"reason", reason},
            {"detail", detail}}}};
}
nlohmann::json endEvent(int n, int sent, int notSent, int left, bool stopped) {
  return {{"event", "run:end"},
          {"data",
           {{"total", n},
            {"sent", sent},
            {"notSent", notSent},
            {"notReached", left},
            {"stopped", stopped}}}};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SendTest, EachStepIsReportedAndRetryAndExportFollowTheLatestOutcome) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
  Events events;
  app.setEventSink(events.sink());
  standIn.set("1", Chat::ViaLink);
  standIn.set("2", Chat::IgnoresEnter);
  standIn.set("3", Chat::Never);
  standIn.set("4", Chat::ViaLink);

  ::testing::internal::CaptureStdout();
  const auto result = app.Send(csv("A,1\nB,2\n\"C, \"\"q\"\"\",3\nD,4\n"), "hi {{name}}");
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, "❌ 4 个联系人中有 2 个未发送成功：\n"
                    "B (2): 消息仍在输入框中，未能发出\n"
                    "C, \"q\" (3): 加载聊天失败: context deadline exceeded");
  EXPECT_THAT(out, HasSubstr("📨 发送给 D (4)\n"));
  EXPECT_EQ(
      events.take(),
      (std::vector<nlohmann::json>{
          contactEvent(1, 4, "A", "1"), resultEvent(1, 4, "A", "1"), contactEvent(2, 4, "B", "2"),
          resultEvent(2, 4, "B", "2", "still_in_box"), contactEvent(3, 4, "C, \"q\"", "3"),
          resultEvent(3, 4, "C, \"q\"", "3", "chat_failed", "context deadline exceeded"),
          contactEvent(4, 4, "D", "4"), resultEvent(4, 4, "D", "4"), endEvent(4, 2, 2, 0, false)}));

  // Retry sends to exactly those not sent, in file order, with the run's template.
  standIn.set("2", Chat::ViaLink);
  standIn.set("3", Chat::ViaLink);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(app.RetryUnsent(), "✅ 所有消息已发送完毕");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "📨 发送给 B (2)\n📨 发送给 C, \"q\" (3)\n");
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered("1", "hi A"), Delivered("4", "hi D"), Delivered("2", "hi B"),
                          Delivered("3", "hi C, \"q\"")));
  const auto retried = events.take();
  ASSERT_EQ(retried.size(), 5u);
  EXPECT_EQ(retried[0], contactEvent(1, 2, "B", "2"));
  EXPECT_EQ(retried[4], endEvent(2, 2, 0, 0, false));
  EXPECT_EQ(app.RetryUnsent(), "❌ 没有需要重发的联系人");

  // The export holds every contact of the list, in file order, with its latest status.
  const auto path = (dir / "results.csv").string();
  ASSERT_EQ(app.exportResultsTo(path), "");
  const auto text = readFile(path);
  const std::regex row(
      R"((.*),(sent|not_sent|not_reached),,\d{4}-\d\d-\d\dT[0-9:]{8}[+-]\d\d:\d\d\r)");
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "\xEF\xBB\xBFname,phone,status,reason,time\r");
  std::vector<std::string> heads;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    EXPECT_EQ(m[2], "sent");
    heads.push_back(m[1]);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"A,1", "B,2", "\"C, \"\"q\"\"\",3", "D,4"}));
  auto loaded = loadContacts(path);
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.value.size(), 5u);
  EXPECT_EQ(loaded.value[3].Name, "C, \"q\"");
}

TEST_F(SendTest, StopFinishesTheContactInHandAndLeavesTheRestUnreached) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  app.session().usePage(page);
  Events events;
  // Stop is pressed (twice) while the second contact is being sent.
  app.setEventSink(events.sink([&](const std::string& name, const nlohmann::json& data) {
    if (name == "run:contact" && data.at("index") == 2) {
      app.StopSending();
      app.StopSending();
    }
  }));
  for (auto phone : {"1", "2", "3", "4"})
    standIn.set(phone, Chat::ViaLink);
  const std::string message = "line one {{name}}\nline two\nline three";

  ::testing::internal::CaptureStdout();
  const auto result = app.Send(csv("A,1\nB,2\nC,3\nD,4\n"), message);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      result,
      "⏹ 已停止：4 个联系人中已发送 2 个，0 个未发送成功，2 个未处理");
  // The message in hand went whole; nothing was typed for the rest.
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered("1", "line one A\nline two\nline three"),
                          Delivered("2", "line one B\nline two\nline three")));
  EXPECT_EQ(standIn.sendTargets().size(), 4u); // two contacts, each through the link
  const auto seen = events.take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), endEvent(4, 2, 0, 2, true));

  // Retry picks up exactly the unreached, and a new run is not stopped by the old request.
  ::testing::internal::CaptureStdout();
  app.setEventSink({});
  EXPECT_EQ(app.RetryUnsent(), "✅ 所有消息已发送完毕");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(standIn.deliveries().size(), 4u);
  EXPECT_EQ(standIn.deliveries()[3].phone, "4");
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
  const auto first = app.session().page();
  app.LoginWhatsApp();
  const auto second = app.session().page();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(first->session(), second->session());

  setenv("CHROME_PATH", "/bin/false", 1);
  EXPECT_THROW(app.LoginWhatsApp(), browser::Error);
  EXPECT_EQ(app.session().page(), second);
  setenv("CHROME_PATH", "/usr/bin/chromium", 1);
}

} // namespace
} // namespace morvel::app
