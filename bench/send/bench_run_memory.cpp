// What a large run holds in memory: a list of a million contacts is imported and started through
// the App as the page does it, against the local stand-in, and stopped after its first contact.
// The figures are the peak resident sizes of the import and of the run's start beyond what the
// logged-in program held before the import, next to the file's size.
//
//   CHROME_PATH=/usr/bin/chromium xvfb-run -a out/bench/bench/send/bench_run_memory [contacts]

#include "app/app.h"
#include "app/app_testing.h"
#include "testsupport/standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

using namespace morvel;
using morvel::app::testing::pageAnswer;
using morvel::app::testing::usePage;

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

// Names of a usual length in both scripts, a mobile number each, every one different.
std::size_t writeList(const std::string& path, int count) {
  static const char* const kNames[] = {"王秀英",
                                       "李明",
                                       "Christopher Henderson",
                                       "Mary Smith",
                                       "欧阳娜 (Jessica)",
                                       "Daniel O'Connor - Acme Trading"};
  std::mt19937 rng(5);
  std::string data;
  for (int i = 0; i < count; ++i) {
    data += kNames[rng() % std::size(kNames)];
    data += ",+86 138 ";
    data += std::to_string(10000000 + i);
    data += '\n';
  }
  std::ofstream(path, std::ios::binary) << data;
  return data.size();
}

} // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench_run_memory_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string list = (dir / "list.csv").string();
  const std::size_t fileBytes = writeList(list, count);

  int status = 1;
  {
    testsupport::StandIn standIn;
    standIn.set("8613810000000", testsupport::Chat::ViaLink);
    App* self = nullptr;
    App app({.webClientUrl = standIn.url(),
             .journalPath = (dir / "journal.db").string(),
             .onStep = [&](std::string_view step) {
               if (step == "contact")
                 self->StopSending();
             }});
    self = &app;
    if (!app.LoginWhatsApp().error) {
      const long idle = statusKiB("VmRSS");
      std::ofstream("/proc/self/clear_refs") << "5"; // the peak counts from here
      const auto imported = app.LoadContactsOnly(list);
      const long importPeak = statusKiB("VmHWM");
      std::ofstream("/proc/self/clear_refs") << "5";
      // The run's own line per contact is not the figure; the figures go to standard error.
      std::freopen("/dev/null", "w", stdout);
      const auto answer = pageAnswer(app.Send(list, "你好 {{name}}，这是一条测试消息。"));
      const long runPeak = statusKiB("VmHWM");
      const double fileMiB = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
      const auto beyond = [&](long peak) { return static_cast<double>(peak - idle) / 1024.0; };
      std::fprintf(stderr,
                   "contacts %d (imported %d), file %.1f MiB, idle %.1f MiB, answer %s\n"
                   "import peak beyond idle %.1f MiB = %.2f x the file\n"
                   "run peak beyond idle    %.1f MiB = %.2f x the file (goal <= 3)\n",
                   count, imported.value, fileMiB, static_cast<double>(idle) / 1024.0,
                   answer.value("code", "?").c_str(), beyond(importPeak),
                   beyond(importPeak) / fileMiB, beyond(runPeak), beyond(runPeak) / fileMiB);
      status = imported.error ? 1 : 0;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
