// The send loop's own cost per contact: a run against the local stand-in, minus the pauses it
// drew, the typing script's timer pauses and the stand-in pages' own time to show the chat.
// Beside it, what the run's journal on disk costs each contact (Enter on record, then the outcome).
//
//   CHROME_PATH=/usr/bin/chromium xvfb-run -a out/bench/bench/send/bench_send [contacts]

#include "app/internal.h"
#include "journal/journal.h"
#include "testsupport/standin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace morvel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);

  testsupport::StandIn standIn;
  ContactList contacts;
  for (int i = 0; i < count; ++i) {
    const std::string phone = "86138" + std::to_string(10000000 + i);
    standIn.set(phone, testsupport::Chat::ViaLink);
    contacts.add("联系人 " + std::to_string(i), "+" + phone);
  }

  auto launched = browser::launchBrowser({.headless = false});
  auto page = browser::openPage(launched, standIn.url());
  page.waitLoad();
  const double loginPageMs = standIn.pageMs();

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench_send_" + std::to_string(getpid()));
  auto opened = journal::Journal::open((dir / "journal.db").string(), 0);
  if (!opened) {
    std::fprintf(stderr, "journal: %s\n", opened.error->detail.c_str());
    return 1;
  }
  auto& journal = *opened.value;
  const auto run = journal.beginRun("你好 {{name}}!", {}, 0, contacts.size(), [&](std::size_t i) {
    return journal::NewEntry{contacts[i].Name, contacts[i].Phone, {}, "m", {}, {}};
  });
  std::vector<double> journalMs(contacts.size(), 0.0);
  const auto timed = [&](std::size_t i, auto&& write) {
    const auto t0 = Clock::now();
    write();
    journalMs[i] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  double pausedMs = 0;
  app::SendHooks hooks;
  hooks.beforeEnter = [&](std::size_t i) {
    bool recorded = false;
    timed(i, [&] {
      recorded = journal.markEnter(run, std::int64_t(i), 1);
      if (!recorded)
        std::fprintf(stderr, "journal: %s\n", journal.takeProblem().c_str());
    });
    return recorded;
  };
  hooks.onResult = [&](std::size_t i, std::size_t, const app::WorkItem&, const app::Outcome& o) {
    timed(i, [&] {
      journal.markOutcome(run, std::int64_t(i),
                          o.sent() ? journal::Status::Sent : journal::Status::NotSent, o.code,
                          o.detail, 2);
    });
  };
  hooks.pause = [&](std::chrono::milliseconds d) {
    pausedMs += static_cast<double>(d.count());
    std::this_thread::sleep_for(d);
  };

  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  const auto start = Clock::now();
  const auto unsent = app::sendMessages(page, contacts, "你好 {{name}}!", standIn.url(), hooks);
  const double runMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (quiet)
    std::fclose(quiet);

  double typingMs = 0;
  for (const auto& d : standIn.deliveries())
    typingMs += d.timerMs;
  const double pageMs = standIn.pageMs() - loginPageMs;
  std::sort(journalMs.begin(), journalMs.end());
  const double journalMedian = journalMs.empty() ? 0 : journalMs[journalMs.size() / 2];
  opened.value.reset();
  std::filesystem::remove_all(dir);
  const double n = count;
  const double perContact = (runMs - pausedMs - typingMs) / n;
  std::fprintf(stderr,
               "contacts %d, unsent %zu, delivered %zu\n"
               "run per contact                  %8.1f ms\n"
               "  drawn pauses per contact       %8.1f ms\n"
               "  typing pauses per contact      %8.1f ms\n"
               "run minus pauses per contact     %8.1f ms\n"
               "stand-in navigation-to-chat      %8.1f ms\n"
               "overhead per contact             %8.1f ms (target <= 50)\n"
               "  of which the journal, median   %8.2f ms (target <= 5)\n",
               count, unsent.size(), standIn.deliveries().size(), runMs / n, pausedMs / n,
               typingMs / n, perContact, pageMs / n, perContact - pageMs / n, journalMedian);
  return unsent.empty() ? 0 : 1;
}
