// What the journal records and reports, the same on disk and in memory.
#include "browser/test_util.h"
#include "journal/journal.h"
#include "journal/journal_testing.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

namespace morvel::journal {
namespace {

using namespace journal::testing;
using browser::test::TempDir;

constexpr std::int64_t kNow = 1'800'000'000'000;

class JournalTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (!GetParam()) {
      journal_ = Journal::inMemory();
      return;
    }
    auto opened = Journal::open(dir_.path() + "/journal.db", kNow);
    ASSERT_FALSE(opened.error) << *opened.error;
    journal_ = opened.value;
  }

  Journal& j() { return *journal_; }

  TempDir dir_;
  std::shared_ptr<Journal> journal_;
};

INSTANTIATE_TEST_SUITE_P(, JournalTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "OnDisk" : "InMemory"; });

TEST(JournalNames, AreTheStoredAndReportedOnes) {
  EXPECT_EQ(name(RunState::Running), "running");
  EXPECT_EQ(name(RunState::Ended), "ended");
  EXPECT_EQ(name(RunState::Stopped), "stopped");
  EXPECT_EQ(name(RunState::Interrupted), "interrupted");
  EXPECT_EQ(name(Status::Pending), "pending");
  EXPECT_EQ(name(Status::Enter), "enter");
  EXPECT_EQ(name(Status::Sent), "sent");
  EXPECT_EQ(name(Status::NotSent), "not_sent");
  EXPECT_EQ(name(Status::Uncertain), "uncertain");
}

TEST_P(JournalTest, ARunIsRecordedAsGiven) {
  EXPECT_EQ(j().lastRun(), std::nullopt);
  const std::vector<Contact> list = {
      {"张三", "+86 138-0013-8000", "8613800138000", "你好 张三\n第二行"},
      {"Tom \"T\" Lee", "8.6138E+12", "", "Hi Tom", "spreadsheet", "8.6138E+12"},
      {"", "", "", ""},
      {"nul", "+1", "1", std::string("a\0b", 3), "invalid", ""},
  };
  const auto run = begin(j(), list, kNow, "你好 {{name}}", {1000, 3000});

  const std::vector<Row> expected = {
      {0, "张三", "+86 138-0013-8000", "8613800138000", "你好 张三\n第二行", Status::Pending, "",
       "", kNow},
      {1, "Tom \"T\" Lee", "8.6138E+12", "", "Hi Tom", Status::NotSent, "spreadsheet", "8.6138E+12",
       kNow},
      {2, "", "", "", "", Status::Pending, "", "", kNow},
      {3, "nul", "+1", "1", std::string("a\0b", 3), Status::NotSent, "invalid", "", kNow},
  };
  EXPECT_EQ(rows(j(), run), expected);

  const auto summary = j().run(run);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, run);
  EXPECT_EQ(summary->startedAtMs, kNow);
  EXPECT_EQ(summary->messageTemplate, "你好 {{name}}");
  EXPECT_EQ(summary->state, RunState::Running);
  EXPECT_EQ(summary->pace.minMs, 1000);
  EXPECT_EQ(summary->pace.maxMs, 3000);
  EXPECT_EQ(summary->total, 4);
  EXPECT_EQ(summary->pending, 2);
  EXPECT_EQ(summary->notSent, 2);
  EXPECT_EQ(summary->sent + summary->uncertain, 0);
}

TEST_P(JournalTest, RunsAreFoundByIdAndTheLastIsTheNewest) {
  const auto first = begin(j(), contacts(2), kNow);
  const auto second = begin(j(), contacts(3), kNow - 1000); // a clock set back changes nothing
  EXPECT_NE(first, second);
  ASSERT_TRUE(j().lastRun());
  EXPECT_EQ(j().lastRun()->id, second);
  EXPECT_EQ(j().lastRun()->total, 3);
  ASSERT_TRUE(j().run(first));
  EXPECT_EQ(j().run(first)->total, 2);
  EXPECT_EQ(j().run(second + 1), std::nullopt);
  EXPECT_TRUE(rows(j(), second + 1).empty());

  j().setRunState(first, RunState::Stopped);
  j().setRunState(second, RunState::Ended);
  EXPECT_EQ(j().run(first)->state, RunState::Stopped);
  EXPECT_EQ(j().run(second)->state, RunState::Ended);
}

