#include "app/app.h"
#include "app/app_testing.h"
#include "app/internal.h"
#include "app/session.h"
#include "browser/connection.h"
#include "core/file_size_limit_testing.h"
#include "testsupport/standin.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvel::app {
namespace {

using namespace testing;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Chat;
using testsupport::Delivery;

MATCHER_P2(Delivered, phone, text, "") {
  return arg.phone == phone && arg.text == text;
}

// Valid mobile numbers, as the chat address carries them and as a file writes them.
std::string N(int k) {
  return "86138000000" + std::string(k < 10 ? "0" : "") + std::to_string(k);
}
std::string P(int k) {
  return "+" + N(k);
}
std::string code(const nlohmann::json& answer) {
  return answer.is_string() ? answer.get<std::string>() : answer.value("code", "");
}

// Collects the run's events as the page would receive them.
class Events {
public:
  EventSink sink(std::function<void(const std::string&, const nlohmann::json&)> also = {}) {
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
  for (auto phone : {"8613800138000", "16502530000", "8613900139000", "447700900123"})
    standIn.set(phone, Chat::ViaLink);
  ASSERT_EQ(app.LoginWhatsApp().value, "login_started");
  ASSERT_TRUE(app.IsLoggedIn());

  // Numbers as spreadsheets write them reach the chat address as E.164 digits.
  const auto path = csv("张三,+8613800138000\r\n"
                        "\"O'Brien \"\"Q\"\" \\, Jr\",+1 (650) 253-0000\r\n"
                        "😀 Ann,0086 139 0013 9000\r\n"
                        "Bob,447700900123\r\n");
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(path, "你好 {{name}}!\n\n  second line 😀  "));
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code(result), "all_sent");
  EXPECT_EQ(out, "📨 发送给 张三 (+8613800138000)\n"
                 "📨 发送给 O'Brien \"Q\" \\, Jr (+1 (650) 253-0000)\n"
                 "📨 发送给 😀 Ann (0086 139 0013 9000)\n"
                 "📨 发送给 Bob (447700900123)\n");
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered("8613800138000", "你好 张三!\n  second line 😀  "),
                          Delivered("16502530000", "你好 O'Brien \"Q\" \\, Jr!\n  second line 😀  "),
                          Delivered("8613900139000", "你好 😀 Ann!\n  second line 😀  "),
                          Delivered("447700900123", "你好 Bob!\n  second line 😀  ")));
  const auto targets = standIn.sendTargets();
  ASSERT_GE(targets.size(), 4u);
  EXPECT_EQ(targets[0], "/send?phone=8613800138000");
  EXPECT_THAT(targets, ::testing::Contains("/send?phone=16502530000"));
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

// Each contact as long as its own steps take: a chat that is there is used at once, a link that
// comes first is clicked, and a chat that never opens costs one query limit (10 s), not two.
TEST_F(SendTest, ChatsThatFailAreReportedAndTheRunGoesOn) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  // When each contact started and ended, from the run's own events.
  std::mutex mutex;
  std::map<int, std::chrono::steady_clock::time_point> started, ended;
  Events events;
  setEventSink(app, events.sink([&](const std::string& name, const nlohmann::json& data) {
    std::lock_guard lock(mutex);
    if (name == "run:contact")
      started[data["index"].get<int>()] = std::chrono::steady_clock::now();
    if (name == "run:result")
      ended[data["index"].get<int>()] = std::chrono::steady_clock::now();
  }));
  standIn.set(N(1), Chat::Never);
  standIn.set(N(2), Chat::IgnoresEnter);
  standIn.set(N(3), Chat::Opens);   // the chat right after the load
  standIn.set(N(4), Chat::ViaLink); // the link page first

  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(
      csv("A," + P(1) + "\nB," + P(2) + "\nC," + P(3) + "\nD," + P(4) + "\n"), "hi {{name}}"));
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code(result), "some_not_sent");
  EXPECT_EQ(result["failed"], 2);
  EXPECT_EQ(result["listed"], nlohmann::json::parse(R"([
    {"name": "A", "phone": "+8613800000001", "reason": "chat_failed",
     "detail": "context deadline exceeded", "uncertain": false},
    {"name": "B", "phone": "+8613800000002", "reason": "still_in_box", "detail": "",
     "uncertain": true}])"));
  EXPECT_EQ(out, "📨 发送给 A (+8613800000001)\n"
                 "❌ 加载聊天失败: context deadline exceeded\n"
                 "📨 发送给 B (+8613800000002)\n"
                 "❌ 消息仍在输入框中，未能发出\n"
                 "📨 发送给 C (+8613800000003)\n"
                 "📨 发送给 D (+8613800000004)\n");
  EXPECT_THAT(standIn.deliveries(), ElementsAre(Delivered(N(3), "hi C"), Delivered(N(4), "hi D")));
  EXPECT_THAT(standIn.sendTargets(),
              ElementsAre("/send?phone=" + N(1), "/send?phone=" + N(2), "/send?phone=" + N(3),
                          "/send?phone=" + N(4), "/send?phone=" + N(4) + "&open=1"));

  const auto took = [&](int index) {
    std::lock_guard lock(mutex);
    return ended.at(index) - started.at(index);
  };
  using std::chrono::seconds;
  // The chat that never opens: its one query limit, and not a second one.
  EXPECT_GE(took(1), seconds(10));
  EXPECT_LT(took(1), seconds(15));
  // The others: two pauses of at most 2 s and their own steps, never a limit waited out.
  for (int index : {2, 3, 4})
    EXPECT_LT(took(index), seconds(8)) << "contact " << index;
}

