// Speed of the browser driver against Debian's Chromium and a loopback page. The browser is
// visible when a display is there (as the app runs it), headless otherwise.

#include "browser/browser.h"
#include "core/posix.h"
#include "testsupport/http_server.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace morvel;
using testsupport::Request;
using testsupport::Response;

// Only whether DISPLAY is set counts; an empty value still means a visible browser.
bool headless() {
  return getenv("DISPLAY") == nullptr;
}

struct Fixture {
  testsupport::HttpServer server;
  std::shared_ptr<browser::Browser> connected;
  std::optional<browser::Page> page;

  Fixture() {
    // The final 0 keeps a CHROME_PATH that is already set.
    setenv("CHROME_PATH", "/usr/bin/chromium", 0);
    auto html = [this](const std::string& path, const std::string& body) {
      // `body` is captured by copy because the handler runs long after html()'s argument is gone.
      server.route(path, [body](const Request&) { return Response{200, "text/html", body}; });
    };
    html("/a", "<!doctype html><title>a</title><input id=i autofocus>");
    html("/b", "<!doctype html><title>b</title><input id=i autofocus>");
    // The element appears right after the load event; the page notes when, on the epoch clock.
    html("/late", "<!doctype html><script>addEventListener('load', () => setTimeout(() => {"
                  "const p = document.createElement('p'); p.id = 'late'; document.body.append(p);"
                  "window.appearedAt = performance.timeOrigin + performance.now(); }, 0));"
                  "</script>");
    connected = browser::launchBrowser({.headless = headless()});
    page = browser::openPage(connected, server.url() + "/a");
    page->waitLoad();
  }
  ~Fixture() {
    // The page goes before the browser it was opened in; the server, a member, is destroyed after
    // both.
    page.reset();
    connected.reset();
  }
};

Fixture& fixture() {
  // Made on first use and never deleted, so the destructor does not run for it. Benchmarks share
  // its one page, and each that depends on what is loaded must navigate first.
  static Fixture* shared = new Fixture();
  return *shared;
}

void BM_EvaluateRoundTrip(benchmark::State& state) {
  auto& page = *fixture().page;
  for (auto _ : state)
    benchmark::DoNotOptimize(page.evaluateScript("(x) => x + 1", 41));
}
// A fixed count makes each run do the same number of trips instead of as many as fit in a set
// time.
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_NavigateAndWaitLoad(benchmark::State& state) {
  auto& f = fixture();
  bool flip = false;
  for (auto _ : state) {
    // Alternates /b, /a, /b, so that within the loop no navigation goes to the page already
    // showing.
    f.page->navigate(f.server.url() + (flip ? "/a" : "/b"));
    f.page->waitLoad();
    flip = !flip;
  }
}
BENCHMARK(BM_NavigateAndWaitLoad)->Unit(benchmark::kMillisecond)->Iterations(200);

// Navigate, then wait for an element that turns up just after the load event.
void BM_NavigateAndFindLateElement(benchmark::State& state) {
  auto& f = fixture();
  double lagTotal = 0;
  for (auto _ : state) {
    f.page->navigate(f.server.url() + "/late");
    f.page->findElement("#late");
    // Taken straight after findElement() returns, before anything else can add to the lag. It is
    // comparable with the page's stamp because both are milliseconds since the Unix epoch on one
    // machine: appeared at 1000.0 and returned at 1003.5 adds 3.5.
    double returned = std::chrono::duration<double, std::milli>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Fetching the stamp is another trip to the page, which must not count as navigation time.
    state.PauseTiming();
    double appeared = f.page->evaluateScript("() => window.appearedAt", nullptr).get<double>();
    lagTotal += returned - appeared;
    state.ResumeTiming();
  }
  state.counters["appear_to_return_ms"] =
      benchmark::Counter(lagTotal / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NavigateAndFindLateElement)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_PressKeyEnter(benchmark::State& state) {
  auto& f = fixture();
  // Loaded once, outside the timing. The input on /a takes the focus by itself and is in no form,
  // so Enter submits nothing and the page stays.
  f.page->navigate(f.server.url() + "/a");
  f.page->waitLoad();
  for (auto _ : state)
    f.page->pressKey("Enter");
}
BENCHMARK(BM_PressKeyEnter)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_LaunchAndFirstPage(benchmark::State& state) {
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  // A server of its own rather than fixture(), which would start a second browser.
  testsupport::HttpServer server;
  server.route("/", [](const Request&) { return Response{200, "text/html", "<p>x</p>"}; });
  for (auto _ : state) {
    auto launched = browser::launchBrowser({.headless = headless()});
    {
      // The inner scope closes the page before the browser is reset, and within the timed part.
      auto page = browser::openPage(launched, server.url());
      page.waitLoad();
    }
    state.PauseTiming();
    launched.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchAndFirstPage)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LaunchOnly(benchmark::State& state) {
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  for (auto _ : state) {
    auto launched = browser::launchBrowser({.headless = headless()});
    state.PauseTiming();
    // Closing the browser is kept out of the time, so only the launch counts.
    launched.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

// The browser's own start-up: the same command, run directly, until it answers its first command
// on the pipe. The gap to BM_LaunchOnly is the driver's overhead.
void BM_ChromiumAloneToFirstReply(benchmark::State& state) {
  std::string profile = std::filesystem::temp_directory_path() / "morvel-bench-profile";
  for (auto _ : state) {
    // Each round starts from an empty profile, not from what the last one left behind.
    std::filesystem::remove_all(profile);
    std::vector<std::string> args = {"/usr/bin/chromium", "--remote-debugging-pipe",
                                     "--no-first-run",    "--no-startup-window",
                                     "--no-sandbox",      "--user-data-dir=" + profile};
    if (headless())
      args.push_back("--headless=new");
    auto [ours, theirs] = posix::socketPair();
    posix::SpawnOptions options;
    // With --remote-debugging-pipe Chromium reads commands on descriptor 3 and writes replies on
    // 4. A socket carries both directions, so one end serves for both.
    options.fds = {-1, -1, -1, theirs.get(), theirs.get()};
    options.newProcessGroup = true;
    pid_t pid = posix::spawn(args, options);
    // Our copy of the child's end has to be closed, or read() below would wait forever instead of
    // seeing the end of the stream if the browser dies.
    theirs.reset();
    // A NUL byte ends each message on the pipe. It is added as a char so that it counts in size()
    // and is written too.
    const std::string command =
        std::string(R"({"id":1,"method":"Target.setDiscoverTargets","params":{"discover":true}})") +
        '\0';
    if (write(ours.get(), command.data(), command.size()) < 0)
      break;
    std::string seen;
    char buf[4096];
    ssize_t n;
    while (seen.find('\0') == std::string::npos && (n = read(ours.get(), buf, sizeof buf)) > 0)
      seen.append(buf, static_cast<size_t>(n));
    state.PauseTiming();
    // The negative pid signals the whole process group, so the browser's helper processes end with
    // it.
    kill(-pid, SIGKILL);
    // Waited for before the next round deletes the profile directory.
    posix::waitFor(pid);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(profile);
}
BENCHMARK(BM_ChromiumAloneToFirstReply)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
