// Loads a generated list of a million contacts and, in the same run, merely reads the same file,
// so the loader's cost shows next to the cost of the I/O alone. The peak memory is measured in a
// fresh child process, so it is the loader's own and not what earlier runs left behind.
#include "app/template.h"
#include "bench/stats.h"
#include "contacts/columns.h"
#include "contacts/contacts.h"
#include "phones/phones.h"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// writeList writes this many rows with no header, and the child modes fail unless the loader
// returns exactly this count.
constexpr int kContacts = 1'000'000;
constexpr const char* kPeakChildFlag = "--peak-child";
// The flags are matched by main before the benchmark library sees the arguments. The three "child"
// flags are those this binary passes when it starts itself again to be measured.
constexpr const char* kWriteListFlag = "--write-list"; // keeps the list for profiling
constexpr const char* kLoadChildFlag = "--load-child";
constexpr const char* kVersusGoFlag = "--versus-go";
constexpr const char* kSheetChildFlag = "--sheet-child";
constexpr const char* kVersusOpenpyxlFlag = "--versus-openpyxl";
// Data rows only: sheetChild expects one entry more than this from the loader.
constexpr int kSheetRows = 100'000;

const std::array kGiven = {"James",     "Mary",     "Christopher", "Patricia",  "Alexander",
                           "Jennifer",  "Michael",  "Elizabeth",   "William",   "Jessica",
                           "Nathaniel", "Margaret", "Daniel",      "Catherine", "Matthew",
                           "Samantha",  "Benjamin", "Victoria"};
const std::array kFamily = {"Smith",     "Johnson",    "Williams",  "Rodriguez", "Martinez",
                            "Henderson", "Fitzgerald", "Thompson",  "Gonzalez",  "Robinson",
                            "Kowalski",  "Nakamura",   "Andersson", "O'Connor",  "Van der Berg"};
const std::array kSurnameZh = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "周", "欧阳"};
const std::array kGivenZh = {"伟", "芳", "娜", "秀英", "敏", "静", "丽", "强", "磊",   "军",
                             "洋", "艳", "勇", "杰",   "娟", "涛", "明", "超", "秀兰", "霞"};
const std::array kCompany = {"Acme Trading", "华为技术", "Blue Harbor Logistics", "深圳贸易公司",
                             "Golden Dragon Restaurant"};

// Takes one value from the generator, so adding or removing a call shifts everything generated
// after it. The array must not be empty.
template <class A> const char* pick(std::mt19937& rng, const A& a) {
  return a[rng() % a.size()];
}

// Built as text so that leading zeros survive: digits(rng, 3) may well be "042".
std::string digits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += static_cast<char>('0' + rng() % 10);
  return s;
}

// A realistic row: mostly Latin and Chinese names, some with a company, numbers in international
// form; every tenth name quoted, with a comma or doubled quotes inside.
std::string row(std::mt19937& rng, int i) {
  std::string name;
  std::string phone;
  const auto kind = rng() % 10;
  // Four values in ten give a Chinese name with a +86138 number; the other six give a Latin name
  // with a +1 or +44 number.
  if (kind < 4) {
    name = std::string(pick(rng, kSurnameZh)) + pick(rng, kGivenZh) + pick(rng, kGivenZh);
    if (rng() % 2)
      name += std::string(" (") + pick(rng, kGiven) + ")";
    phone = "+86138" + digits(rng, 8);
  } else {
    name = std::string(pick(rng, kGiven)) + " " + pick(rng, kFamily);
    if (rng() % 3 == 0)
      name += std::string(" - ") + pick(rng, kCompany);
    phone = rng() % 2 ? "+1" + digits(rng, 10) : "+44" + digits(rng, 10);
  }
  if (i % 10 == 0) {
    // Replaces the name built above but keeps its phone number. The two shapes are "Smith, Mary"
    // and "James ""Mary"" Smith", in CSV quoting: the first hides a comma from the column split,
    // the second needs its doubled quotes reduced to single ones.
    name.assign(1, '"');
    if (rng() % 2)
      name.append(pick(rng, kFamily)).append(", ").append(pick(rng, kGiven));
    else
      name.append(pick(rng, kGiven))
          .append(" \"\"")
          .append(pick(rng, kGiven))
          .append("\"\" ")
          .append(pick(rng, kFamily));
    name += '"';
  }
  name += ',';
  name += phone;
  name += '\n';
  return name;
}