TEST_P(JournalTest, EachContactCarriesItsLatestOutcome) {
  const auto run = begin(j(), contacts(6), kNow);
  const auto other = begin(j(), contacts(2), kNow);
  j().markEnter(run, 0, kNow + 1);
  j().markOutcome(run, 0, Status::Sent, "", "", kNow + 2);
  j().markEnter(run, 1, kNow + 3);
  j().markOutcome(run, 1, Status::NotSent, "still_in_box", "box held 'x'", kNow + 4);
  j().markEnter(run, 2, kNow + 5);
  j().markOutcome(run, 2, Status::Uncertain, "unconfirmed", "", kNow + 6);
  j().markEnter(run, 3, kNow + 7);

  auto all = rows(j(), run);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].status, Status::Sent);
  EXPECT_EQ(all[0].changedAtMs, kNow + 2);
  EXPECT_EQ(all[1].status, Status::NotSent);
  EXPECT_EQ(all[1].reason, "still_in_box");
  EXPECT_EQ(all[1].detail, "box held 'x'");
  EXPECT_EQ(all[2].status, Status::Uncertain);
  EXPECT_EQ(all[2].reason, "unconfirmed");
  EXPECT_EQ(all[3].status, Status::Enter);
  EXPECT_EQ(all[3].changedAtMs, kNow + 7);
  EXPECT_EQ(all[4].status, Status::Pending);
  EXPECT_EQ(all[4].message, "Hi c4");

  const auto summary = j().run(run);
  EXPECT_EQ(summary->total, 6);
  EXPECT_EQ(summary->sent, 1);
  EXPECT_EQ(summary->notSent, 1);
  EXPECT_EQ(summary->uncertain, 2) << "Enter may have gone out";
  EXPECT_EQ(summary->pending, 2);

  const std::pair<Status, std::vector<std::int64_t>> byStatus[] = {
      {Status::Pending, {4, 5}}, {Status::Enter, {3}},     {Status::Sent, {0}},
      {Status::NotSent, {1}},    {Status::Uncertain, {2}},
  };
  for (const auto& [status, positions] : byStatus) {
    std::vector<std::int64_t> got;
    for (const Row& r : rows(j(), run, status))
      got.push_back(r.position);
    EXPECT_EQ(got, positions) << name(status);
  }
  EXPECT_EQ(j().run(other)->pending, 2) << "another run's contacts at the same positions";

  // Enter again, as on a retry, drops the earlier reason.
  j().markEnter(run, 1, kNow + 8);
  EXPECT_EQ(rows(j(), run)[1], (Row{1, "c1", "+8613800000001", "8613800000001", "Hi c1",
                                    Status::Enter, "", "", kNow + 8}));
}

