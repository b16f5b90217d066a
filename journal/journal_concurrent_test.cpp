// A run writes its outcomes while the page asks for the counts, the contacts and the settings.
#include "browser/test_util.h"
#include "journal/journal.h"
#include "journal/journal_testing.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace morvel::journal {
namespace {

using namespace journal::testing;

constexpr std::int64_t kNow = 1'800'000'000'000;

TEST(JournalConcurrently, ReadersSeeEveryOutcomeWholeAndInOrder) {
  browser::test::TempDir dir;
  auto opened = Journal::open(dir.path() + "/journal.db", kNow);
  ASSERT_FALSE(opened.error) << *opened.error;
  Journal& journal = *opened.value;
  constexpr int kContacts = 60;
  const auto run = begin(journal, contacts(kContacts), kNow);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kContacts; ++i) {
      journal.markEnter(run, i, kNow + i);
      journal.markOutcome(run, i, i % 4 ? Status::Sent : Status::NotSent, "chat_failed", "",
                          kNow + i);
    }
    journal.setRunState(run, RunState::Ended);
    done = true;
  });

  std::vector<std::string> faults[3];
  std::vector<std::thread> readers;
  readers.emplace_back([&, &faults = faults[0]] {
    std::int64_t lastSent = 0;
    while (!done) {
      const auto summary = journal.lastRun();
      if (!summary || summary->total != kContacts)
        faults.push_back("no whole summary");
      else if (summary->sent + summary->notSent + summary->uncertain + summary->pending !=
               kContacts)
        faults.push_back("counts that do not add up");
      else if (summary->sent < lastSent)
        faults.push_back("fewer sent than before");
      else
        lastSent = summary->sent;
    }
  });
  readers.emplace_back([&, &faults = faults[1]] {
    while (!done) {
      std::int64_t expected = 0;
      journal.forEachEntry(run, std::nullopt, [&](const EntryView& e) {
        if (e.position != expected++ || e.name != "c" + std::to_string(e.position))
          faults.push_back("a contact out of place");
      });
      if (expected != kContacts)
        faults.push_back("contacts missing");
    }
  });
  readers.emplace_back([&, &faults = faults[2]] {
    // Writes now and then only: each is a commit to disk the run's own writes would queue behind.
    std::string written;
    for (int i = 0; !done; ++i) {
      if (i % 32 == 0)
        journal.setSetting("seen", written = std::to_string(i));
      if (journal.setting("seen") != written)
        faults.push_back("a setting lost");
      if (journal.sentSince(kNow) > kContacts)
        faults.push_back("more sent than contacts");
    }
  });
  writer.join();
  for (auto& r : readers)
    r.join();

  for (const auto& f : faults)
    EXPECT_TRUE(f.empty()) << ::testing::PrintToString(f);
  const auto summary = journal.lastRun();
  EXPECT_EQ(summary->state, RunState::Ended);
  EXPECT_EQ(summary->sent, kContacts * 3 / 4);
  EXPECT_EQ(summary->notSent, kContacts / 4);
  EXPECT_EQ(journal.sentSince(kNow), kContacts * 3 / 4);
  EXPECT_TRUE(journal.durable());
}

} // namespace
} // namespace morvel::journal
