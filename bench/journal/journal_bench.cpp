// The journal's costs on a real file in /tmp: what one contact of a run adds to the send loop
// (Enter, then the outcome, each committed to disk), opening a full journal and answering
// lastRun() as the page does at start, recording a run of a million contacts, and reading what the
// 24-hour rule needs.
#include "core/temp_dir_testing.h"
#include "journal/journal.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using morvel::TempDir;
using morvel::journal::Journal;
using morvel::journal::NewEntry;
using morvel::journal::RunState;
using morvel::journal::Status;

constexpr std::int64_t kNow = 1'760'000'000'000;

std::string journalIn(const TempDir& dir) {
  return dir.path() + "/journal.db";
}

std::shared_ptr<Journal> openOrThrow(const std::string& path) {
  auto opened = Journal::open(path, kNow);
  if (opened.error)
    throw std::runtime_error(opened.error->detail);
  return opened.value;
}

// A contact as a real list gives it: a name, a number in two forms, a message of a few lines.
std::int64_t beginRun(Journal& journal, std::size_t count, std::int64_t nowMs) {
  std::string name, phone, normalized, message;
  return journal.beginRun(
      "Hello {name}, our shop opens on Monday.", {}, nowMs, count, [&](std::size_t i) {
        name = "Contact number " + std::to_string(i);
        normalized = "4915112" + std::to_string(100000 + i % 900000);
        phone = "+" + normalized;
        message = "Hello " + name + ", our shop opens on Monday.\nSee you there!";
        return NewEntry{name, phone, normalized, message, "", ""};
      });
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_MarkEnterThenOutcome(benchmark::State& state) {
  TempDir dir("journal-bench");
  auto journal = openOrThrow(journalIn(dir));
  constexpr std::int64_t kContacts = 10'000;
  const std::int64_t run = beginRun(*journal, kContacts, kNow);
  std::vector<double> ms;
  std::int64_t position = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!journal->markEnter(run, position, kNow + position))
      state.SkipWithError(journal->takeProblem().c_str());
    journal->markOutcome(run, position, Status::Sent, "", "", kNow + position);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    position = (position + 1) % kContacts;
  }
  if (!journal->durable())
    state.SkipWithError(journal->takeProblem().c_str());
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_MarkEnterThenOutcome)->Iterations(500)->Unit(benchmark::kMillisecond);

// Closing is left out: the page waits for the answer, not for the close.
void BM_OpenAndLastRun(benchmark::State& state) {
  TempDir dir("journal-bench");
  {
    auto journal = openOrThrow(journalIn(dir));
    for (int i = 0; i < 50; ++i) {
      const std::int64_t run = beginRun(*journal, 10'000, kNow - 50 + i);
      journal->setRunState(run, RunState::Ended);
    }
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto journal = openOrThrow(journalIn(dir));
    auto last = journal->lastRun();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!last || last->total != 10'000)
      state.SkipWithError("the last run is not there");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_OpenAndLastRun)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BeginRunOfAMillion(benchmark::State& state) {
  TempDir dir("journal-bench");
  auto journal = openOrThrow(journalIn(dir));
  for (auto _ : state)
    benchmark::DoNotOptimize(beginRun(*journal, 1'000'000, kNow));
  if (!journal->durable())
    state.SkipWithError(journal->takeProblem().c_str());
}
BENCHMARK(BM_BeginRunOfAMillion)->Iterations(1)->Unit(benchmark::kSecond);

// What the 24-hour rule reads before a run: every number and message sent in the last day, into a
// hash set, with as many older sends in the journal beside them.
void BM_SentInTheLastDay(benchmark::State& state) {
  TempDir dir("journal-bench");
  auto journal = openOrThrow(journalIn(dir));
  constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
  const auto recent = static_cast<std::int64_t>(state.range(0));
  const std::int64_t older = beginRun(*journal, 100'000, kNow - 3 * kDay);
  for (std::int64_t i = 0; i < 100'000; ++i)
    journal->markOutcome(older, i, Status::Sent, "", "", kNow - 2 * kDay + i);
  const std::int64_t run = beginRun(*journal, static_cast<std::size_t>(recent), kNow - kDay / 2);
  for (std::int64_t i = 0; i < recent; ++i)
    journal->markOutcome(run, i, Status::Sent, "", "", kNow - kDay / 2 + i);
  for (auto _ : state) {
    std::unordered_set<std::string> seen;
    journal->forEachSentSince(kNow - kDay, [&](const morvel::journal::EntryView& e) {
      std::string key(e.normalized);
      key += '\0';
      key += e.message;
      seen.insert(std::move(key));
    });
    if (journal->sentSince(kNow - kDay) != recent || seen.empty())
      state.SkipWithError("not every recent send was read");
  }
  if (!journal->durable())
    state.SkipWithError(journal->takeProblem().c_str());
}
BENCHMARK(BM_SentInTheLastDay)
    ->Arg(3'000)
    ->Arg(100'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
