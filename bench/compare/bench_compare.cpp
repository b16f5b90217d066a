// Our driver against Playwright, side by side in one run: the same Debian Chromium, the same local
// pages, interleaved rounds in alternating order. Our side uses only the driver's public API and
// the app's send loop; Playwright's side and the bare protocol client's floor are Node scripts
// beside this file. Run it through bench/compare/run, which installs playwright-core.
//
//   bench_compare --node-modules <dir> --scripts <dir> [--rounds 7] [--json result.json]

#include "app/app_testing.h"
#include "app/internal.h"
#include "app/results.h"
#include "bench/stats.h"
#include "browser/browser.h"
#include "testsupport/http_server.h"
#include "testsupport/standin.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawnp in runNode, so the Node scripts inherit this process's environment,
// including the CHROME_PATH that main may set.
extern char** environ;

namespace {

using namespace morvel;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Request;
using testsupport::Response;
using Clock = std::chrono::steady_clock;

// Samples taken per operation in each round. COMPARE_STEPS=1 also prints both sides' send-loop
// steps.
constexpr int kEvaluate = 50;
// The counts for evaluate, key, navigate, find and click also go to the Node scripts through
// main's base config, so changing one here changes it for both sides.
constexpr int kKey = 50;
constexpr int kNavigate = 15;
constexpr int kFind = 8;
constexpr int kClick = 15;
// Not sent as a number: Playwright's side learns it from the length of the contacts array. It must
// stay at or below 100, because contactsFor gives each round a block of 100 phone numbers.
constexpr int kContacts = 5;
constexpr auto kNodeLimit = 180s;
// The line break matters: it gives each message two lines, so both sides have to handle a break
// within a message as well as plain text.
const std::string kTemplate = "你好 {{name}}!\n祝你今天愉快";

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
// Uses the system clock rather than the steady one, because these values are subtracted from times
// the page reports on the epoch clock. Durations measured wholly in this process use msSince
// instead.
double epochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Pages {
  testsupport::HttpServer server;
  testsupport::StandIn standIn{{}, testsupport::Chat::ViaLink};
  Pages() {
    // The handler captures the body by value because it runs long after this constructor's
    // arguments are gone.
    auto html = [this](const std::string& path, const std::string& body) {
      server.route(path, [body](const Request&) { return Response{200, "text/html", body}; });
    };
    // The autofocused input gives the key presses in ours() a field to land in. /a and /b differ
    // only in title, so navigation can alternate between two URLs of equal weight.
    html("/a", "<!doctype html><title>a</title><input id=i autofocus>");
    html("/b", "<!doctype html><title>b</title><input id=i autofocus>");
    // The element appears 50 ms after the load event; the page notes when, on the epoch clock.
    html("/late", "<!doctype html><script>addEventListener('load', () => setTimeout(() => {"
                  "const p = document.createElement('p'); p.id = 'late'; document.body.append(p);"
                  "window.appearedAt = performance.timeOrigin + performance.now(); }, 50));"
                  "</script>");
    // The page counts its own clicks, which lets ours() check afterwards that every timed click
    // really reached the button.
    html("/click", "<!doctype html><title>click</title><button id=b style='margin:200px'"
                   " onclick='window.clicks = (window.clicks || 0) + 1'>go</button>");
  }
  std::string base() const { return server.url(); }
};

struct Contacts {
  ContactList list;
  json forNode = json::array();
};

Contacts contactsFor(Pages& pages, const std::string& prefix, int round) {
  Contacts c;
  for (int i = 0; i < kContacts; ++i) {
    const std::string phone = prefix + std::to_string(1000000 + round * 100 + i);
    pages.standIn.set(phone, testsupport::Chat::ViaLink);
    Contact contact{"联系人 " + std::to_string(i), "+" + phone};
    json lines = json::array();
    const std::string message = app::applyTemplate(kTemplate, contact.Name);
    // Splits the message at line breaks, keeping empty lines. For "a\nb" (size 3) it takes 0..1,
    // then 2..3, and stops at s = 4. The min turns find's npos into the end of the string, and s
    // <= size lets a trailing break yield a final empty line.
    for (std::size_t s = 0, e; s <= message.size(); s = e + 1) {
      e = std::min(message.find('\n', s), message.size());
      lines.push_back(message.substr(s, e - s));
    }
    c.forNode.push_back({{"address", app::sendAddress(pages.standIn.url(), contact.Phone)},
                         {"message", message},
                         {"lines", lines}});
    c.list.add(contact.Name, contact.Phone);
  }
  return c;
}

// The typing script's own timer pauses in the messages delivered since `before`, once all
// `count` have arrived (the page reports them on its own).
double typingPausesSince(const Pages& pages, std::size_t before, std::size_t count) {
  const auto deadline = Clock::now() + 5s;
  auto got = pages.standIn.deliveries();
  while (got.size() < before + count && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    got = pages.standIn.deliveries();
  }
  if (got.size() < before + count)
    throw std::runtime_error("messages did not arrive at the stand-in");
  double ms = 0;
  for (std::size_t i = before; i < got.size(); ++i)
    ms += got[i].timerMs;
  return ms;
}

struct SendLoop {
  double perContact = 0; // minus the typing script's timer pauses
  double pagePerContact = 0;
};

// Turns one timed loop into per-contact figures. With 2000 ms elapsed, 500 ms of typing timers and
// 5 contacts, perContact is (2000 - 500) / 5 = 300 ms. The typing sum is taken first because it
// waits for all deliveries, so the page time is read only once every message has arrived.
SendLoop accountSendLoop(const Pages& pages, double elapsedMs, std::size_t deliveredBefore,
                         double pageMsBefore) {
  const double typing = typingPausesSince(pages, deliveredBefore, kContacts);
  return {(elapsedMs - typing) / kContacts, (pages.standIn.pageMs() - pageMsBefore) / kContacts};
}

using Samples = std::map<std::string, std::vector<double>>;

// The document's own milestones on the epoch clock: navigation start, first response byte,
// parsed, load event done.
json documentTimes(browser::Page& page) {
  // The script returns the array as a JSON string, hence the second parse here after the driver
  // has already decoded the result.
  return json::parse(page.evaluateScript("() => { const t = performance.timing; return "
                                         "JSON.stringify([t.navigationStart, t.responseStart, "
                                         "t.domInteractive, t.loadEventEnd]); }",
                                         nullptr)
                         .get<std::string>());
}

// COMPARE_STEPS=1: the send loop's steps done one by one through the driver, timed, to show
// where the loop's own cost goes; with a timeline of each contact's first steps beside the
// documents' own milestones (ms from the navigate call; the reads of those milestones are not
// in the step times). Not part of the figures.
void sendLoopSteps(Pages& pages, browser::Page& page, int round) {
  const auto contacts = contactsFor(pages, "86137", round);
  std::map<std::string, double> steps;
  auto t = Clock::now();
  double origin = 0;
  std::string timeline;
  // Charges the time since `t` to the named step, adding up over all contacts, and restarts `t`
  // last so that the formatting is not charged to the next step.
  const auto step = [&](const char* name) {
    steps[name] += msSince(t);
    timeline.append(" ").append(name).append("@").append(
        std::to_string(static_cast<int>(epochMs() - origin)));
    t = Clock::now();
  };
  const auto milestones = [&](const char* document) {
    timeline += std::string(" | ") + document;
    for (const auto& at : documentTimes(page))
      timeline.append(" ").append(std::to_string(static_cast<int>(at.get<double>() - origin)));
    timeline += " |";
    // Restarting the clock here keeps the documentTimes round trip out of the step that follows.
    t = Clock::now();
  };
  for (const auto& c : contacts.list) {
    // Each contact gets its own zero point, so the timelines of different contacts can be laid
    // side by side.
    origin = epochMs();
    timeline = "timeline:";
    t = Clock::now();
    page.navigate(app::sendAddress(pages.standIn.url(), c.Phone));
    step("navigate");
    page.waitLoad();
    step("waitLoad");
    auto link = page.findElement(app::chatLinkSelector(pages.standIn.url()));
    step("findLink");
    milestones("link page");
    page.clickElement(link);
    step("click");
    page.waitLoad();
    step("waitLoad2");
    page.findElement("#main");
    step("findMain");
    milestones("chat page");
    std::fprintf(stderr, "%s\n", timeline.c_str());
    app::testing::inputText(page, app::applyTemplate(kTemplate, c.Name));
    step("type");
    page.pressKey("Enter");
    step("enter");
    page.evaluateScript("() => document.querySelector('#box').textContent", nullptr);
    step("check");
  }
  // The sums come out in the map's alphabetical order, not in the order the steps ran; the
  // timelines above show the sequence.
  std::string line = "our steps, ms per contact:";
  for (const auto& [name, ms] : steps)
    line += " " + name + " " + std::to_string(static_cast<int>(ms / kContacts));
  std::fprintf(stderr, "%s (type includes its timers)\n", line.c_str());
}

// Runs one full round of our side in a fresh browser and appends to the sample vectors, which keep
// growing over the rounds. The keys must match those in main's rows and those the Node script
// prints, or the two sides will not be compared.
void ours(Pages& pages, int round, bool headless, Samples& s) {
  auto t = Clock::now();
  // Ends with the round however it ends, so a failed round leaves no browser behind.
  auto launched = browser::launchBrowser({.headless = headless});
  {
    auto page = browser::openPage(launched, pages.base() + "/a");
    page.waitLoad();
    // Covers starting the browser, opening the page and waiting for its load, not just the process
    // start.
    s["launch"].push_back(msSince(t));

    for (int i = 0; i < kEvaluate; ++i) {
      t = Clock::now();
      page.evaluateScript("(x) => x + 1", 41);
      s["evaluate"].push_back(msSince(t));
    }
    for (int i = 0; i < kKey; ++i) {
      t = Clock::now();
      page.pressKey("Enter");
      s["key"].push_back(msSince(t));
    }
    for (int i = 0; i < kNavigate; ++i) {
      t = Clock::now();
      // Starts with /b because the page is on /a, so each of the timed navigations goes to a
      // different URL than the current one.
      page.navigate(pages.base() + (i % 2 ? "/a" : "/b"));
      page.waitLoad();
      s["navigate"].push_back(msSince(t));
    }
    for (int i = 0; i < kFind; ++i) {
      page.navigate(pages.base() + "/late");
      page.findElement("#late");
      const double found = epochMs();
      // Found time minus the page's own record of when the element appeared, both on the epoch
      // clock. The navigation and the page's 50 ms delay therefore drop out of the sample.
      s["find"].push_back(found -
                          page.evaluateScript("() => window.appearedAt", nullptr).get<double>());
    }
    page.navigate(pages.base() + "/click");
    page.waitLoad();
    for (int i = 0; i < kClick; ++i) {
      // Looked up anew before the clock starts, so the sample holds the click alone.
      auto button = page.findElement("#b");
      t = Clock::now();
      page.clickElement(button);
      s["click"].push_back(msSince(t));
    }
    if (page.evaluateScript("() => window.clicks", nullptr) != kClick)
      throw std::runtime_error("clicks lost");

    const auto contacts = contactsFor(pages, "86138", round);
    const auto delivered = pages.standIn.deliveries().size();
    const double pageMs = pages.standIn.pageMs();
    app::SendHooks zero; // no pauses: the loop's clock never waits
    zero.clock.waitUntil = [](Clock::time_point, const app::StopSignal*) { return true; };
    // The loop's lines would mix into the table.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    t = Clock::now();
    const auto unsent =
        app::testing::sendMessages(page, contacts.list, kTemplate, pages.standIn.url(), zero);
    const double elapsed = msSince(t);
    // The loop's lines may still sit in stdio's buffer. They have to be flushed while descriptor 1
    // still points at /dev/null, or they would surface in the table after the restore.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // A contact that was not sent would make the loop look faster, so the whole run fails instead
    // of recording the sample.
    if (!unsent.empty())
      throw std::runtime_error("our send loop left contacts unsent: " +
                               app::reasonLine(unsent[0].outcome));
    const auto loop = accountSendLoop(pages, elapsed, delivered, pageMs);
    s["sendLoop"].push_back(loop.perContact);
    s["sendLoopPage"].push_back(loop.pagePerContact);
    if (getenv("COMPARE_STEPS"))
      sendLoopSteps(pages, page, round);
  }
}

// Runs `node <script> <config>` and returns the JSON it prints, within kNodeLimit.
json runNode(const std::string& script, const json& config) {
  int out[2];
  // Close-on-exec keeps both original pipe ends out of node. The copy that adddup2 makes on stdout
  // does not carry the flag, so it survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string arg = config.dump();
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                             arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading; while it stayed open, read would never
  // report end of file after node exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  std::string text;
  bool timedOut = false;
  const auto deadline = Clock::now() + kNodeLimit;
  for (;;) {
    // Recomputed on each pass against a fixed deadline, so a script that keeps printing cannot
    // stretch the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      // Both scripts close their browser on SIGTERM; a script that does not gets SIGKILL.
      timedOut = true;
      kill(pid, SIGTERM);
      const auto grace = Clock::now() + 10s;
      while (waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() < grace)
        std::this_thread::sleep_for(20ms);
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0)
      break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut)
    throw std::runtime_error(script + " timed out");
  // Death by a signal counts as failure too, and the output is parsed only after a clean exit with
  // status 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(script + " failed");
  return json::parse(text);
}