// Nothing that cannot be sent costs the run a wait: bad numbers, the same message to the same
// number again, an empty message. Each is reported at once and never opened.
TEST_F(SendTest, ContactsThatCannotBeSentAreSkippedWithoutOpeningAChat) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  Events events;
  setEventSink(app, events.sink());

  const auto path = csv("Ann,+86 138-0000-0001\n"
                        "Bad,+86 12\n"
                        "Sheet,8.6138E+12\n"
                        "Ann,0086 13800000001\n"    // the same message to the same number
                        "Bob,(+86) 138 0000 0001\n" // the same number, a message of its own
                        "Bob,8613800000001\n"       // Bob's message again
                        ",+8613800000002\n"         // an empty name leaves nothing to send
                        "Toll,+1 800 234 5678\n");
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(path, "{{name}}"));
  ::testing::internal::GetCapturedStdout();

  // Only two chats were ever asked for.
  EXPECT_THAT(standIn.deliveries(), ElementsAre(Delivered(N(1), "Ann"), Delivered(N(1), "Bob")));
  EXPECT_EQ(standIn.sendTargets().size(), 2u);
  EXPECT_EQ(code(result), "some_not_sent");
  std::vector<std::string> reasons;
  for (const auto& e : events.take())
    if (e["event"] == "run:result" && e["data"]["status"] != "sent")
      reasons.push_back(e["data"]["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"invalid", "spreadsheet", "duplicate", "duplicate",
                                               "empty_message", "not_mobile"}));
}

// A list with titles: any column fills the message, variants are drawn as the preview showed
// them, and a contact without a field's value is skipped without a chat.
TEST_F(SendTest, TitledColumnsAndVariantsAreSentAsPreviewed) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  Events events;
  setEventSink(app, events.sink());
  const auto path = csv("公司,手机号,姓名\n"
                        "Acme," +
                        P(1) +
                        ",Ann\n"
                        "," +
                        P(2) +
                        ",Bo\n"
                        "Beta," +
                        P(3) + ",Cy\n");
  ASSERT_EQ(app.LoadContactsOnly(path).value, 3);
  EXPECT_EQ(code(pageAnswer(app.Send(path, "{{ 订单 }}"))), "unknown_field");

  const std::string tmpl = "{{Hi|Hello|Hey}} {{name}} of {{公司}}";
  std::vector<std::string> previewed;
  for (int i : {0, 2}) {
    const auto p = pageAnswer(app.Preview(tmpl, i));
    ASSERT_EQ(code(p), "preview");
    EXPECT_EQ(p["missing"], 1);
    previewed.push_back(p["text"]);
  }
  EXPECT_THAT(previewed[0], ::testing::EndsWith(" Ann of Acme"));
  EXPECT_EQ(pageAnswer(app.Preview(tmpl, 1))["field"], "公司");

  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(path, tmpl));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(result), "some_not_sent");
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered(N(1), previewed[0]), Delivered(N(3), previewed[1])));
  EXPECT_EQ(standIn.sendTargets().size(), 2u);
  EXPECT_THAT(out, HasSubstr("❌ 缺少 {{公司}} 的内容\n"));
  bool skipped = false;
  for (const auto& e : events.take())
    if (e["event"] == "run:result" && e["data"]["status"] != "sent") {
      EXPECT_EQ(e["data"]["reason"], "missing_field");
      EXPECT_EQ(e["data"]["detail"], "公司");
      skipped = true;
    }
  EXPECT_TRUE(skipped);
}

TEST_F(SendTest, ListProblemsComeBeforeAnyBrowserWork) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.Send(csv(""), "hi"))), "all_sent");
  const auto missing = (dir / "gone.csv").string();
  EXPECT_EQ(pageAnswer(app.Send(missing, "hi")),
            nlohmann::json({{"code", "load_failed"},
                            {"detail", "open " + missing + ": no such file or directory"}}));
  EXPECT_EQ(pageAnswer(app.Send(csv("a,1\nb,2,3\n"), "hi"))["detail"],
            "record on line 2: wrong number of fields");
  std::string tooLong;
  for (int i = 0; i < 101; ++i)
    tooLong += "line {{name}}\n";
  EXPECT_EQ(code(pageAnswer(app.Send(csv("a," + P(1) + "\n"), tooLong))), "template_too_long");
  EXPECT_EQ(code(pageAnswer(app.Send(csv("a," + P(1) + "\n"), std::string(10001, 'x')))),
            "template_too_long");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(standIn.sendTargets().empty());
}

