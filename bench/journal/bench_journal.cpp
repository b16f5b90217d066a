// Where the journal's time goes: the two commits per contact during a run (Enter, then the
// outcome), recording a run's list, opening a full journal, and the reads the page makes. Files go
// to a fresh folder under $TMPDIR (else /tmp), removed at the end; their disk is what is measured.
//
//   out/bench/bench/journal/bench_journal [--benchmark_filter=<regex>]

#include "journal/journal.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using morvel::journal::Journal;
using morvel::journal::NewEntry;
using morvel::journal::Status;

constexpr int kLargeRun = 10'000;
constexpr int kFullRuns = 50;
constexpr int kFullRunContacts = 2'000;

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const fs::path& folder() {
  static const fs::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvel-bench-XXXXXX";
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return path;
}

std::shared_ptr<Journal> open(const std::string& name) {
  auto opened = Journal::open((folder() / name).string(), nowMs());
  if (opened.error)
    throw std::runtime_error(*opened.error);
  return opened.value;
}

// A list as a run records it: a Chinese or Latin name, the number twice, a two-line message.
std::int64_t beginRun(Journal& journal, int count) {
  std::string name, phone, normalized, message;
  return journal.beginRun("你好 {{name}}，\n本周六的活动改到下午三点，地点不变。", {}, nowMs(),
                          static_cast<std::size_t>(count), [&](std::size_t i) {
                            name = (i % 2 ? "王秀英 " : "Alexander Thompson ") + std::to_string(i);
                            normalized = std::to_string(8613800000000 + i);
                            phone = "+" + normalized;
                            message = "你好 " + name + "，\n本周六的活动改到下午三点，地点不变。";
                            return NewEntry{name, phone, normalized, message, {}, {}};
                          });
}

// The journal with `runs` ended runs of `contacts` each, half of every run sent. The outcomes go
// in with one statement behind the journal's back: one commit each would take minutes.
std::shared_ptr<Journal> filled(const std::string& name, int runs, int contacts) {
  const std::string path = (folder() / name).string();
  if (!fs::exists(path)) {
    {
      auto journal = open(name);
      for (int r = 0; r < runs; ++r)
        beginRun(*journal, contacts);
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string sql = "UPDATE run SET state = 'ended'; UPDATE entry SET status = 'sent', "
                            "changed_at = " +
                            std::to_string(nowMs()) + " WHERE position % 2 = 0";
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (code != SQLITE_OK)
      throw std::runtime_error("filling " + path + ": " + sqlite3_errstr(code));
  }
  return open(name);
}

// One contact's share of a run: Enter, then its outcome, each committed to disk.
void BM_MarkContact(benchmark::State& state) {
  const bool onDisk = state.range(0) != 0;
  auto journal = onDisk ? open("mark.db") : Journal::inMemory();
  const auto run = beginRun(*journal, kLargeRun);
  int i = 0;
  for (auto _ : state) {
    journal->markEnter(run, i, nowMs());
    journal->markOutcome(run, i, Status::Sent, "", "", nowMs());
    i = (i + 1) % kLargeRun;
  }
  state.SetLabel(onDisk ? "disk" : "memory");
}
BENCHMARK(BM_MarkContact)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BeginRun(benchmark::State& state) {
  auto journal = open("begin.db");
  for (auto _ : state)
    beginRun(*journal, static_cast<int>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BeginRun)
    ->Arg(1'000)
    ->Arg(kLargeRun)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Opening at start-up, and closing, with the most a journal keeps.
void BM_OpenFull(benchmark::State& state) {
  filled("full.db", kFullRuns, kFullRunContacts).reset();
  for (auto _ : state)
    open("full.db").reset();
  state.counters["MiB"] = static_cast<double>(fs::file_size(folder() / "full.db")) / (1 << 20);
}
BENCHMARK(BM_OpenFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_LastRunSummary(benchmark::State& state) {
  auto journal = filled("large.db", 1, kLargeRun);
  for (auto _ : state)
    benchmark::DoNotOptimize(journal->lastRun());
}
BENCHMARK(BM_LastRunSummary)->Unit(benchmark::kMicrosecond);

void BM_ForEachEntry(benchmark::State& state) {
  auto journal = filled("large.db", 1, kLargeRun);
  const auto run = journal->lastRun()->id;
  const std::optional<Status> only = state.range(0) ? std::optional(Status::Pending) : std::nullopt;
  for (auto _ : state) {
    std::size_t bytes = 0;
    journal->forEachEntry(run, only, [&](const auto& e) { bytes += e.message.size(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(only ? "pending only" : "all");
}
BENCHMARK(BM_ForEachEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SentSinceFull(benchmark::State& state) {
  auto journal = filled("full.db", kFullRuns, kFullRunContacts);
  const auto since = nowMs() - 24LL * 60 * 60 * 1000;
  for (auto _ : state)
    benchmark::DoNotOptimize(journal->sentSince(since));
}
BENCHMARK(BM_SentSinceFull)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("journal files in %s\n", folder().c_str());
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  fs::remove_all(folder());
  return status;
}