// The fixed seed makes the list the same from run to run, so figures can be compared. The text is
// built in memory and written at once; the stream is a temporary, so the file is closed before the
// size in bytes is returned.
std::size_t writeList(const std::string& path) {
  std::mt19937 rng(2024);
  std::string data;
  for (int i = 0; i < kContacts; ++i)
    data += row(rng, i);
  std::ofstream(path, std::ios::binary) << data;
  return data.size();
}

struct ListFile {
  ListFile() {
    // The process id in the name keeps two benchmark runs at the same time from overwriting each
    // other's list.
    path = (fs::temp_directory_path() / ("contacts-bench-" + std::to_string(::getpid()) + ".csv"))
               .string();
    size = writeList(path);
  }
  ~ListFile() { fs::remove(path); }
  std::string path;
  std::size_t size = 0;
};

// The list is generated on first use and removed when the process exits normally. Child modes
// receive the path as an argument and do not call this, so they neither pay for generating a list
// nor delete the parent's.
ListFile& listFile() {
  static ListFile file;
  return file;
}

// Reads one field of /proc/self/status. For "VmRSS:   1234 kB" the offset n + 1 steps over the
// name and colon, and strtol skips the blanks and stops at the unit, giving 1234. Returns -1 when
// the field is absent.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0)
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

// Child side: load once, print the growth of the resident set over what the process held before.
int peakChild(const char* path) {
  const long before = statusKiB("VmRSS");
  auto got = morvel::loadContacts(path);
  // VmHWM is the highest resident size so far in this process, so it catches a peak inside
  // loadContacts even if memory was given back before this line.
  const long peak = statusKiB("VmHWM");
  // A failed or short load must not pass for a small peak, so the child exits with 1 and prints
  // nothing.
  if (got.error || got.value.size() != kContacts)
    return 1;
  std::printf("%ld\n", peak - before);
  return 0;
}

// The loader's peak in KiB, from a fresh process started on this same binary.
long measurePeakKiB(const std::string& path) {
  // Carries the child's single printed number back to the parent.
  int fds[2];
  if (::pipe(fds) != 0)
    return -1;
  // The exec after the fork is what makes the measurement valid: a merely forked child would still
  // hold this process's memory, while a new program image starts with its own resident set and
  // high-water mark.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "bench_contacts", kPeakChildFlag, path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[64];
  // Reads until end of file, which comes once the child has exited, as the parent has already
  // closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::strtol(out.c_str(), nullptr, 10);
}

// The machine is shared, so the mean swings with the neighbours' load; the fastest iteration is
// the figure that speaks for the code, and is reported next to the mean.
class Fastest {
public:
  void start() { began_ = Clock::now(); }
  void stop() {
    // Each stop must follow its own start. Only the smallest duration is kept, in seconds.
    best_ = std::min(best_, std::chrono::duration<double>(Clock::now() - began_).count());
  }
  // A zero for bytes or contacts leaves that rate out. For 50,000,000 bytes and a best of 0.1 s it
  // reports best_ms 100 and best_MB/s 500.
  void report(benchmark::State& state, std::size_t bytes, std::size_t contacts) const {
    state.counters["best_ms"] = best_ * 1e3;
    if (bytes)
      state.counters["best_MB/s"] = static_cast<double>(bytes) / best_ / 1e6;
    if (contacts)
      state.counters["best_contacts/s"] = static_cast<double>(contacts) / best_;
  }

private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point began_;
  // A starting value far above any real iteration, so the first stop replaces it.
  double best_ = 1e9;
};