// A file changed after its import is not sent: the page asks for a new import.
TEST_F(SendTest, AFileChangedAfterItsImportIsNotSent) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  const auto path = csv("A," + P(1) + "\n");
  ASSERT_EQ(app.LoadContactsOnly(path).value, 1);
  std::ofstream(path, std::ios::app) << "B," << P(2) << "\n";
  EXPECT_EQ(code(pageAnswer(app.Send(path, "hi"))), "file_changed");
  EXPECT_TRUE(standIn.sendTargets().empty());
  ASSERT_EQ(app.LoadContactsOnly(path).value, 2);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.Send(path, "hi"))), "all_sent");
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SendTest, ALostBrowserEndsTheRunAndLeavesTheRestForResume) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  standIn.set(N(1), Chat::ViaLink);
  launched.reset();
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(csv("A," + P(1) + "\nB," + P(2) + "\n"), "hi"));
  const auto out = ::testing::internal::GetCapturedStdout();
  const std::string lost = "浏览器已关闭或失去连接，请重新扫码登录";
  EXPECT_EQ(code(result), "browser_lost");
  EXPECT_FALSE(result["detail"].get<std::string>().empty());
  EXPECT_EQ(result["left"], 1);
  // The contact after the loss is not reached at all.
  EXPECT_THAT(out, StartsWith("📨 发送给 A (+8613800000001)\n❌ " + lost + ": "));
  EXPECT_THAT(out, Not(HasSubstr("0002")));
  const auto last = app.LastRun()["run"];
  EXPECT_EQ(last["left"], 1);
  EXPECT_EQ(last["resumable"], true);
  // A second run is not refused as busy, but the unfinished one comes first: a new run over it
  // would send its contacts again. Once it is discarded, a new run starts.
  const auto again = pageAnswer(app.Send(csv("A," + P(1) + "\n"), "hi"));
  EXPECT_EQ(code(again), "unfinished_run");
  EXPECT_EQ(again["left"], 1);
  EXPECT_EQ(code(pageAnswer(app.DiscardRun())), "discarded");
  EXPECT_EQ(code(pageAnswer(app.Send(csv("A," + P(1) + "\n"), "hi"))), "browser_lost");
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
  usePage(app, page);
  standIn.setLinkFirst(true);
  standIn.set(N(2), Chat::Paragraphs);
  standIn.set(N(3), Chat::Draft);
  standIn.set(N(4), Chat::UndoesFirstEdit);
  standIn.set(N(5), Chat::RefusesText);
  standIn.set(N(6), Chat::Paragraphs); // records the characters it was given, not what it drew

  ::testing::internal::CaptureStdout();
  const auto result =
      pageAnswer(app.Send(csv("Ann," + P(1) + "\nBo," + P(2) + "\nCy," + P(3) + "\nDi," + P(4) +
                              "\nEd," + P(5) + "\n\"Tab\tEsc\x1b]0;x\x07\"," + P(6) + "\n"),
                          "Hello {{name}} 😀\n\n  second line  "));
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code(result), "some_not_sent");
  EXPECT_EQ(result["listed"][0]["name"], "Ed");
  EXPECT_EQ(result["listed"][0]["reason"], "incomplete");
  EXPECT_EQ(out, "📨 发送给 Ann (+8613800000001)\n"
                 "📨 发送给 Bo (+8613800000002)\n"
                 "📨 发送给 Cy (+8613800000003)\n"
                 "📨 发送给 Di (+8613800000004)\n"
                 "📨 发送给 Ed (+8613800000005)\n"
                 "❌ 消息未能完整输入，未发送\n"
                 "📨 发送给 Tab\\x09Esc\\x1B]0;x\\x07 (+8613800000006)\n");
  // The emoji drawn as an image reads as itself, the draft and the undone edit are gone, and the
  // name reaches the browser unchanged.
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered(N(1), "Hello Ann 😀\n  second line  "),
                          Delivered(N(2), "Hello Bo 😀\n  second line  "),
                          Delivered(N(3), "Hello Cy 😀\n  second line  "),
                          Delivered(N(4), "Hello Di 😀\n  second line  "),
                          Delivered(N(6), "Hello Tab\tEsc\x1b]0;x\x07 😀\n  second line  ")));
  EXPECT_TRUE(thief.hasFocus());
}

TEST_F(SendTest, APageThatNeverLoadsOrTypingThatNeverEndsCostsOnlyItsBounds) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  standIn.setLinkFirst(true);
  standIn.set(N(1), Chat::NeverLoads);
  standIn.set(N(2), Chat::StallsTyping);

  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      pageAnswer(app.Send(csv("A," + P(1) + "\nB," + P(2) + "\nC," + P(3) + "\n"), "hi {{name}}"));
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(result["listed"].size(), 2u);
  EXPECT_EQ(result["listed"][0]["reason"], "chat_failed");
  EXPECT_EQ(result["listed"][0]["detail"], "context deadline exceeded");
  EXPECT_EQ(result["listed"][1]["reason"], "typing_failed");
  EXPECT_EQ(result["listed"][1]["detail"], "context deadline exceeded");
  EXPECT_THAT(standIn.deliveries(), ElementsAre(Delivered(N(3), "hi C")));
  // 30 s for A's load, 10.3 s for B's typing, and what the other steps take.
  EXPECT_LT(took, std::chrono::seconds(120));
}

