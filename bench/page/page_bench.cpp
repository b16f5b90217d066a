// The real page in the real window, fed events the way a run feeds them:
//   - latency: emit -> the page's listener, median of 1000 events sent one at a time;
//   - rows: 10,000 run:result events arriving in bursts while the page draws, with the frame
//     interval (requestAnimationFrame) and the longest row flush.
// Prints plain figures. Needs a display: bench/page/run.

#include "frontend/fake_app_testing.h"
#include "frontend/frontend.h"
#include "shell/shell_testing.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;
using morvel::frontend::testing::FakeApp;
using morvel::frontend::testing::Gate;
using nlohmann::json;

// Wall-clock milliseconds since the Unix epoch, with a fraction, because the page subtracts this
// value from its own Date.now(). A steady clock has no shared zero with the page, so the
// difference would mean nothing.
double nowEpochMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Each event carries its send time, and the page's listener stores its age on arrival in
// window.lat, so no reply has to travel back and be counted in the figure.
void latency(FakeApp& app, morvel::shell::testing::Driver& d) {
  d.eval(R"(
    window.lat = [];
    window.backend.Events.On('bench:ping', (e) => {
      window.lat.push(Date.now() - e.t);
    });)");
  // The scripts below repeat this count as literals: the wait for 1000 samples and the indexes
  // 500, 900 and 999. Change them together, or the wait times out or the percentiles shift.
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    app.emit("bench:ping", {{"t", nowEpochMs()}});
    std::this_thread::sleep_for(2ms); // one at a time, not a queue
  }
  d.waitFor("window.lat.length === 1000", 30s);
  auto r = d.eval(R"(
    const t = window.lat.slice().sort((a, b) => a - b);
    return {median: t[500], p90: t[900], max: t[999]};)");
  std::printf("emit -> page: median %.2f ms, p90 %.2f ms, max %.2f ms (target median < 5 ms; "
              "both ends read the wall clock; the page's has 1 ms resolution)\n",
              r.at("median").get<double>(), r.at("p90").get<double>(), r.at("max").get<double>());
}

// Clicking Send starts a run whose first send is held at the gate, so the page is in its running
// state while the loop below supplies the 10,000 results itself.
void rows(FakeApp& app, Gate& sending, morvel::shell::testing::Driver& d) {
  // renderRun is wrapped to time each call, and the tick re-arms itself until window.measuring
  // turns false. Both must be in place before the click, or the first draws go unrecorded.
  d.eval(R"(
    window.filePath = '/bench.csv'; contactsCount = 10000;
    document.getElementById('messageInput').value = 'hi {{name}}';
    window.frames = []; window.flushes = [];
    const realRender = window.renderRun;
    window.renderRun = (r, all) => {
      const s = performance.now(); realRender(r, all); window.flushes.push(performance.now() - s);
    };
    let last = performance.now();
    window.measuring = true;
    const tick = (t) => {
      window.frames.push(t - last); last = t;
      if (window.measuring) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    document.getElementById('btnSend').click();)");
  if (!sending.waitArrived(1))
    throw std::runtime_error("the run did not start");
  constexpr int kRows = 10000;
  const auto begin = std::chrono::steady_clock::now();
  // Indexes start at 1, and each multiple of 7 fails: 1,428 rows are not_sent with a reason and
  // detail, the other 8,572 are sent.
  for (int i = 1; i <= kRows; ++i) {
    const std::string name = "联系人 " + std::to_string(i);
    app.emit("run:contact", {{"index", i}, {"total", kRows}, {"name", name}, {"phone", "+86 1"}});
    app.emit("run:result", {{"index", i},
                            {"total", kRows},
                            {"name", name},
                            {"phone", "+86 1"},
                            {"status", i % 7 ? "sent" : "not_sent"},
                            {"reason", i % 7 ? "" : "chat_failed"},
                            {"detail", i % 7 ? "" : "context deadline exceeded"}});
    // A pause after every 50 contacts, or 100 events, makes 200 pauses, so the feed lasts at least
    // 200 ms.
    if (i % 50 == 0)
      std::this_thread::sleep_for(1ms); // arriving over time, not all in one go
  }
  // The clock stops once all rows are in the document, so the seconds include drawing as well as
  // emitting.
  d.waitFor("document.querySelectorAll('#runResults .row').length === 10000", 60s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The first interval is dropped because it runs from the script's start, not from a previous
  // frame. For 200 intervals, pick(f, 0.95) reads index 190.
  auto r = d.eval(R"(
    window.measuring = false;
    const f = window.frames.slice(1).sort((a, b) => a - b);
    const fl = window.flushes.slice().sort((a, b) => a - b);
    const pick = (a, q) => a[Math.min(a.length - 1, Math.floor(a.length * q))];
    return {frames: f.length, median: pick(f, 0.5), p95: pick(f, 0.95), max: f[f.length - 1],
            over: f.filter((x) => x > 16.7 * 1.5).length,
            flushes: fl.length, flushMedian: pick(fl, 0.5), flushMax: fl[fl.length - 1]};)");
  sending.open();
  std::printf("10,000 rows over %.1f s: %d frames, interval median %.1f ms, p95 %.1f ms, max %.1f "
              "ms, %d frames late (> 25 ms); renders %d, median %.2f ms, max %.2f ms "
              "(target: frames under 16 ms)\n",
              seconds, r.at("frames").get<int>(), r.at("median").get<double>(),
              r.at("p95").get<double>(), r.at("max").get<double>(), r.at("over").get<int>(),
              r.at("flushes").get<int>(), r.at("flushMedian").get<double>(),
              r.at("flushMax").get<double>());
}

} // namespace

int main() {
  // Declared before the app, so it is destroyed after it: app.send holds a reference to this gate.
  Gate sending;
  FakeApp app;
  app.send = [&](const std::string&, const std::string&) {
    sending.pass();
    return FakeApp::answer("done");
  };
  morvel::shell::Options options;
  options.title = "morvel";
  options.width = 1024;
  options.height = 860;
  options.assets = morvel::frontend::pageTree();
  app.bind(options.bindings);
  options.onStartup = [&app](morvel::shell::Context* ctx) { app.startup(ctx); };
  try {
    auto err = morvel::shell::testing::runWithApp(std::move(options), [&](auto& d) {
      // Held for the whole callback, so it also ends when a wait or rows() throws.
      auto release = sending.openOnExit();
      d.waitFor("document.readyState === 'complete' && !!window.backend");
      latency(app, d);
      rows(app, sending, d);
    });
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