void theirs(Pages& pages, int round, const json& base, Samples& s) {
  const auto contacts = contactsFor(pages, "86139", round);
  json config = base;
  config["contacts"] = contacts.forNode;
  const auto delivered = pages.standIn.deliveries().size();
  const double pageMs = pages.standIn.pageMs();
  const json got = runNode(base["scripts"].get<std::string>() + "/theirs.cjs", config);
  // Arrays are per-operation samples and are copied under their own names. sendLoop arrives as a
  // single number, the elapsed time of the whole loop, so it is passed over here and goes through
  // accountSendLoop below, just as ours does.
  for (const auto& [name, values] : got.items())
    if (values.is_array())
      for (const auto& v : values)
        s[name].push_back(v.get<double>());
  const auto loop = accountSendLoop(pages, got["sendLoop"].get<double>(), delivered, pageMs);
  s["sendLoop"].push_back(loop.perContact);
  s["sendLoopPage"].push_back(loop.pagePerContact);
}

void floorClient(const json& base, Samples& s) {
  const json got = runNode(base["scripts"].get<std::string>() + "/floor.cjs", base);
  for (const auto& v : got["navigate"])
    s["navigate"].push_back(v.get<double>());
}

using morvel::bench::median;

// The first match wins. The loop stops one short of the end, so a name given last without a value
// yields the fallback.
std::string argument(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name)
      return argv[i + 1];
  return fallback;
}

} // namespace