TEST_F(SendTest, ASecondRunAndALoginAreRefusedWhileOneIsGoing) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  standIn.set(N(1), Chat::Never);
  const auto path = csv("A," + P(1) + "\n");
  auto first = std::async(std::launch::async, [&] { return pageAnswer(app.Send(path, "hi")); });
  // Wait until the first run has reached the stand-in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (standIn.sendTargets().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(code(pageAnswer(app.Send(path, "hi"))), "busy");
  EXPECT_EQ(code(pageAnswer(app.ResumeRun())), "busy");
  EXPECT_EQ(app.LoginWhatsApp().error, (Error{"login_during_run", ""}));
  EXPECT_TRUE(app.IsLoggedIn());
  EXPECT_EQ(app.session().page(), page);
  EXPECT_EQ(code(first.get()), "some_not_sent");
  EXPECT_EQ(standIn.sendTargets().size(), 1u);
}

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
nlohmann::json endEvent(int n, int sent, int notSent, int left, bool stopped, int uncertain = 0) {
  return {{"event", "run:end"},
          {"data",
           {{"total", n},
            {"sent", sent},
            {"notSent", notSent},
            {"uncertain", uncertain},
            {"notReached", left},
            {"stopped", stopped}}}};
}
// The run's events without its start, which carries the pace.
std::vector<nlohmann::json> withoutStart(std::vector<nlohmann::json> events) {
  std::erase_if(events, [](const nlohmann::json& e) { return e["event"] == "run:start"; });
  return events;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SendTest, EachStepIsReportedAndRetryAndExportFollowTheLatestOutcome) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  Events events;
  setEventSink(app, events.sink());
  standIn.set(N(1), Chat::ViaLink);
  standIn.set(N(2), Chat::RefusesText);
  standIn.set(N(3), Chat::Never);
  standIn.set(N(4), Chat::ViaLink);

  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(
      csv("A," + P(1) + "\nB," + P(2) + "\n\"C, \"\"q\"\"\"," + P(3) + "\nD," + P(4) + "\n"),
      "hi {{name}}"));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(result), "some_not_sent");
  EXPECT_THAT(out, HasSubstr("📨 发送给 D (+8613800000004)\n"));
  EXPECT_EQ(withoutStart(events.take()),
            (std::vector<nlohmann::json>{
                contactEvent(1, 4, "A", P(1)), resultEvent(1, 4, "A", P(1)),
                contactEvent(2, 4, "B", P(2)), resultEvent(2, 4, "B", P(2), "incomplete"),
                contactEvent(3, 4, "C, \"q\"", P(3)),
                resultEvent(3, 4, "C, \"q\"", P(3), "chat_failed", "context deadline exceeded"),
                contactEvent(4, 4, "D", P(4)), resultEvent(4, 4, "D", P(4)),
                endEvent(4, 2, 2, 0, false)}));

  // Retry sends to exactly those not sent, in file order, with the run's messages.
  standIn.set(N(2), Chat::ViaLink);
  standIn.set(N(3), Chat::ViaLink);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.RetryUnsent())), "all_sent");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "📨 发送给 B (+8613800000002)\n📨 发送给 C, \"q\" (+8613800000003)\n");
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered(N(1), "hi A"), Delivered(N(4), "hi D"), Delivered(N(2), "hi B"),
                          Delivered(N(3), "hi C, \"q\"")));
  const auto retried = withoutStart(events.take());
  ASSERT_EQ(retried.size(), 5u);
  EXPECT_EQ(retried[0], contactEvent(1, 2, "B", P(2)));
  EXPECT_EQ(retried[4], endEvent(2, 2, 0, 0, false));
  EXPECT_EQ(code(pageAnswer(app.RetryUnsent())), "nothing_to_retry");

  // The export holds every contact of the list, in file order, with its latest status.
  const auto path = (dir / "results.csv").string();
  ASSERT_EQ(exportResultsTo(app, path).value, path);
  const auto text = readFile(path);
  const std::regex row(
      R"((.*),(\+86138\d+),(sent|not_sent|not_reached),,\d{4}-\d\d-\d\dT[0-9:]{8}[+-]\d\d:\d\d\r)");
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "\xEF\xBB\xBFname,phone,normalized,status,reason,time\r");
  std::vector<std::string> heads;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    EXPECT_EQ(m[3], "sent");
    heads.push_back(m[1]);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"A," + P(1), "B," + P(2), "\"C, \"\"q\"\"\"," + P(3),
                                             "D," + P(4)}));
  auto loaded = loadContacts(path);
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.value.size(), 5u);
  EXPECT_EQ(loaded.value[3].Name, "C, \"q\"");
}

TEST_F(SendTest, StopFinishesTheContactInHandAndLeavesTheRestUnreached) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  Events events;
  // Stop is pressed (twice) while the second contact is being sent.
  setEventSink(app, events.sink([&](const std::string& name, const nlohmann::json& data) {
    if (name == "run:contact" && data.at("index") == 2) {
      app.StopSending();
      app.StopSending();
    }
  }));
  for (int k = 1; k <= 4; ++k)
    standIn.set(N(k), Chat::ViaLink);
  const std::string message = "line one {{name}}\nline two\nline three";

  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(
      app.Send(csv("A," + P(1) + "\nB," + P(2) + "\nC," + P(3) + "\nD," + P(4) + "\n"), message));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(result), "stopped");
  EXPECT_EQ(result["sent"], 2);
  EXPECT_EQ(result["left"], 2);
  // The message in hand went whole; nothing was typed for the rest.
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered(N(1), "line one A\nline two\nline three"),
                          Delivered(N(2), "line one B\nline two\nline three")));
  EXPECT_EQ(standIn.sendTargets().size(), 4u); // two contacts, each through the link
  const auto seen = events.take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), endEvent(4, 2, 0, 2, true));

  // Retry picks up exactly the unreached, and a new run is not stopped by the old request.
  ::testing::internal::CaptureStdout();
  setEventSink(app, {});
  EXPECT_EQ(code(pageAnswer(app.RetryUnsent())), "all_sent");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(standIn.deliveries().size(), 4u);
  EXPECT_EQ(standIn.deliveries()[3].phone, N(4));
}

