// Start time, call overhead and idle memory of the shell, printed as plain figures.
//
//   shell_bench            runs everything (needs a display: xvfb-run -a shell_bench)
//   shell_bench shell|bare one window that prints "ready" at DOMContentLoaded (used by the above)

#include "bench/stats.h"
#include "shell/shell.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <glib-unix.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

// posix_spawn takes the environment as an argument; through this the children get the parent's
// display and settings.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Both kinds of window load this body, and the script finds out which one it is in: without
// window.morvel it posts to the "ready" message handler, with it the answer of App.Ready decides
// whether the 1000 calls run. Each call is awaited before the next begins, so the times hold no
// queueing. After the sort, t[500] is the 501st smallest and serves as the median.
constexpr std::string_view kBody =
    "<body><h1>Morvel</h1><textarea></textarea>"
    "<script>"
    "async function runCalls(App) {"
    "  const t = [];"
    "  const begin = performance.now();"
    "  for (let i = 0; i < 1000; i++) {"
    "    const s = performance.now(); await App.Nop(i); t.push(performance.now() - s);"
    "  }"
    "  const mean = (performance.now() - begin) / 1000;"
    "  t.sort((a, b) => a - b);"
    "  App.Report(`median ${t[500].toFixed(3)} ms, mean ${mean.toFixed(3)} ms, p90 `"
    "             + `${t[900].toFixed(3)} ms, max ${t[999].toFixed(3)} ms (target median < 2 ms)`);"
    "}"
    "document.addEventListener('DOMContentLoaded', () => {"
    "  if (!window.morvel) return window.webkit.messageHandlers.ready.postMessage('');"
    "  const App = window.morvel.bindings.App;"
    "  App.Ready().then((mode) => mode === 'calls' && runCalls(App));"
    "});"
    "</script></body></html>";
const std::string kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head>" + std::string(kBody);

// The parent reads stdout through a pipe, which stdio buffers in full, so without the flush the
// line would stay in the child while the parent waits out its limit.
void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

// --- child modes

int runShellWindow(bool measureCalls) {
  static const std::array<morvel::shell::EmbeddedFile, 1> tree = {{{"index.html", kPage}}};
  morvel::shell::Options options;
  options.title = "bench";
  options.width = 1024;
  options.height = 860;
  options.assets = tree;
  // In calls mode this prints nothing, so that the first line the parent reads from that child is
  // the one with the figures.
  options.bindings.bind("Ready", std::function<std::string()>([measureCalls] {
                          if (measureCalls)
                            return std::string("calls");
                          ready();
                          return std::string("start");
                        }));
  options.bindings.bind("Nop", std::function<int(int)>([](int v) { return v; }));
  // The figures are flushed before the signal, since a process ended by a signal does not write
  // out its buffers. The child ends itself here because in calls mode the parent sends no signal
  // and just waits.
  options.bindings.bind("Report", std::function<void(std::string)>([](std::string figures) {
                          std::printf("%s\n", figures.c_str());
                          std::fflush(stdout);
                          std::raise(SIGTERM);
                        }));
  auto err = morvel::shell::runApp(std::move(options));
  return err.empty() ? 0 : 1;
}

int runBareWindow() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 860);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered before the page is loaded, because its script uses messageHandlers.ready at
  // DOMContentLoaded.
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(+[] { ready(); }),
                   nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage.c_str(), "about:blank");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // GLib runs this handler from the main loop and not in signal context, so it may call
  // gtk_main_quit; gtk_main then returns and the process ends with 0.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}

// --- the parent

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawnSelf(const char* self, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The children are stopped by SIGTERM; their goodbye line is not a figure.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  Child child;
  if (posix_spawn(&child.pid, self, &actions, nullptr, argv, environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or read would not see the end of the pipe when a
  // child dies without printing a line.
  close(fds[1]);
  child.out = fds[0];
  return child;
}

// Reads one line from the child, giving up after `limit`.
std::string readLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  char c;
  // Polling in slices of 100 ms lets the loop look at the deadline even when the child stays
  // silent. At the deadline or the end of the pipe, whatever has arrived is returned, so the line
  // may be cut short or empty.
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    if (read(fd, &c, 1) != 1)
      break;
    if (c == '\n')
      return line;
    line += c;
  }
  return line;
}