// Alternates rounds of the three sides, then prints and saves medians over the samples of all
// rounds. Any exception ends the run with status 1 before the JSON file is written; missing
// directories give status 2.
int main(int argc, char** argv) try {
  const std::string modules = argument(argc, argv, "--node-modules", "");
  const std::string scripts = argument(argc, argv, "--scripts", "");
  // atoi gives 0 for text that is not a number, so the max turns that, like zero or a negative
  // count, into one round.
  const int rounds = std::max(1, std::atoi(argument(argc, argv, "--rounds", "7").c_str()));
  const std::string jsonPath = argument(argc, argv, "--json", "compare.json");
  if (modules.empty() || scripts.empty()) {
    std::fprintf(stderr, "usage: bench_compare --node-modules <dir> --scripts <dir> "
                         "[--rounds 7] [--json file]\n");
    return 2;
  }
  // The final 0 keeps a CHROME_PATH the caller has already set. This has to come before base is
  // built, because base reads the variable back.
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  const bool headless = getenv("DISPLAY") == nullptr;

  Pages pages;
  const json base = {{"modules", modules},
                     {"scripts", scripts},
                     {"chrome", getenv("CHROME_PATH")},
                     {"headless", headless},
                     {"base", pages.base()},
                     {"typingScript", std::string(app::kTypingScript)},
                     {"linkSelector", app::chatLinkSelector(pages.standIn.url())},
                     {"evaluate", kEvaluate},
                     {"key", kKey},
                     {"navigate", kNavigate},
                     {"find", kFind},
                     {"click", kClick}};

  // Each map gathers every round: with 7 rounds, evaluate has 350 samples while launch and
  // sendLoop have 7 each.
  Samples our, their, bare;
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d: %s first\n", r + 1, rounds,
                 r % 2 ? "Playwright" : "ours");
    // Reversing the whole order on odd rounds keeps a drift in machine load from always falling on
    // the same side.
    if (r % 2 == 0) {
      ours(pages, r, headless, our);
      theirs(pages, r, base, their);
      floorClient(base, bare);
    } else {
      floorClient(base, bare);
      theirs(pages, r, base, their);
      ours(pages, r, headless, our);
    }
  }

  struct Row {
    const char* key;
    const char* label;
    // Zero means no goal: the table then shows "-" and the JSON entry has no goal field.
    double goal; // ours/theirs at most
  };
  const Row rows[] = {
      {"launch", "launch to first page ready", 1.0},         {"evaluate", "evaluate", 0.5},
      {"key", "key press (our key-down, their press)", 0.5}, {"navigate", "navigate + load", 1.0},
      {"find", "find, from appearance to found", 0.5},       {"click", "click", 0.0},
      {"sendLoop", "send loop per contact, no pauses", 0.0},
  };
  json result = {{"rounds", rounds},
                 {"headless", headless},
                 {"cpus", std::thread::hardware_concurrency()},
                 {"operations", json::object()}};
  if (std::ifstream load("/proc/loadavg"); load) {
    double one = 0;
    load >> one;
    result["loadAverage"] = one;
  }
  std::printf("%-40s %10s %10s %8s %8s\n", "median ms", "ours", "Playwright", "ratio", "goal");
  for (const auto& row : rows) {
    const double o = median(our[row.key]);
    const double t = median(their[row.key]);
    // A ratio below 1 means ours is faster: 2 ms against 5 ms gives 0.40. A zero median on their
    // side reports 0 instead of dividing by it.
    const double ratio = t > 0 ? o / t : 0;
    char goal[16] = "-";
    if (row.goal > 0)
      std::snprintf(goal, sizeof goal, "<= %.1f", row.goal);
    std::printf("%-40s %10.2f %10.2f %8.2f %8s\n", row.label, o, t, ratio, goal);
    result["operations"][row.key] = {{"ours", o},
                                     {"playwright", t},
                                     {"ratio", ratio},
                                     {"samplesOurs", our[row.key].size()},
                                     {"samplesPlaywright", their[row.key].size()}};
    if (row.goal > 0)
      result["operations"][row.key]["goal"] = row.goal;
  }
  const double floorNav = median(bare["navigate"]);
  const double ourNav = median(our["navigate"]);
  std::printf("%-40s %10.2f %10.2f %8.2f %8s\n", "navigate + load against a bare client", ourNav,
              floorNav, ourNav / floorNav, "<= 1.1");
  result["operations"]["navigateFloor"] = {
      {"ours", ourNav}, {"bareClient", floorNav}, {"ratio", ourNav / floorNav}, {"goal", 1.1}};
  // A difference of two medians, not a median of differences: a send loop of 400 ms with 250 ms of
  // page time leaves 150 ms as the loop's own cost.
  const double ownCost = median(our["sendLoop"]) - median(our["sendLoopPage"]);
  const double theirOwn = median(their["sendLoop"]) - median(their["sendLoopPage"]);
  std::printf("%-40s %10.2f %10.2f %8.2f %8s\n", "send loop's own cost per contact", ownCost,
              theirOwn, ownCost / theirOwn, "<= 50ms");
  result["operations"]["sendLoopOwnCost"] = {{"ours", ownCost},
                                             {"playwright", theirOwn},
                                             {"ratio", ownCost / theirOwn},
                                             {"goalMs", 50},
                                             {"pageOurs", median(our["sendLoopPage"])},
                                             {"pagePlaywright", median(their["sendLoopPage"])}};
  std::ofstream(jsonPath) << result.dump(2) << "\n";
  std::printf("written to %s\n", jsonPath.c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_compare: %s\n", e.what());
  return 1;
}