// A Stop that comes before the run has read its list still ends the run before its first contact.
TEST_F(SendTest, AStopAtTheVeryStartOfARunIsKept) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  Events events;
  setEventSink(app, events.sink([&](const std::string& name, const nlohmann::json&) {
    if (name == "run:start")
      app.StopSending();
  }));
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(csv("A," + P(1) + "\nB," + P(2) + "\n"), "hi"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(result), "stopped");
  EXPECT_EQ(result["left"], 2);
  EXPECT_TRUE(standIn.sendTargets().empty());
}

// After Enter, a chat that drops its box leaves the contact uncertain: Retry leaves it alone
// unless the user asks for it too.
TEST_F(SendTest, ContactsThatMayHaveBeenSentAreNotRetriedOnTheirOwn) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  standIn.set(N(1), Chat::DropsChatOnEnter);
  standIn.set(N(2), Chat::Never);
  ::testing::internal::CaptureStdout();
  const auto result =
      pageAnswer(app.Send(csv("Ann," + P(1) + "\nBob," + P(2) + "\n"), "hello {{name}}"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(result), "some_not_sent");
  EXPECT_EQ(result["uncertain"], 1);
  EXPECT_EQ(result["listed"][0]["uncertain"], true);
  EXPECT_EQ(app.LastRun()["run"]["uncertain"], 1);

  standIn.set(N(2), Chat::Opens);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.RetryUnsent())), "all_sent");
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(standIn.deliveries(),
              ElementsAre(Delivered(N(1), "hello Ann"), Delivered(N(2), "hello Bob")));

  standIn.set(N(1), Chat::Opens);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.RetryIncludingUncertain())), "all_sent");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(standIn.deliveries().size(), 3u);
}

// The daily limit counts what the journal holds, across runs and restarts.
TEST_F(SendTest, TheDailyLimitEndsARunAndHoldsAcrossARestart) {
  auto page = std::make_shared<browser::Page>(openSession());
  const auto journal = (dir / "journal.db").string();
  {
    App app({.webClientUrl = standIn.url(), .journalPath = journal});
    usePage(app, page);
    ASSERT_EQ(codeOf(app.SaveSettings(R"({"dailyLimit": 2})")), "saved");
    ::testing::internal::CaptureStdout();
    const auto result = pageAnswer(
        app.Send(csv("A," + P(1) + "\nB," + P(2) + "\nC," + P(3) + "\n"), "hi {{name}}"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code(result), "daily_limit");
    EXPECT_EQ(result["limit"], 2);
    EXPECT_EQ(result["left"], 1);
  }
  App app({.webClientUrl = standIn.url(), .journalPath = journal});
  usePage(app, page);
  EXPECT_EQ(app.LastRun()["run"]["resumable"], true);
  const auto refused = pageAnswer(app.ResumeRun());
  EXPECT_EQ(code(refused), "daily_limit");
  EXPECT_EQ(refused["left"], 1);
  EXPECT_EQ(standIn.deliveries().size(), 2u);
  // A higher limit lets the rest go.
  ASSERT_EQ(codeOf(app.SaveSettings(R"({"dailyLimit": 3})")), "saved");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.ResumeRun())), "all_sent");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(standIn.deliveries().size(), 3u);
}

// When chat after chat does not open, the rest would each cost the deadline: the run pauses.
TEST_F(SendTest, FiveChatsInARowThatDoNotOpenPauseTheRun) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = "http://127.0.0.1:1"}); // every navigation fails at once
  usePage(app, page);
  std::string list;
  for (int k = 1; k <= 7; ++k)
    list += "C" + std::to_string(k) + "," + P(k) + "\n";
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(csv(list), "hi"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(result), "failure_streak");
  EXPECT_EQ(result["notSent"], 5);
  EXPECT_EQ(result["left"], 2);
  EXPECT_EQ(app.LastRun()["run"]["resumable"], true);
}

TEST_F(SendTest, LoginsReplaceTheSessionAndAFailedOneKeepsIt) {
  App app({.webClientUrl = standIn.url()});
  EXPECT_FALSE(app.IsLoggedIn());

  {
    setenv("CHROME_PATH", "/bin/false", 1);
    const auto failed = app.LoginWhatsApp();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, "launch_failed");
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
  EXPECT_EQ(app.LoginWhatsApp().error->code, "launch_failed");
  EXPECT_EQ(app.session().page(), second);
  setenv("CHROME_PATH", "/usr/bin/chromium", 1);
}

// The interval rule alone: what is left of the interval once the next opening and typing and
// the pause before Enter are done, never less than the short pause after Enter.
TEST(IntervalRule, ThePauseAfterEnterHoldsWhatIsLeftOfTheInterval) {
  using std::chrono::milliseconds;
  struct Row {
    int interval, openingAndTyping, beforeEnter, afterEnter, pause;
  } rows[] = {
      {30000, 3000, 1000, 1000, 26000}, // Careful: most of the interval is the pause
      {15000, 3000, 2000, 800, 10000},  // its shortest interval
      {45000, 3000, 800, 1999, 41200},  // its longest
      {4000, 2000, 1000, 1500, 1500},   // Custom 3–4 s: the rest is shorter than the short pause
      {5000, 3000, 1000, 1000, 1000},   // exactly the short pause
      {6000, 3000, 1000, 1000, 2000},
      {500, 0, 800, 800, 800},          // an interval below the floor: the floor
      {30000, 40000, 1000, 1000, 1000}, // an opening longer than the interval
  };
  for (const auto& r : rows)
    EXPECT_EQ(pauseAfterEnter(milliseconds(r.interval), milliseconds(r.openingAndTyping),
                              milliseconds(r.beforeEnter), milliseconds(r.afterEnter)),
              milliseconds(r.pause))
        << r.interval << " " << r.openingAndTyping;
}