// The list exists before the timing loop begins, so generating it is not measured. Two figures
// come out: the library's mean rates over all iterations and the best single load from Fastest.
void BM_LoadContacts(benchmark::State& state) {
  const ListFile& file = listFile();
  std::size_t loaded = 0;
  Fastest fastest;
  for (auto _ : state) {
    fastest.start();
    auto got = morvel::loadContacts(file.path);
    fastest.stop();
    if (got.error) {
      state.SkipWithError(got.error->detail.c_str());
      return;
    }
    loaded = got.value.size();
    state.PauseTiming(); // freeing the list is the caller's business
    // Must stay between the pause and the resume; otherwise `got` would be freed at the end of the
    // scope, inside the timed part.
    got = {};
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size * state.iterations()));
  state.counters["contacts/s"] =
      benchmark::Counter(static_cast<double>(loaded) * runs, benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(file.size) / 1e6;
  fastest.report(state, file.size, loaded);
}
BENCHMARK(BM_LoadContacts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The baseline for BM_LoadContacts: the same file read whole into one buffer, without parsing.
// Allocating and zero-filling that buffer is part of the measured time; freeing it falls after
// fastest.stop() and so counts only in the library's mean.
void BM_ReadFileOnly(benchmark::State& state) {
  const ListFile& file = listFile();
  Fastest fastest;
  for (auto _ : state) {
    fastest.start();
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // read may return less than asked for, so the loop continues from `done` until the buffer is
    // full, and ends early on an error or end of file.
    for (ssize_t n;
         done < data.size() && (n = ::read(fd, data.data() + done, data.size() - done)) > 0;)
      done += static_cast<std::size_t>(n);
    ::close(fd);
    // Keeps the compiler from treating the buffer as unused.
    benchmark::DoNotOptimize(data.data());
    fastest.stop();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size * state.iterations()));
  fastest.report(state, file.size, 0);
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadContactsPeakMemory(benchmark::State& state) {
  const ListFile& file = listFile();
  long kib = -1;
  for (auto _ : state)
    kib = measurePeakKiB(file.path);
  if (kib < 0) {
    state.SkipWithError("the measuring child failed");
    return;
  }
  state.counters["peak_MiB"] = static_cast<double>(kib) / 1024.0;
  // KiB turned into bytes and divided by the file size: a peak of 102,400 KiB on a file of
  // 52,428,800 bytes gives 2.0.
  state.counters["peak_per_file_size"] =
      static_cast<double>(kib) * 1024.0 / static_cast<double>(file.size);
}
// One iteration, since each starts a process that loads the whole list. Real time is used because
// the work happens in the child, where this process's CPU clock would not see it.
BENCHMARK(BM_LoadContactsPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Numbers as lists hold them: mobiles of several countries, written with and without "+", in
// groups, with "00", some without a country code, and a few that are not numbers at all.
morvel::ContactList numberList(std::size_t count) {
  std::mt19937 rng(99);
  const auto d = [&](int n) { return digits(rng, n); };
  // Gives one digit from 2 to 9, used where a +1 number's area code or exchange begins, as neither
  // may start with 0 or 1.
  const auto nz = [&] { return std::to_string(2 + rng() % 8); };
  morvel::ContactList list;
  for (std::size_t i = 0; i < count; ++i) {
    std::string phone;
    // Twelve equal chances: three go to spaced +86 mobiles, one to each of the other numbered
    // forms, and the last is split between +1 800 numbers and text that is not a phone number.
    switch (rng() % 12) {
    case 0:
    case 1:
    case 2:
      phone = "+86 13" + d(1) + " " + d(4) + " " + d(4);
      break;
    case 3:
      phone = "0086" + std::string("15") + d(9);
      break;
    case 4:
      phone = "+1 (" + nz() + d(2) + ") " + nz() + d(2) + "-" + d(4);
      break;
    case 5:
      phone = "+44 7" + std::to_string(4 + rng() % 6) + d(2) + " " + d(6);
      break;
    case 6:
      phone = "+91 9" + d(4) + " " + d(5);
      break;
    case 7:
      phone = "+49 15" + d(1) + " " + d(8);
      break;
    case 8:
      phone = "5511 9" + d(4) + "-" + d(4);
      break;
    case 9:
      // Eleven digits in all (two, one, four, four) and no country code, so how this form is read
      // depends on the region given to checkList.
      phone = std::to_string(13 + rng() % 7) + d(1) + " " + d(4) + " " + d(4);
      break;
    case 10:
      phone = "015" + d(1) + " " + d(8);
      break;
    default:
      // A long number in the exponent form spreadsheets use, with most of its digits lost.
      phone = rng() % 2 ? "+1 800 " + d(3) + " " + d(4) : "8.6138E+12";
      break;
    }
    list.add("name", phone);
  }
  return list;
}

// Checking a list's numbers, as an import does before it answers, with numbers without a country
// code read as international alone, or also as numbers of a region.
void BM_CheckNumbers(benchmark::State& state, const char* region) {
  const morvel::ContactList list = numberList(static_cast<std::size_t>(state.range(0)));
  // This untimed call pays the one-off cost, which would otherwise land in the first measured
  // iteration.
  morvel::phones::checkList(list, region); // the patterns compile once per process
  Fastest fastest;
  std::size_t problems = 0;
  for (auto _ : state) {
    fastest.start();
    const auto checked = morvel::phones::checkList(list, region);
    fastest.stop();
    // Counted after fastest.stop(), so the best time covers checkList alone, while the mean rate
    // also includes this pass.
    problems = static_cast<std::size_t>(
        std::count_if(checked.begin(), checked.end(), [](const auto& c) { return !c.ok(); }));
  }
  state.counters["numbers/s"] =
      benchmark::Counter(static_cast<double>(list.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["problems"] = static_cast<double>(problems);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The value
  // describes the machine; it is not passed to checkList.
  state.counters["threads"] = std::max(1u, std::thread::hardware_concurrency());
  fastest.report(state, 0, list.size());
}
BENCHMARK_CAPTURE(BM_CheckNumbers, no_region, "")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_CheckNumbers, CN, "CN")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_CheckNumbers, DE, "DE")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The loader as the user meets it: a whole process that reads the list and frees it again.
int loadChild(const char* path) {
  auto got = morvel::loadContacts(path);
  return !got.error && got.value.size() == kContacts ? 0 : 1;
}

struct ProcessRun {
  double seconds = 0;
  double cpuSeconds = 0; // user and system, all threads
  double peakMiB = 0;
  double minorFaults = 0;
};

// Runs one program to its end and returns its cost. args[0] must be a path, since execv does not
// search PATH. The argv pointers refer to the strings in args, which stay alive throughout the
// call.
ProcessRun runProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's output is thrown away so that it cannot mix with the comparison table.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 reports the usage of this one child. The totals getrusage keeps for all children would
  // carry the largest peak from one run into the next.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A run that fails early would look fast, so it throws instead of returning a sample.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB.
  return {seconds, secs(usage.ru_utime) + secs(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(usage.ru_minflt)};
}

using morvel::bench::median;

// Returns 0 if the file cannot be read. The comparisons print it before and after, to show how
// busy the machine was meanwhile.
double loadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Whole processes, ours and Go's, on the same file, in alternating order.
int versusGo(const std::string& goProgram, int rounds) {
  const ListFile& file = listFile();
  // /proc/self/exe is resolved in the forked child, which is still this binary at that point, so
  // our side measures exactly the build that is running.
  const std::vector<std::string> oursArgs = {"/proc/self/exe", kLoadChildFlag, file.path};
  const std::vector<std::string> goArgs = {goProgram, file.path};
  runProcess(oursArgs); // the file into the page cache for both
  std::vector<double> ourSeconds, goSeconds, ourPeak, goPeak, ourCpu, goCpu, ourFaults, goFaults;
  const double loadBefore = loadAverage();
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      // Decides who goes first: in even rounds side 0 is ours, in odd rounds side 0 is Go. Either
      // way each side runs once per round.
      const bool oursNow = (side == 0) == (r % 2 == 0);
      const auto run = runProcess(oursNow ? oursArgs : goArgs);
      (oursNow ? ourSeconds : goSeconds).push_back(run.seconds);
      (oursNow ? ourPeak : goPeak).push_back(run.peakMiB);
      (oursNow ? ourCpu : goCpu).push_back(run.cpuSeconds);
      (oursNow ? ourFaults : goFaults).push_back(run.minorFaults);
    }
  }
  const double mb = static_cast<double>(file.size) / 1e6;
  // Throughput is file size over median wall time: 50 MB in 0.05 s is 1000 MB/s. For the two
  // throughput rows a ratio above 1 favours ours; for memory and page faults a ratio below 1 does.
  const double ours = mb / median(ourSeconds), go = mb / median(goSeconds);
  const double ourMiB = median(ourPeak), goMiB = median(goPeak);
  const double oursCpu = mb / median(ourCpu), goCpuRate = mb / median(goCpu);
  std::printf("whole process on %.1f MB, %d contacts, %d rounds, load average %.2f -> %.2f\n"
              "%-22s %12s %12s %8s %8s\n"
              "%-22s %12.0f %12.0f %8.2f %8s\n"
              "%-22s %12.0f %12.0f %8.2f %8s\n"
              "%-22s %12.1f %12.1f %8.2f %8s\n"
              "%-22s %12.0f %12.0f %8.2f\n",
              mb, kContacts, rounds, loadBefore, loadAverage(), "median", "ours", "Go", "ratio",
              "goal", "throughput MB/s", ours, go, ours / go, ">= 10", "  per CPU second (MB)",
              oursCpu, goCpuRate, oursCpu / goCpuRate, "", "peak resident MiB", ourMiB, goMiB,
              ourMiB / goMiB, "<= 0.5", "minor page faults", median(ourFaults), median(goFaults),
              median(ourFaults) / median(goFaults));
  return 0;
}

