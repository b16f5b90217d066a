#include "shell/bindings.h"

#include <gtest/gtest.h>

namespace morvel::shell {
namespace {

struct Counter {
  int runs = 0;
  std::int64_t Take(std::int64_t v) { return ++runs, v; }
  short Small(short v) { return ++runs, v; }
  Result<int> Maybe(bool ok) {
    return ++runs, ok ? Result<int>::ok(7) : Result<int>::fail({"not_now", "not this time"});
  }
};

TEST(Bindings, DecodesRefusesAndReports) {
  Counter counter;
  Bindings b;
  b.bind("Take", &counter, &Counter::Take);
  b.bind("Small", &counter, &Counter::Small);
  b.bind("Maybe", &counter, &Counter::Maybe);
  EXPECT_EQ(b.names(), (std::vector<std::string>{"Maybe", "Small", "Take"}));

  struct Case {
    std::string name, args;
    nlohmann::json result;
    std::optional<std::string> error;
    bool logged;
  };
  const std::string bad = "error parsing arguments: ";
  std::vector<Case> cases = {
      {"Take", "[9007199254740993]", 9007199254740993LL, std::nullopt, false},
      {"Take", "[null]", 0, std::nullopt, false},
      {"Small", "[32767]", 32767, std::nullopt, false},
      {"Maybe", "[true]", 7, std::nullopt, false},
      {"Maybe", "[false]", nullptr, "not this time", false},
      {"Gone", "[]", nullptr, "method 'Gone' not registered", true},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.name, c.args);
    EXPECT_EQ(r.result, c.result) << c.name << c.args;
    EXPECT_EQ(r.error, c.error) << c.name << c.args;
    EXPECT_EQ(r.logged, c.logged) << c.name << c.args;
  }

  int before = counter.runs;
  for (std::string args : {"[32768]", "[-32769]", "[1.5]", "[\"1\"]", "[]", "[1,2]", "{}", "[1"}) {
    auto r = b.call("Small", args);
    ASSERT_TRUE(r.error) << args;
    EXPECT_TRUE(r.error->starts_with(bad)) << args << " " << *r.error;
    EXPECT_TRUE(r.logged);
  }
  EXPECT_EQ(counter.runs, before) << "a refused call must not run the method";
}

// A code the page words reaches it as the code, even when a detail comes along; any other error
// as its detail, or as its code when it has none.
TEST(Bindings, ThePageGetsAWordedCodeOrElseTheDetail) {
  Bindings b;
  const std::string_view worded[] = {"file_too_large", "login_during_run"};
  b.setWordedCodes(worded);
  Error failure;
  b.bind("Load", std::function<Result<int>()>([&] { return Result<int>::fail(failure); }));
  auto expectPageGets = [&](const Error& error, const std::string& page) {
    EXPECT_EQ(b.pageText(error), page) << error;
    failure = error;
    const auto r = b.call("Load", "[]");
    EXPECT_EQ(r.error, page) << error;
    EXPECT_EQ(r.result, nullptr);
    EXPECT_FALSE(r.logged) << "a returned error is the method's answer, not a fault";
  };
  const Error asCode[] = {
      {"file_too_large", ""}, {"login_during_run", "a run is going"}, {"unworded", ""}};
  for (const auto& e : asCode)
    expectPageGets(e, e.code);
  const Error asDetail[] = {
      {"wrong_field_count", "record on line 3: wrong number of fields"},
      {"open_failed", "open /x.csv: no such file or directory"},
      {"dialog_failed", "❌ 中文"},
  };
  for (const auto& e : asDetail)
    expectPageGets(e, e.detail);
}

TEST(Bindings, ExceptionsBecomeLoggedReplies) {
  Bindings b;
  b.bind("Std", std::function<void()>([] { throw std::runtime_error("driver failed"); }));
  b.bind("Odd", std::function<void()>([] { throw 42; }));
  auto r = b.call("Std", "[]");
  EXPECT_EQ(r.error, "driver failed");
  EXPECT_TRUE(r.logged);
  EXPECT_TRUE(b.call("Odd", "[]").error);
}

} // namespace
} // namespace morvel::shell