// A clock that moves only when the loop waits or the test says time passed.
class FakeClock {
public:
  using Time = LoopClock::Time;
  LoopClock clock() {
    return {[this] { return now; },
            [this](Time until, const StopSignal* stop) {
              if (stop && stop->requested())
                return false;
              now = std::max(now, until);
              return true;
            }};
  }
  Time now{};
};

// One contact as the loop goes through it at an interval pace: the wait before the chat opens,
// opening and typing for `opening`, the pause before Enter, Enter, the pause after it and its
// check.
struct Steps {
  std::chrono::milliseconds waitBeforeOpening, enterAt;
};
Steps contactOn(Pacer& pacer, FakeClock& fake, std::chrono::milliseconds opening,
                FakeClock::Time start) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto before = fake.now;
  EXPECT_TRUE(pacer.beforeOpening(nullptr));
  const auto waited = duration_cast<milliseconds>(fake.now - before);
  fake.now += opening;
  pacer.inContact();
  const auto enter = duration_cast<milliseconds>(fake.now - start);
  pacer.enterPressed();
  pacer.afterEnter();
  fake.now += milliseconds(5); // the check after Enter and the journal
  return {waited, enter};
}

TEST(IntervalRule, OnAClockEnterToEnterIsTheIntervalDrawnFromTheRange) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  const PaceRange oneSecond{1000ms, 1000ms};
  struct Row {
    PaceRange pace;
    std::vector<milliseconds> openings;
    std::vector<milliseconds> enters; // from the start of the run
  } rows[] = {
      // Careful at a fixed 30 s, opening and typing 3 s each time: 30 s from Enter to Enter.
      {{30s, 30s, PaceSpan::EnterToEnter}, {3s, 3s, 3s}, {4000ms, 34000ms, 64000ms}},
      // The estimate is the last contact's: a slower opening makes that one interval longer.
      {{30s, 30s, PaceSpan::EnterToEnter}, {3s, 5s, 5s}, {4000ms, 36000ms, 66000ms}},
      // An interval shorter than opening, typing and both short pauses: the run's own speed.
      {{3s, 3s, PaceSpan::EnterToEnter}, {3s, 3s}, {4000ms, 9005ms}},
      // Fast: two pauses of their own, nothing waited before a chat opens.
      {{1s, 1s, PaceSpan::EachPause}, {3s, 3s}, {4000ms, 9005ms}},
  };
  for (const auto& row : rows) {
    FakeClock fake;
    Pacer pacer(row.pace, fake.clock(), 1, oneSecond);
    const auto start = fake.now;
    std::vector<milliseconds> enters;
    for (const auto opening : row.openings)
      enters.push_back(contactOn(pacer, fake, opening, start).enterAt);
    EXPECT_EQ(enters, row.enters) << row.pace.min.count();
  }
}

TEST(IntervalRule, EveryIntervalOfACarefulRunLiesInItsRange) {
  using namespace std::chrono_literals;
  FakeClock fake;
  Pacer pacer({15s, 45s, PaceSpan::EnterToEnter}, fake.clock(), 7);
  const auto start = fake.now;
  std::vector<std::chrono::milliseconds> enters;
  for (int k = 0; k < 300; ++k)
    enters.push_back(contactOn(pacer, fake, 3000ms, start).enterAt);
  std::chrono::milliseconds shortest = 45s, longest = 0s;
  for (std::size_t k = 1; k < enters.size(); ++k) {
    const auto interval = enters[k] - enters[k - 1];
    EXPECT_GE(interval, 15s);
    EXPECT_LE(interval, 45s);
    shortest = std::min(shortest, interval);
    longest = std::max(longest, interval);
  }
  // Uniform over the range: both ends are reached.
  EXPECT_LT(shortest, 17s);
  EXPECT_GT(longest, 43s);
}

// Stop ends a long wait at once, not when the interval is over.
TEST(IntervalRule, StopEndsTheWaitBeforeTheNextChat) {
  using namespace std::chrono_literals;
  Pacer pacer({60s, 60s, PaceSpan::EnterToEnter}, LoopClock{}, 1, {1ms, 1ms});
  StopSignal stop;
  ASSERT_TRUE(pacer.beforeOpening(&stop));
  pacer.inContact();
  pacer.enterPressed();
  pacer.afterEnter();
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    stop.request();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pacer.beforeOpening(&stop));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.get();
}

// Careful and Custom measure from one Enter to the next: a custom 6 s is about 6 s between two
// messages, not two pauses of 6 s and the opening besides.
TEST_F(SendTest, ACustomPaceIsTheTimeFromOneEnterToTheNext) {
  auto page = std::make_shared<browser::Page>(openSession());
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> enters;
  App app({.webClientUrl = standIn.url(), .onStep = [&](std::string_view step) {
             if (step == "enter") {
               std::lock_guard lock(mutex);
               enters.push_back(std::chrono::steady_clock::now());
             }
           }});
  usePage(app, page);
  ASSERT_EQ(
      code(pageAnswer(app.SaveSettings(R"({"pace": "custom", "minSeconds": 6, "maxSeconds": 6})"))),
      "saved");
  standIn.set(N(3), Chat::ViaLink);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      code(pageAnswer(app.Send(
          csv("A," + P(1) + "\nB," + P(2) + "\nC," + P(3) + "\nD," + P(4) + "\n"), "hi {{name}}"))),
      "all_sent");
  ::testing::internal::GetCapturedStdout();
  std::lock_guard lock(mutex);
  ASSERT_EQ(enters.size(), 4u);
  for (std::size_t k = 1; k < enters.size(); ++k) {
    const auto interval = enters[k] - enters[k - 1];
    // Six seconds, give or take how much longer or shorter this opening and typing took than the
    // last (C's link page makes its own longer, and so D's shorter).
    EXPECT_GT(interval, std::chrono::milliseconds(5000)) << k;
    EXPECT_LT(interval, std::chrono::milliseconds(7500)) << k;
  }
}

