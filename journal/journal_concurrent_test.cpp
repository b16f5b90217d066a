/*
 * Runs a sending thread against a polling thread on one journal file and checks that the polled
 * counts never contradict each other. The sender takes each contact through Enter and then an
 * outcome, in position order, while the test's own thread reads the summary, the count since the
 * start and a walk over the sent entries. An atomic flag ends the polling; the exact totals are
 * checked after the join.
 */
#include "journal/journal.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace morvel::journal {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kContacts = 200;

// The send loop records outcomes while the page asks for summaries; each answer must be one the
// journal actually passed through.
TEST(JournalConcurrently, OutcomesWrittenWhileSummariesAreRead) {
  std::string dir = (fs::temp_directory_path() / "journal-conc-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto opened = Journal::open(dir + "/journal.db", kNow);
  ASSERT_FALSE(opened.error) << *opened.error;
  Journal& journal = *opened.value;
  const std::int64_t run = journal.beginRun("Hi", {}, kNow, kContacts, [](std::size_t) {
    return NewEntry{"Name", "+1 555 0100", "15550100", "Hi", "", ""};
  });

  std::atomic<bool> done = false;
  std::atomic<int> unrecorded = 0;
  std::thread sender([&] {
    for (std::int64_t i = 0; i < kContacts; ++i) {
      if (!journal.markEnter(run, i, kNow + i))
        ++unrecorded;
      journal.markOutcome(run, i, i % 5 ? Status::Sent : Status::NotSent, "no_chat", "", kNow + i);
    }
    done = true;
  });

  std::int64_t lastSent = 0, reads = 0;
  bool consistent = true;
  // Reads at least once, even if the sender is done before the first pass.
  while (!done || reads == 0) {
    auto s = journal.lastRun();
    const std::int64_t since = journal.sentSince(kNow);
    std::int64_t walked = 0;
    journal.forEachEntry(run, Status::Sent, [&](const EntryView&) { ++walked; });
    // The sender settles one contact before the next Enter, so at most one is uncertain. The count
    // and the walk are read after the summary and can only have grown since.
    consistent = consistent && s && s->total == kContacts &&
                 s->sent + s->notSent + s->uncertain + s->pending == kContacts &&
                 s->uncertain <= 1 && s->sent >= lastSent && since >= s->sent && walked >= s->sent;
    lastSent = s ? s->sent : 0;
    ++reads;
  }
  sender.join();

  EXPECT_TRUE(consistent);
  EXPECT_EQ(unrecorded, 0);
  auto s = journal.lastRun();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sent, kContacts - kContacts / 5);
  EXPECT_EQ(s->notSent, kContacts / 5);
  EXPECT_EQ(journal.sentSince(kNow), s->sent);
  opened.value.reset();
  fs::remove_all(dir);
}

} // namespace
} // namespace morvel::journal
