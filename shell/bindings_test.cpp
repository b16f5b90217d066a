/*
 * Checks the binding registry from the outside, by calling bound methods with JSON text and
 * comparing the whole Reply. The cases separate three outcomes: a result, an error the method
 * returned, and a call that was refused or threw, which must be marked as logged. The error object
 * built for the page is checked on its own.
 */
#include "shell/bindings.h"

#include <gtest/gtest.h>

namespace morvel::shell {
namespace {

// Counts how often its methods run, so that a test can tell a refused call from one that reached
// the method.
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
  // The registry is a std::map, so names come back sorted and not in the order of binding.
  EXPECT_EQ(b.names(), (std::vector<std::string>{"Maybe", "Small", "Take"}));

  struct Case {
    std::string name, args;
    nlohmann::json result;
    std::optional<Error> error;
    bool logged;
  };
  const std::string bad = "error parsing arguments: ";
  // The first number is 2^53 + 1, which a double cannot hold, so it shows that integers do not
  // pass through floating point. A null argument decodes to the type's default, here 0.
  std::vector<Case> cases = {
      {"Take", "[9007199254740993]", 9007199254740993LL, std::nullopt, false},
      {"Take", "[null]", 0, std::nullopt, false},
      {"Small", "[32767]", 32767, std::nullopt, false},
      {"Maybe", "[true]", 7, std::nullopt, false},
      {"Maybe", "[false]", nullptr, Error{"not_now", "not this time"}, false},
      {"Gone", "[]", nullptr, Error{"call_failed", "method 'Gone' not registered"}, true},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.name, c.args);
    EXPECT_EQ(r.result, c.result) << c.name << c.args;
    EXPECT_EQ(r.error, c.error) << c.name << c.args;
    EXPECT_EQ(r.logged, c.logged) << c.name << c.args;
  }

  int before = counter.runs;
  // The first two lie one step outside a 16-bit short. Then come a wrong type twice, a wrong count
  // twice, a non-array, and text that fails in the JSON parser itself; all must carry the same
  // prefix.
  for (std::string args : {"[32768]", "[-32769]", "[1.5]", "[\"1\"]", "[]", "[1,2]", "{}", "[1"}) {
    auto r = b.call("Small", args);
    ASSERT_TRUE(r.error) << args;
    EXPECT_EQ(r.error->code, "call_failed") << args;
    EXPECT_TRUE(r.error->detail.starts_with(bad)) << args << " " << *r.error;
    EXPECT_TRUE(r.logged);
  }
  EXPECT_EQ(counter.runs, before) << "a refused call must not run the method";
}

// A method's error reaches the page whole, code and detail, whatever the code: the page words it.
TEST(Bindings, AReturnedErrorIsTheAnswerAsItIs) {
  Bindings b;
  Error failure;
  // The lambda captures `failure` by reference, so the loop below changes the answer without
  // binding again.
  b.bind("Load", std::function<Result<int>()>([&] { return Result<int>::fail(failure); }));
  const Error errors[] = {
      {"file_too_large", ""},
      {"login_during_run", "a run is going"},
      {"open_failed", "open /x.csv: no such file or directory"},
  };
  for (const auto& e : errors) {
    failure = e;
    const auto r = b.call("Load", "[]");
    EXPECT_EQ(r.error, e);
    EXPECT_EQ(r.result, nullptr);
    EXPECT_FALSE(r.logged) << "a returned error is the method's answer, not a fault";
  }
}

// The page gets one object: the data the words need, under the code and detail that name it.
TEST(Bindings, AFailuresDataReachesThePageBesideItsCode) {
  const struct {
    Error error;
    const char* page;
  } cases[] = {
      {{"busy", ""}, R"({"code": "busy", "detail": ""})"},
      {{"unfinished_run", "", {{"left", 4}}},
       R"({"code": "unfinished_run", "detail": "", "left": 4})"},
      {{"x", "why", {{"code", "y"}, {"detail", "z"}, {"field", "startAt"}}},
       R"({"code": "x", "detail": "why", "field": "startAt"})"},
      {{"x", "", nlohmann::json::array({1})}, R"({"code": "x", "detail": ""})"},
  };
  // Comparing parsed JSON makes key order and spacing irrelevant.
  for (const auto& c : cases)
    EXPECT_EQ(failureObject(c.error), nlohmann::json::parse(c.page)) << c.page;
}

TEST(Bindings, ExceptionsBecomeLoggedReplies) {
  Bindings b;
  b.bind("Std", std::function<void()>([] { throw std::runtime_error("driver failed"); }));
  // An int is not a std::exception, so this one reaches the catch-all handler.
  b.bind("Odd", std::function<void()>([] { throw 42; }));
  auto r = b.call("Std", "[]");
  EXPECT_EQ(r.error, (Error{"call_failed", "driver failed"}));
  EXPECT_TRUE(r.logged);
  EXPECT_TRUE(b.call("Odd", "[]").error);
}

} // namespace
} // namespace morvel::shell