// Stop during the wait before the next chat ends the run there, without waiting it out.
TEST_F(SendTest, StopDuringALongPauseEndsTheRunAtOnce) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  ASSERT_EQ(code(pageAnswer(
                app.SaveSettings(R"({"pace": "custom", "minSeconds": 600, "maxSeconds": 600})"))),
            "saved");
  Events events;
  std::chrono::steady_clock::time_point stopped;
  setEventSink(app, events.sink([&](const std::string& name, const nlohmann::json& data) {
    if (name == "run:result" && data.at("index") == 1) {
      stopped = std::chrono::steady_clock::now();
      app.StopSending();
    }
  }));
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.Send(csv("A," + P(1) + "\nB," + P(2) + "\n"), "hi"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_EQ(code(result), "stopped");
  EXPECT_EQ(result["sent"], 1);
  EXPECT_EQ(result["left"], 1);
  EXPECT_EQ(standIn.sendTargets().size(), 1u);
}

// Within a day no number gets the same message twice, whatever the run: a new run skips it at once,
// Retry keeps skipping it, and only retrying the uncertain ones too, after its question, sends it.
TEST_F(SendTest, TheSameMessageNeverGoesTwiceToANumberWithinADay) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url(), .journalPath = (dir / "journal.db").string()});
  usePage(app, page);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.Send(csv("A," + P(1) + "\nB," + P(2) + "\n"), "hi {{name}}"))),
            "all_sent");
  const auto again =
      pageAnswer(app.Send(csv("A," + P(1) + "\nC," + P(3) + "\nB," + P(2) + "\n"), "hi {{name}}!"));
  const auto skipped = pageAnswer(app.Send(csv("A," + P(1) + "\n"), "hi {{name}}"));
  EXPECT_EQ(code(pageAnswer(app.RetryUnsent())), "some_not_sent");
  const auto out = ::testing::internal::GetCapturedStdout();
  // Another message to the same people is no repeat.
  EXPECT_EQ(code(again), "all_sent");
  EXPECT_EQ(code(skipped), "some_not_sent");
  EXPECT_EQ(skipped["listed"][0]["reason"], "sent_recently");
  EXPECT_THAT(out, HasSubstr("❌ 24 小时内已发送过相同的消息，已跳过\n"));
  EXPECT_EQ(standIn.deliveries().size(), 5u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(code(pageAnswer(app.RetryIncludingUncertain())), "all_sent");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(standIn.deliveries().size(), 6u);
}

// A copy that keeps the file's size and time (cp -p) must not pair new names with old numbers.
TEST_F(SendTest, AFileWithOtherNumbersButTheSameSizeAndTimeIsNotSent) {
  auto page = std::make_shared<browser::Page>(openSession());
  App app({.webClientUrl = standIn.url()});
  usePage(app, page);
  const auto path = csv("A," + P(1) + "\nB," + P(2) + "\n");
  ASSERT_EQ(app.LoadContactsOnly(path).value, 2);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "A," << P(3) << "\nB," << P(4) << "\n";
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(code(pageAnswer(app.Send(path, "hi"))), "file_changed");
  EXPECT_TRUE(standIn.sendTargets().empty());
}

// A disk that fills up mid-run: Enter is never pressed without its record on disk, the run stops
// there, nothing more is sent until the record works again, and a resumed run sends no one twice.
TEST_F(SendTest, AJournalThatCannotWriteStopsTheRunBeforeEnter) {
  auto page = std::make_shared<browser::Page>(openSession());
  const auto journal = (dir / "state" / "journal.db").string();
  const auto list = csv("A," + P(1) + "\nB," + P(2) + "\nC," + P(3) + "\n");
  {
    std::optional<FileSizeLimit> full;
    App app({.webClientUrl = standIn.url(),
             .journalPath = journal,
             .onStep = [&](std::string_view step) {
               // After the first contact, the log may not grow: the next Enter cannot be written.
               if (step == "outcome" && !full)
                 full.emplace(std::filesystem::file_size(journal + "-wal"));
             }});
    usePage(app, page);
    const auto result = pageAnswer(app.Send(list, "hi {{name}}"));
    full.reset();
    EXPECT_EQ(code(result), "journal_write_failed");
    EXPECT_FALSE(result["detail"].get<std::string>().empty());
    EXPECT_EQ(result["sent"], 1);
    EXPECT_EQ(result["left"], 2);
    EXPECT_EQ(standIn.deliveries().size(), 1u);
    EXPECT_EQ(code(pageAnswer(app.RetryUnsent())), "no_journal");
  }
  App app({.webClientUrl = standIn.url(), .journalPath = journal});
  usePage(app, page);
  const auto last = app.LastRun()["run"];
  EXPECT_EQ(last["sent"], 1);
  EXPECT_EQ(last["left"], 2);
  EXPECT_EQ(code(pageAnswer(app.ResumeRun())), "all_sent");
  EXPECT_THAT(standIn.deliveries(), ElementsAre(Delivered(N(1), "hi A"), Delivered(N(2), "hi B"),
                                                Delivered(N(3), "hi C")));
}