// The preview of one contact as the page asks for it while the user types: the template parsed
// against the list's titles, then made for that contact. 10,000 characters, 20 fields, 3 variants.
void BM_PreviewOneContact(benchmark::State& state) {
  std::string csv;
  // A header of 24 titles in which column 1 is the phone column and the others are named by their
  // index.
  for (int j = 0; j < 24; ++j)
    csv += (j == 1 ? std::string("手机号") : "列" + std::to_string(j)) + (j < 23 ? "," : "\n");
  std::mt19937 rng(5);
  for (int i = 0; i < 1000; ++i) {
    for (int j = 0; j < 24; ++j)
      csv += (j == 1 ? "+86138" + digits(rng, 8) : "值" + digits(rng, 6)) + (j < 23 ? "," : "\n");
  }
  const auto list = morvel::parseContacts(csv);
  const morvel::Columns columns = morvel::detectColumns(list.value);
  std::string tmpl;
  for (int k = 0; tmpl.size() < 10'000; ++k) {
    tmpl += "您好，这是第 " + std::to_string(k) + " 段 text with some words and emoji 🙂 ";
    // Column 1 bears the phone title, so there is no 列1 to refer to, and k = 1 uses 列23 instead.
    // The fields are then 0, 2 to 19 and 23: twenty distinct ones, which the check in the loop
    // relies on.
    if (k < 20)
      tmpl += "{{ 列" + std::to_string(k == 1 ? 23 : k) + " }} ";
    // Every seventh paragraph, starting with the first, adds a choice of three greetings.
    if (k % 7 == 0)
      tmpl += "{{早上好|下午好|晚上好}} ";
  }
  tmpl.resize(10'000);
  Fastest fastest;
  std::size_t bytes = 0;
  for (auto _ : state) {
    fastest.start();
    const auto parsed = morvel::app::Template::parse(tmpl, columns);
    std::string missing;
    // Parsing and rendering are timed together. The arguments are the same on each iteration, so
    // each renders the same contact.
    const std::string message = parsed.value.render(list.value, 500, 0x5eed, &missing);
    fastest.stop();
    // Guards the figure: a template that failed to parse, lacked a value or used fewer fields
    // would render less work, so the benchmark is skipped with an error.
    if (parsed.error || !missing.empty() || parsed.value.fields().size() != 20) {
      state.SkipWithError("the template does not use its 20 fields");
      return;
    }
    bytes = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.counters["template_chars"] = static_cast<double>(tmpl.size());
  state.counters["message_bytes"] = static_cast<double>(bytes);
  fastest.report(state, 0, 0);
}
BENCHMARK(BM_PreviewOneContact)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The extra entry and the four columns are part of the check, so a load that dropped a row or
// column fails the run instead of counting as fast.
int sheetChild(const char* path) {
  auto got = morvel::loadContacts(path);
  return !got.error && got.value.size() == kSheetRows + 1 && got.value.columns() == 4 ? 0 : 1;
}

// Whole processes, ours and openpyxl's read-only mode, on one workbook it wrote, in alternating
// order.
int versusOpenpyxl(const std::string& script, int rounds) {
  const std::string path =
      (fs::temp_directory_path() / ("sheet-bench-" + std::to_string(::getpid()) + ".xlsx"))
          .string();
  // The script creates the workbook first, and both sides then read that same file. If this step
  // fails, runProcess throws and nothing is compared.
  runProcess({"/usr/bin/python3", script, "write", path, std::to_string(kSheetRows)});
  const std::vector<std::string> oursArgs = {"/proc/self/exe", kSheetChildFlag, path};
  const std::vector<std::string> theirArgs = {"/usr/bin/python3", script, "read", path};
  // An unrecorded run, so that the first measured one does not alone pay for bringing the file and
  // program into the page cache.
  runProcess(oursArgs);
  std::vector<double> ourSeconds, theirSeconds, ourPeak, theirPeak, ourCpu, theirCpu;
  const double loadBefore = loadAverage();
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (side == 0) == (r % 2 == 0);
      const auto run = runProcess(oursNow ? oursArgs : theirArgs);
      (oursNow ? ourSeconds : theirSeconds).push_back(run.seconds);
      (oursNow ? ourPeak : theirPeak).push_back(run.peakMiB);
      (oursNow ? ourCpu : theirCpu).push_back(run.cpuSeconds);
    }
  }
  // The size has to be taken before the file is removed on the next line.
  const double size = static_cast<double>(fs::file_size(path)) / 1e6;
  fs::remove(path);
  // Unlike versusGo, this compares seconds directly, so a ratio below 1 favours ours in all three
  // rows.
  const double ours = median(ourSeconds), theirs = median(theirSeconds);
  std::printf("whole process on a %.1f MB .xlsx, %d rows of 4 columns, %d rounds, load average "
              "%.2f -> %.2f\n"
              "%-22s %12s %12s %8s %8s\n"
              "%-22s %12.3f %12.3f %8.3f %8s\n"
              "%-22s %12.3f %12.3f %8.3f\n"
              "%-22s %12.1f %12.1f %8.2f %8s\n",
              size, kSheetRows, rounds, loadBefore, loadAverage(), "median", "ours", "openpyxl",
              "ratio", "goal", "wall seconds", ours, theirs, ours / theirs, "<= 0.2", "CPU seconds",
              median(ourCpu), median(theirCpu), median(ourCpu) / median(theirCpu),
              "peak resident MiB", median(ourPeak), median(theirPeak),
              median(ourPeak) / median(theirPeak), "<= 1");
  return 0;
}

} // namespace

// The special modes are tried first and return at once, because the benchmark library would reject
// their flags as unrecognized. Child modes need exactly one argument after the flag; the
// comparisons also take an optional round count.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kSheetChildFlag) == 0)
    return sheetChild(argv[2]);
  // Five rounds by default, and at least one: atoi gives 0 for text that is not a number, which
  // max raises to 1.
  if (argc >= 3 && std::strcmp(argv[1], kVersusOpenpyxlFlag) == 0)
    return versusOpenpyxl(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  if (argc == 3 && std::strcmp(argv[1], kPeakChildFlag) == 0)
    return peakChild(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], kLoadChildFlag) == 0)
    return loadChild(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], kVersusGoFlag) == 0)
    return versusGo(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 9);
  if (argc == 3 && std::strcmp(argv[1], kWriteListFlag) == 0)
    return writeList(argv[2]) > 0 ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the run here with status 1, before any benchmark starts or the
  // million-row list is generated.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