TEST_P(JournalTest, RequeueTakesBackWhatCanBeSentAgain) {
  // 0 sent, 1 failed, 2 and 3 skipped at the start, 4 uncertain, 5 enter, 6 never reached.
  std::vector<Contact> list = contacts(7);
  list[2].skipReason = "invalid";
  list[3].skipReason = "duplicate";
  list[3].skipDetail = "1";
  auto prepare = [&] {
    const auto run = begin(j(), list, kNow);
    j().markOutcome(run, 0, Status::Sent, "", "", kNow + 1);
    j().markOutcome(run, 1, Status::NotSent, "chat_failed", "timeout", kNow + 1);
    j().markOutcome(run, 4, Status::Uncertain, "unconfirmed", "", kNow + 1);
    j().markEnter(run, 5, kNow + 1);
    return run;
  };
  struct Case {
    bool includeUncertain;
    std::vector<std::string_view> keep;
    std::vector<std::int64_t> requeued;
  };
  const Case cases[] = {
      {false, {"invalid", "duplicate"}, {1}},
      {true, {"invalid", "duplicate"}, {1, 4}},
      {false, {}, {1, 2, 3}},
      {true, {"invalid", "duplicate", "chat_failed"}, {4}},
  };
  for (const Case& c : cases) {
    const auto run = prepare();
    const auto untouched = prepare();
    const auto before = rows(j(), run);
    SCOPED_TRACE(::testing::Message()
                 << "uncertain " << c.includeUncertain << ", keep " << c.keep.size());
    EXPECT_EQ(j().requeue(run, c.includeUncertain, c.keep, kNow + 50),
              static_cast<std::int64_t>(c.requeued.size()));
    const auto after = rows(j(), run);
    for (std::size_t p = 0; p < after.size(); ++p) {
      if (std::find(c.requeued.begin(), c.requeued.end(), p) == c.requeued.end()) {
        EXPECT_EQ(after[p], before[p]);
        continue;
      }
      Row expected = before[p];
      expected.status = Status::Pending;
      expected.reason = expected.detail = "";
      expected.changedAtMs = kNow + 50;
      EXPECT_EQ(after[p], expected);
    }
    EXPECT_EQ(rows(j(), untouched), before) << "another run";
  }
}

TEST_P(JournalTest, SentSinceCountsWhatMayHaveGoneOutInEveryRun) {
  const auto a = begin(j(), contacts(5), kNow);
  const auto b = begin(j(), contacts(5), kNow);
  j().markOutcome(a, 0, Status::Sent, "", "", kNow + 10);
  j().markOutcome(a, 1, Status::Uncertain, "unconfirmed", "", kNow + 20);
  j().markEnter(a, 2, kNow + 30);
  j().markOutcome(a, 3, Status::NotSent, "chat_failed", "", kNow + 40);
  j().markOutcome(b, 0, Status::Sent, "", "", kNow + 50);
  j().markOutcome(b, 1, Status::Sent, "", "", kNow + 5);

  EXPECT_EQ(j().sentSince(kNow), 5);
  EXPECT_EQ(j().sentSince(kNow + 10), 4) << "the boundary counts";
  EXPECT_EQ(j().sentSince(kNow + 11), 3);
  EXPECT_EQ(j().sentSince(kNow + 51), 0);

  const std::string_view keep[] = {"x"};
  EXPECT_EQ(j().requeue(a, true, keep, kNow + 60), 2);
  EXPECT_EQ(j().sentSince(kNow), 4) << "a requeued contact has not gone out";
}

TEST_P(JournalTest, SettingsKeepTheLastValue) {
  EXPECT_EQ(j().setting("daily_limit"), std::nullopt);
  j().setSetting("daily_limit", "200");
  j().setSetting("daily_limit", "150");
  j().setSetting("empty", "");
  EXPECT_EQ(j().setting("daily_limit"), "150");
  EXPECT_EQ(j().setting("empty"), "");
  EXPECT_EQ(j().setting("Daily_limit"), std::nullopt);
}

TEST_P(JournalTest, AFailingListLeavesNoRun) {
  const auto kept = begin(j(), contacts(1), kNow);
  EXPECT_THROW(j().beginRun("t", {}, kNow, 3,
                            [](std::size_t i) -> NewEntry {
                              if (i == 2)
                                throw std::runtime_error("list changed");
                              return {"n", "p", "1", "m", "", ""};
                            }),
               std::runtime_error);
  EXPECT_EQ(j().lastRun()->id, kept);
  const auto next = begin(j(), contacts(2), kNow);
  EXPECT_EQ(j().lastRun()->id, next);
  EXPECT_EQ(j().run(next)->total, 2);
}

TEST_P(JournalTest, ReportsNoProblemWhenNoneHappened) {
  begin(j(), contacts(3), kNow);
  EXPECT_EQ(j().durable(), GetParam());
  EXPECT_EQ(j().takeProblem(), "");
  EXPECT_EQ(j().path(), GetParam() ? dir_.path() + "/journal.db" : "");
}

} // namespace
} // namespace morvel::journal
