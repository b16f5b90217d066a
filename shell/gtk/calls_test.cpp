/*
 * Runs a page inside the shell and checks what scripts get back when they call bound C++
 * functions, and what they receive when C++ emits events. A test fills in the options, binds its
 * functions and passes a body to runWithApp, which hands it a Driver; the body evaluates script
 * and compares the JSON that comes back. Waits and promises shared between the body, the bound
 * functions and the start hook force the timing under test. An empty string from runWithApp is the
 * expected end of a run.
 */
#include "shell/gtk/page_testing.h"
#include "shell/shell_testing.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace morvel::shell {
namespace {

using nlohmann::json;
using testing::Driver;
using testing::runWithApp;

// Wraps a call so its outcome comes back as data: {result} or {error, type}.
constexpr std::string_view kSettle =
    "const settle = (p) => p.then((r) => ({result: r}), (e) => ({error: e, type: typeof e}));"
    "const App = window.morvel.bindings.App;";

// Every failure rejects the same way: an object with its code and detail.
json failed(const std::string& code, const std::string& detail) {
  // Mirrors what the rejection branch of kSettle produces, so failed("call_failed", "boom") equals
  // {error: {code: "call_failed", detail: "boom"}, type: "object"}.
  return {{"error", {{"code", code}, {"detail", detail}}}, {"type", "object"}};
}

// The call is pasted in as script source, so it must be an expression that yields a promise. Both
// outcomes come back as plain data, which lets one comparison cover success and failure.
json settle(Driver& d, const std::string& call) {
  return d.eval(std::string(kSettle) + "return settle(" + call + ");");
}

TEST(Calls, ContractEndToEnd) {
  auto options = test::pageOptions();
  auto& b = options.bindings;
  b.bind("Echo", std::function<std::string(std::string)>([](std::string s) { return s; }));
  b.bind("Add", std::function<int(int, int)>([](int a, int c) { return a + c; }));
  b.bind("Not", std::function<bool(bool)>([](bool v) { return !v; }));
  b.bind("Nothing", std::function<void()>([] {}));
  // A failure returned as a Result keeps its own code on the way to the page, while the exception
  // from Throws arrives as call_failed with the exception's text.
  b.bind("Fails", std::function<Result<std::string>(std::string)>([](std::string s) {
           return Result<std::string>::fail({"not_found", s});
         }));
  b.bind("Throws",
         std::function<std::string()>([]() -> std::string { throw std::runtime_error("boom"); }));

  struct Case {
    std::string call;
    json expected;
  };
  const std::string badArgs = "error parsing arguments: ";
  // A null argument becomes the parameter's empty value, so Add(null, 4) is 0 + 4. App.Missing
  // gets past the object check in dispatch and is refused by the bindings, which name the method
  // alone; Other.Echo is refused in dispatch, which names the object too.
  std::vector<Case> cases = {
      {"App.Echo('héllo 你好')", {{"result", "héllo 你好"}}},
      {"App.Echo(null)", {{"result", ""}}},
      {"App.Echo(undefined)", {{"result", ""}}},
      {"App.Add(2, 3)", {{"result", 5}}},
      {"App.Add(null, 4)", {{"result", 4}}},
      {"App.Not(false)", {{"result", true}}},
      {"App.Nothing()", {{"result", nullptr}}},
      {"App.Fails('not found')", failed("not_found", "not found")},
      {"App.Throws()", failed("call_failed", "boom")},
      {"window.morvel.call('App.Missing', 1)",
       failed("call_failed", "method 'Missing' not registered")},
      {"window.morvel.call('Other.Echo', 'x')",
       failed("call_failed", "method 'Other.Echo' not registered")},
  };
  // Refused before the method runs: the reason follows the fixed prefix.
  std::vector<std::string> refused = {"App.Echo()",      "App.Echo('a', 'b')", "App.Echo(5)",
                                      "App.Add(2.5, 1)", "App.Add('2', 1)",    "App.Add(1e20, 1)",
                                      "App.Not(1)",      "App.Nothing(1)",     "App.Echo([])"};

  ::testing::internal::CaptureStderr();
  auto err = runWithApp(std::move(options), [&](Driver& d) {
    for (const auto& c : cases)
      EXPECT_EQ(settle(d, c.call), c.expected) << c.call;
    // Only the prefix is compared, since the rest depends on the reason: a wrong count, a wrong
    // type, a fraction, or 1e20, which no int can hold.
    for (const auto& call : refused) {
      auto out = settle(d, call);
      EXPECT_EQ(out["type"], "object") << call;
      EXPECT_EQ(out["error"]["code"], "call_failed") << call;
      EXPECT_TRUE(out["error"]["detail"].get<std::string>().starts_with(badArgs))
          << call << " " << out;
    }
  });
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // runCall logs such a failure twice, first with the whole message and then the detail alone, and
  // both lines must appear together.
  EXPECT_NE(log.find("ERR | process message error: {\"object\":\"App\",\"method\":\"Throws\","
                     "\"args\":[]} -> boom\nERR | boom\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERR | process message error: {\"object\":\"App\",\"method\":\"Missing\","
                     "\"args\":[1]} -> method 'Missing' not registered\n"
                     "ERR | method 'Missing' not registered\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-> error parsing arguments: "), std::string::npos) << log;
  EXPECT_EQ(log.find("not found"), std::string::npos) << "returned errors are not logged";
}

TEST(Calls, SlowCallDoesNotHoldOthersAndManyRunAtOnce) {
  auto options = test::pageOptions();
  // The future is shared because std::function needs a copyable callable, and a plain std::future
  // can only be moved.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto mainThread = std::this_thread::get_id();
  std::atomic<bool> ranOnMain{false};
  options.bindings.bind("Slow", std::function<std::string()>([released] {
                          released.wait();
                          return std::string("slow");
                        }));
  options.bindings.bind("Square", std::function<int(int)>([&](int v) {
                          ranOnMain = ranOnMain || std::this_thread::get_id() == mainThread;
                          return v * v;
                        }));
  auto err = runWithApp(std::move(options), [&](Driver& d) {
    // Returning 0 rather than the promise lets eval finish while Slow is still blocked; the
    // promise stays in window.slow for later.
    d.eval("window.slow = window.morvel.bindings.App.Slow(); return 0;");
    EXPECT_EQ(d.eval("return window.morvel.bindings.App.Square(7);"), 49);
    // Promise.all keeps the order of its input, so squares[i] belongs to i whichever call finished
    // first.
    auto squares =
        d.eval("const App = window.morvel.bindings.App;"
               "const calls = []; for (let i = 0; i < 200; i++) calls.push(App.Square(i));"
               "return Promise.all(calls);");
    for (int i = 0; i < 200; ++i)
      EXPECT_EQ(squares[i], i * i);
    // Must come before the last eval, which waits for Slow and would otherwise never end.
    release.set_value();
    EXPECT_EQ(d.eval("return window.slow;"), "slow");
  });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(ranOnMain);
}

// The call is sent while the hook is still blocked, so its worker has to wait in waitStarted. An
// early run would answer false.
TEST(Calls, StartHookRunsBeforeTheFirstCall) {
  auto options = test::pageOptions();
  std::promise<void> letStartupFinish;
  auto mayFinish = letStartupFinish.get_future().share();
  std::atomic<bool> started{false};
  Context* seen = nullptr;
  options.onStartup = [&, mayFinish](Context* ctx) {
    mayFinish.wait();
    // Set before started, so an answer of true means seen has already been written.
    seen = ctx;
    started = true;
  };
  options.bindings.bind("Started", std::function<bool()>([&] { return started.load(); }));
  auto err = runWithApp(std::move(options), [&](Driver& d) {
    d.eval("window.answer = null;"
           "window.morvel.bindings.App.Started().then((v) => (window.answer = v)); return 0;");
    letStartupFinish.set_value();
    d.waitFor("window.answer !== null");
    EXPECT_EQ(d.eval("return window.answer;"), true);
    EXPECT_EQ(seen, d.context());
  });
  EXPECT_EQ(err, "");
}

TEST(Events, ReachThePageInEachSendersOrderFromAnyThread) {
  auto err = runWithApp(test::pageOptions(), [](Driver& d) {
    d.eval("window.got = []; window.morvel.events.on('e', (x) => window.got.push(x));"
           "window.morvel.events.on('other', () => window.got.push('wrong'));");
    // If this were delivered, it would add an entry that is not a [t, i, text] triple.
    emit(nullptr, "e", "dropped without a shell");
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&d, t] {
        // The text holds a line separator, quotes, a backslash and an angle bracket, which would
        // damage a script if they were not escaped.
        for (int i = 0; i < 200; ++i)
          emit(d.context(), "e", {t, i, "<\u2028\"'\\"});
      });
    for (auto& s : senders)
      s.join();
    // Four senders of 200 events make 800. Waiting for at least that many leaves a surplus to the
    // exact size check below.
    d.waitFor("window.got.length >= 800");
    auto got = d.eval("return window.got;");
    ASSERT_EQ(got.size(), 800u);
    // Threads may interleave freely, but the numbers from one thread must count up from 0 without
    // a gap.
    int next[4] = {};
    for (const auto& e : got) {
      const int t = e[0];
      EXPECT_EQ(e[1], next[t]++);
      EXPECT_EQ(e[2], "<\u2028\"'\\");
    }
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::shell
