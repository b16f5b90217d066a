// A run killed at the moments that matter, and what the journal and a resumed run make of it.

#include "app/app.h"
#include "app/app_testing.h"
#include "app/session.h"
#include "testsupport/standin.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace morvel::app {
namespace {

using namespace testing;

using ::testing::ElementsAre;
using testsupport::Delivery;

MATCHER_P2(Delivered, phone, text, "") {
  return arg.phone == phone && arg.text == text;
}

const char* env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Run in a process of its own by the tests below: sends the list and dies by SIGKILL at the first
// contact's given step, as a crash or a power cut would end it.
TEST(CrashingRun, Child) {
  if (!*env("MORVEL_CRASH_STEP"))
    GTEST_SKIP() << "run by the crash tests only";
  const std::string at = env("MORVEL_CRASH_STEP");
  App app({.webClientUrl = env("MORVEL_CRASH_URL"),
           .journalPath = env("MORVEL_CRASH_JOURNAL"),
           .onStep = [at](std::string_view step) {
             if (step == at)
               ::raise(SIGKILL);
           }});
  auto launched = browser::launchBrowser({.headless = false});
  usePage(app,
          std::make_shared<browser::Page>(browser::openPage(launched, env("MORVEL_CRASH_URL"))));
  app.Send(env("MORVEL_CRASH_LIST"), "hello {{name}}");
  FAIL() << "the run was meant to die at " << at;
}

class ResumeTest : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    setenv("CHROME_PATH", "/usr/bin/chromium", 0);
    std::filesystem::create_directories(dir);
    standIn.setLinkFirst(true); // no chat waits out the link step
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the child above until it kills itself; false if it ends otherwise or outlives 120 s.
  bool crashAt(const std::string& step) {
    const std::vector<std::string> vars = {
        "MORVEL_CRASH_STEP=" + step, "MORVEL_CRASH_URL=" + standIn.url(),
        "MORVEL_CRASH_JOURNAL=" + journal, "MORVEL_CRASH_LIST=" + list};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      envp.push_back(*e);
    for (const auto& v : vars)
      envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=CrashingRun.Child";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
      return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Deliveries settle by beacon; wait until `count` have arrived or 10 s have passed.
  std::vector<Delivery> deliveries(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (standIn.deliveries().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return standIn.deliveries();
  }

  testsupport::StandIn standIn;
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("resume_test_" + std::to_string(getpid()));
  std::string journal = (dir / "state" / "journal.db").string();
  std::string list = (dir / "list.csv").string();
};

TEST_P(ResumeTest, AKilledRunIsResumedWithoutSendingAnyoneTwice) {
  const std::string step = GetParam();
  std::ofstream(list) << "Ann,+8613800000001\nBob,+8613800000002\nCy,+8613800000003\n";
  ASSERT_TRUE(crashAt(step));
  // The list is moved away after the crash: the journal holds every message.
  std::filesystem::remove(list);

  App app({.webClientUrl = standIn.url(), .journalPath = journal});
  const auto last = app.LastRun()["run"];
  const bool sentBeforeCrash = step == std::string("outcome");
  const bool uncertain = step == std::string("enter");
  EXPECT_EQ(last["total"], 3);
  EXPECT_EQ(last["sent"], sentBeforeCrash ? 1 : 0);
  EXPECT_EQ(last["uncertain"], uncertain ? 1 : 0);
  EXPECT_EQ(last["left"], step == std::string("contact") ? 3 : 2);
  EXPECT_EQ(last["resumable"], true);
  const auto before = deliveries(sentBeforeCrash ? 1 : 0).size();
  EXPECT_EQ(before, sentBeforeCrash ? 1u : 0u);

  auto launched = browser::launchBrowser({.headless = false});
  usePage(app, std::make_shared<browser::Page>(browser::openPage(launched, standIn.url())));
  std::vector<nlohmann::json> results;
  setEventSink(app, [&](const std::string& name, const nlohmann::json& data) {
    if (name == "run:result")
      results.push_back(data);
  });
  ::testing::internal::CaptureStdout();
  const auto result = pageAnswer(app.ResumeRun());
  ::testing::internal::GetCapturedStdout();
  // The answer and the results cover the whole run, not just the resumed contacts: all sent only
  // when every contact of the run was.
  EXPECT_EQ(result["code"], uncertain ? "some_not_sent" : "all_sent");
  EXPECT_EQ(result["total"], 3);
  EXPECT_EQ(result["sent"], uncertain ? 2 : 3);
  EXPECT_EQ(result["uncertain"], uncertain ? 1 : 0);
  ASSERT_EQ(results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i]["index"], i + 1);
    EXPECT_EQ(results[i]["total"], 3);
  }
  EXPECT_EQ(results[0]["status"], uncertain ? "uncertain" : "sent");
  std::vector<std::string> phones;
  for (const auto& d : deliveries(before + (step == std::string("contact") ? 3 : 2)))
    phones.push_back(d.phone);
  // An uncertain contact is never resent on its own; one on record as sent is not either.
  std::vector<std::string> want = {"8613800000002", "8613800000003"};
  if (step != std::string("enter"))
    want.insert(want.begin(), "8613800000001");
  EXPECT_EQ(phones, want);
  EXPECT_EQ(app.LastRun()["run"]["resumable"], false);
  EXPECT_EQ(codeOf(app.ResumeRun()), "nothing_to_resume");
}

INSTANTIATE_TEST_SUITE_P(Steps, ResumeTest, ::testing::Values("contact", "enter", "outcome"));

// A run the user leaves is out of the way: nothing is offered for resuming.
TEST_F(ResumeTest, ADiscardedRunIsNotOfferedAgain) {
  std::ofstream(list) << "Ann,+8613800000001\nBob,+8613800000002\n";
  ASSERT_TRUE(crashAt("contact"));
  {
    App app({.webClientUrl = standIn.url(), .journalPath = journal});
    EXPECT_EQ(app.LastRun()["run"]["resumable"], true);
    EXPECT_EQ(codeOf(app.DiscardRun()), "discarded");
  }
  App again({.webClientUrl = standIn.url(), .journalPath = journal});
  EXPECT_EQ(again.LastRun()["run"]["resumable"], false);
}

} // namespace
} // namespace morvel::app