// Waiting after the signal reaps the child and keeps its shutdown out of the next measurement.
void stop(Child& child) {
  kill(child.pid, SIGTERM);
  int status;
  waitpid(child.pid, &status, 0);
  close(child.out);
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  // Takes the first word of each line and skips the rest, so "VmRSS: 51200 kB" gives 51200. A
  // process that is gone has no such line and counts as 0.
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0)
      continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may itself hold spaces or parentheses, so the fields are read from
    // after the last one: "42 (a) b) S 7" gives state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(pid);
  }
  if (dir)
    closedir(dir);
  return out;
}

// Pages shared between processes are counted in each of them, so the total can exceed the memory
// really in use.
long treeRssKb(pid_t root) {
  long total = rssKb(root);
  for (pid_t child : children(root))
    total += treeRssKb(child);
  return total;
}

using morvel::bench::median;

// The clock covers the spawn, the window's start and the page up to its "ready"; stopping the
// child comes after the reading. Any other line, or none within 30 s, gives -1.
double startOnce(const char* self, const char* mode) {
  auto begin = Clock::now();
  Child child = spawnSelf(self, mode);
  auto line = readLine(child.out, std::chrono::seconds(30));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  stop(child);
  return line == "ready" ? ms : -1;
}

// Resident memory of the window's own process and of it with its web processes, in MiB, once
// the page is shown and has settled.
std::pair<double, double> idleRss(const char* self, const char* mode) {
  Child child = spawnSelf(self, mode);
  std::pair<double, double> out{0, 0};
  if (readLine(child.out, std::chrono::seconds(30)) == "ready") {
    // Let the web processes settle before reading their resident memory.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    out = {static_cast<double>(rssKb(child.pid)) / 1024,
           static_cast<double>(treeRssKb(child.pid)) / 1024};
  }
  stop(child);
  return out;
}

int runAll(const char* self) {
  constexpr int kRounds = 7;
  std::vector<double> shell, bare;
  for (int i = 0; i < kRounds; ++i) { // side by side, alternating
    bare.push_back(startOnce(self, "bare"));
    shell.push_back(startOnce(self, "shell"));
  }
  double s = median(shell), b = median(bare);
  std::printf("start to DOMContentLoaded (median of %d): shell %.1f ms, bare WebKitGTK %.1f ms, "
              "ratio %.2f (target <= 1.20)\n",
              kRounds, s, b, s / b);

  // No stop() for this child: it ends by itself once it has reported, and is only reaped here.
  Child calls = spawnSelf(self, "calls");
  std::printf("bound call settled in the page, 1000 sequential calls: %s\n",
              readLine(calls.out, std::chrono::seconds(60)).c_str());
  int status;
  waitpid(calls.pid, &status, 0);
  close(calls.out);

  // Idle memory of both windows showing the same page, alternating.
  std::vector<double> shellOwn, shellAll, bareOwn, bareAll;
  for (int i = 0; i < 3; ++i) {
    // The order flips each round so that neither window always goes first: shell then bare for i =
    // 0 and 2, bare then shell for i = 1.
    for (const bool shellNow : {i % 2 == 0, i % 2 != 0}) {
      const auto [own, all] = idleRss(self, shellNow ? "shell" : "bare");
      (shellNow ? shellOwn : bareOwn).push_back(own);
      (shellNow ? shellAll : bareAll).push_back(all);
    }
  }
  const double so = median(shellOwn), bo = median(bareOwn);
  const double sa = median(shellAll), ba = median(bareAll);
  std::printf("resident memory at idle, page shown (median of 3): app %.1f MiB, bare WebKitGTK "
              "%.1f MiB, ratio %.2f (target <= 1.10)\n"
              "  with web processes: app %.1f MiB, bare WebKitGTK %.1f MiB, ratio %.2f\n",
              so, bo, so / bo, sa, ba, sa / ba);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shell")
    return runShellWindow(false);
  if (mode == "bare")
    return runBareWindow();
  if (mode == "calls")
    return runShellWindow(true);
  // posix_spawn does not search PATH, so argv[0] has to be a path that leads to this program.
  return runAll(argv[0]);
}
