// The send loop per contact at the fast pace, against the local stand-in in both of its shapes:
// the chat right after the load, and a link page first. For each pair of Enters in a row, the
// wall time between them beside the two pauses drawn in between; the difference is the run's
// overhead. Of that, the typing script's own timer pauses and the stand-in pages' own time to
// show the chat are taken out, and what is left is the loop's own cost. Beside it, what the run's
// journal on disk costs each contact (Enter on record, then the outcome).
//
//   CHROME_PATH=/usr/bin/chromium xvfb-run -a out/bench/bench/send/bench_send [contacts per shape]

#include "app/app_testing.h"
#include "app/internal.h"
#include "bench/stats.h"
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

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

using morvel::bench::median;

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v)
    sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

struct Shape {
  const char* name;
  testsupport::Chat chat;
  double goalMs; // overhead from Enter to Enter
};

struct Figures {
  std::size_t unsent = 0, delivered = 0;
  std::vector<double> enterToEnter, pauses, overhead, journal;
  double typingPerContact = 0, pagePerContact = 0;
};

Figures runShape(browser::Page& page, testsupport::StandIn& standIn, journal::Journal& journal,
                 const Shape& shape, int count, int round) {
  ContactList contacts;
  for (int i = 0; i < count; ++i) {
    const std::string phone = "86" + std::to_string(13000000000 + round * 1000000 + i);
    standIn.set(phone, shape.chat);
    contacts.add("联系人 " + std::to_string(i), "+" + phone);
  }
  const auto run = journal.beginRun("你好 {{name}}!", {}, 0, contacts.size(), [&](std::size_t i) {
    return journal::NewEntry{contacts[i].Name, contacts[i].Phone, {}, "m", {}, {}};
  });

  Figures f;
  std::vector<Clock::time_point> enters;
  struct Wait {
    Clock::time_point at;
    Clock::duration length;
  };
  std::vector<Wait> waits;
  const auto timed = [&](auto&& write) {
    const auto t0 = Clock::now();
    write();
    return ms(Clock::now() - t0);
  };
  std::vector<double> journalMs(contacts.size(), 0.0);

  app::SendHooks hooks;
  hooks.beforeEnter = [&](std::size_t i) {
    bool recorded = false;
    journalMs[i] += timed([&] { recorded = journal.markEnter(run, std::int64_t(i), 1); });
    enters.push_back(Clock::now());
    return recorded;
  };
  hooks.onResult = [&](std::size_t i, std::size_t, const app::WorkItem&, const app::Outcome& o) {
    journalMs[i] += timed([&] {
      journal.markOutcome(run, std::int64_t(i),
                          o.sent() ? journal::Status::Sent : journal::Status::NotSent, o.code,
                          o.detail, 2);
    });
  };
  // The loop's own clock, noting each pause it waits.
  hooks.clock.waitUntil = [&](Clock::time_point until, const app::StopSignal*) {
    const auto now = Clock::now();
    waits.push_back({now, std::max(until - now, Clock::duration::zero())});
    std::this_thread::sleep_until(until);
    return true;
  };

  const std::size_t deliveredBefore = standIn.deliveries().size();
  const double pageBefore = standIn.pageMs();
  const auto unsent =
      app::testing::sendMessages(page, contacts, "你好 {{name}}!", standIn.url(), hooks);
  f.unsent = unsent.size();

  const auto delivered = standIn.deliveries();
  f.delivered = delivered.size() - deliveredBefore;
  double typing = 0;
  for (std::size_t i = deliveredBefore; i < delivered.size(); ++i)
    typing += delivered[i].timerMs;
  f.typingPerContact = typing / count;
  f.pagePerContact = (standIn.pageMs() - pageBefore) / count;

  for (std::size_t k = 1; k < enters.size(); ++k) {
    double paused = 0;
    for (const auto& w : waits)
      if (w.at >= enters[k - 1] && w.at < enters[k])
        paused += ms(w.length);
    const double wall = ms(enters[k] - enters[k - 1]);
    f.enterToEnter.push_back(wall);
    f.pauses.push_back(paused);
    f.overhead.push_back(wall - paused);
  }
  f.journal = journalMs;
  return f;
}

} // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);

  testsupport::StandIn standIn;
  auto launched = browser::launchBrowser({.headless = false});
  auto page = browser::openPage(launched, standIn.url());
  page.waitLoad();

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench_send_" + std::to_string(getpid()));
  auto opened = journal::Journal::open((dir / "journal.db").string(), 0);
  if (!opened) {
    std::fprintf(stderr, "journal: %s\n", opened.error->detail.c_str());
    return 1;
  }

  const Shape shapes[] = {{"chat directly", testsupport::Chat::Opens, 400},
                          {"link page first", testsupport::Chat::ViaLink, 600}};
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  std::vector<Figures> figures;
  int round = 0;
  for (const auto& shape : shapes)
    figures.push_back(runShape(page, standIn, *opened.value, shape, count, ++round));
  if (quiet)
    std::fclose(quiet);
  opened.value.reset();
  std::filesystem::remove_all(dir);

  bool ok = true;
  std::fprintf(stderr, "fast pace, %d contacts per shape; medians over the Enters in a row\n",
               count);
  for (std::size_t s = 0; s < figures.size(); ++s) {
    const auto& f = figures[s];
    const double overhead = median(f.overhead);
    const double own = overhead - f.typingPerContact - f.pagePerContact;
    std::fprintf(stderr,
                 "%s: unsent %zu, delivered %zu\n"
                 "  Enter to Enter                   %8.1f ms\n"
                 "  the two pauses between them      %8.1f ms\n"
                 "  overhead (the difference)        %8.1f ms (target <= %.0f)\n"
                 "    typing's own timer pauses      %8.1f ms\n"
                 "    stand-in pages showing a chat  %8.1f ms\n"
                 "    the loop's own cost            %8.1f ms (target <= 50)\n"
                 "    of which the journal, median   %8.2f ms (target <= 5)\n",
                 shapes[s].name, f.unsent, f.delivered, median(f.enterToEnter), median(f.pauses),
                 overhead, shapes[s].goalMs, f.typingPerContact, f.pagePerContact, own,
                 median(f.journal));
    std::fprintf(stderr, "  overhead mean %.1f ms, p90 %.1f ms\n", mean(f.overhead), [&] {
      auto v = f.overhead;
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() * 9 / 10];
    }());
    ok = ok && f.unsent == 0;
  }
  return ok ? 0 : 1;
}