// Waits follow the App's clock: the start time, the sending hours (within a day and across
// midnight), rests and a limit that waits. Times are local minutes from the first day's midnight.
TEST_F(SendTest, SendingWaitsForItsStartHoursRestsAndLimit) {
  auto page = std::make_shared<browser::Page>(openSession());
  constexpr std::int64_t kMinute = 60'000;
  constexpr std::int64_t kOffset = 8 * 60 * kMinute;         // UTC+8
  const std::int64_t midnight = 1'797'465'600'000 - kOffset; // 2026-12-17 00:00 local
  struct Row {
    std::string settings;
    int now;
    std::vector<std::int64_t> sends;
  } rows[] = {
      {R"({"hours": {"enabled": true, "fromMinute": 540, "toMinute": 1020}})", 480, {540, 540}},
      {R"({"hours": {"enabled": true, "fromMinute": 540, "toMinute": 1020}})", 600, {600, 600}},
      {R"({"hours": {"enabled": true, "fromMinute": 1320, "toMinute": 360}})", 720, {1320, 1320}},
      {R"({"startAt": 0})", 600, {660, 660}},
      {R"({"startAt": 0, "hours": {"enabled": true, "fromMinute": 540, "toMinute": 1020}})",
       360,
       {540, 540}},
      {R"({"rest": {"afterMessages": 1, "minutes": 30}})", 600, {600, 630}},
      {R"({"dailyLimit": 1, "waitAtLimit": true})", 600, {600, 600 + 24 * 60}},
  };
  int k = 0;
  for (auto& row : rows) {
    std::atomic<std::int64_t> now = midnight + row.now * kMinute;
    std::vector<std::int64_t> sends;
    App app({.webClientUrl = standIn.url(),
             .journalPath = (dir / ("journal" + std::to_string(++k) + ".db")).string(),
             .onStep =
                 [&](std::string_view step) {
                   if (step == "enter")
                     sends.push_back((now.load() - midnight) / kMinute);
                 },
             .clock = {.nowMs = [&] { return now.load(); },
                       .utcOffsetMs = [](std::int64_t) { return kOffset; },
                       .sleep = [&](const std::atomic<bool>&,
                                    std::chrono::milliseconds d) { now += d.count(); }}});
    usePage(app, page);
    auto settings = nlohmann::json::parse(row.settings);
    if (settings.contains("startAt"))
      settings["startAt"] = midnight + 660 * kMinute - (row.now == 360 ? 240 * kMinute : 0);
    ASSERT_EQ(codeOf(app.SaveSettings(settings.dump())), "saved") << row.settings;
    ::testing::internal::CaptureStdout();
    const auto result =
        pageAnswer(app.Send(csv("A," + P(2 * k) + "\nB," + P(2 * k + 1) + "\n"), "hi"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code(result), "all_sent") << row.settings;
    EXPECT_EQ(sends, row.sends) << row.settings;
  }
}

// Stop ends any kind of wait at once, and the contacts left stay for Resume.
TEST_F(SendTest, StopEndsAWaitAtOnce) {
  auto page = std::make_shared<browser::Page>(openSession());
  struct Kind {
    std::string settings;
    bool atEight; // a clock that stands at 08:00, before the sending hours
  } kinds[] = {
      {R"({"startAt": 4102444800000})", false},
      {R"({"rest": {"afterMessages": 1, "minutes": 600}})", false},
      {R"({"dailyLimit": 1, "waitAtLimit": true})", false},
      {R"({"hours": {"enabled": true, "fromMinute": 540, "toMinute": 1020}})", true},
  };
  int k = 0;
  for (const auto& kind : kinds) {
    Events seen;
    std::promise<void> waiting;
    bool told = false;
    AppSettings::Clock clock;
    if (kind.atEight) {
      clock.nowMs = [] { return std::int64_t(1'797'465'600'000) + 8 * 3'600'000; };
      clock.utcOffsetMs = [](std::int64_t) { return std::int64_t(0); };
    }
    App app({.webClientUrl = standIn.url(),
             .journalPath = (dir / ("stop" + std::to_string(++k) + ".db")).string(),
             .clock = clock});
    usePage(app, page);
    setEventSink(app, seen.sink([&](const std::string& name, const nlohmann::json&) {
      if (name == "run:wait" && !told) {
        told = true;
        waiting.set_value();
      }
    }));
    ASSERT_EQ(codeOf(app.SaveSettings(kind.settings)), "saved");
    ::testing::internal::CaptureStdout();
    auto run = std::async(std::launch::async, [&] {
      return pageAnswer(app.Send(csv("A," + P(20 + 2 * k) + "\nB," + P(21 + 2 * k) + "\n"), "hi"));
    });
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    app.StopSending();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << kind.settings;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code(run.get()), "stopped") << kind.settings;
    const auto last = app.LastRun()["run"];
    EXPECT_EQ(last["resumable"], true);
    EXPECT_FALSE(last.contains("waiting")) << kind.settings;
  }
}

} // namespace
} // namespace morvel::app
