// Its own process and /proc calls stay here: the guard runs alone, before and after any of ours.
// Watches one browser for the program that launched it. Usage:
//   guard [--keep-profile=<ms>] <profile-dir> <browser> [args...]
// with fd 3 the link to the program, fd 4 the browser's end of the DevTools pipe and fd 5 an flock
// on the profile. Starts the browser with the pipe on its fds 3 and 4, writes "pid <n>\n" (or
// "error <text>\n") to fd 3, then the first of the browser's output. The program may send
// "singleton <folder>\n": the browser's singleton folder, removed at the end, since the browser's
// own shutdown may drop the profile's link to it before the kill. When fd 3 closes (the program
// ended, however it ended) or the browser exits, kills the browser's process group, reaps it and
// removes the profile folder; the lock goes with the guard, so a folder left unlocked is one whose
// guard is gone. With --keep-profile the folder stays, and the browser first gets <ms> to end by
// itself, as it does once its DevTools pipe closes.

#include "browser/profile_removal.h"
#include "core/posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProgramFd = 3;
constexpr int kDevToolsFd = 4;
constexpr int kLockFd = 5;
constexpr size_t kForwardLimit = 64 * 1024;
// After the kill, how long the browser's helpers get to be reaped, and how often the ones that
// left its group are looked for meanwhile.
constexpr auto kReapLimit = std::chrono::seconds(5);
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

// The signal handler's self-pipe and flag. A handler can reach nothing but globals, and the
// signals are the process's, so these are too.
int wakeFds[2] = {-1, -1};
volatile sig_atomic_t terminated = 0;

void onSignal(int sig) {
  int saved = errno;
  if (sig == SIGTERM)
    terminated = 1;
  [[maybe_unused]] auto n = write(wakeFds[1], "x", 1);
  errno = saved;
}

void drainWakes() {
  char buf[64];
  while (read(wakeFds[0], buf, sizeof buf) > 0) {
  }
}

void say(const std::string& line) {
  morvel::posix::writeAll(kProgramFd, line);
}

// Passes the start of the browser's output on to the program. Best effort and never blocking:
// nobody reads the link once the browser is up.
class Forwarder {
public:
  void operator()(const char* data, size_t size) {
    size = std::min(size, kForwardLimit - sent_);
    if (size > 0 && send(kProgramFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
      sent_ += size;
  }

private:
  size_t sent_ = 0;
};

// Helpers that left the group (a new session) are still our descendants: as subreaper we adopt
// them once their parent dies, so killing our remaining children catches them too.
void killChildren() {
  DIR* dir = opendir("/proc");
  if (!dir)
    return;
  pid_t self = getpid();
  while (dirent* entry = readdir(dir)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0)
      continue;
    auto stat = morvel::posix::readFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.value.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos &&
        sscanf(stat.value.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      kill(pid, SIGKILL);
  }
  closedir(dir);
}

// Reaps what has ended; true once `browser` itself has.
bool reapUntil(pid_t browser) {
  bool done = false;
  pid_t r;
  while ((r = waitpid(-1, nullptr, WNOHANG)) > 0)
    done = done || r == browser;
  return done;
}

// Kills the browser's group and reaps every child we have, adopted ones too, until none is left
// or kReapLimit has passed. SIGCHLD wakes the wait.
void endBrowser(pid_t group) {
  kill(-group, SIGKILL);
  const auto deadline = Clock::now() + kReapLimit;
  auto sweep = Clock::now() + kSweepEvery;
  while (true) {
    pid_t r;
    while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD)
      return;
    auto now = Clock::now();
    if (now >= deadline)
      return;
    if (now >= sweep) {
      killChildren();
      sweep = now + kSweepEvery;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, sweep) - now);
    pollfd p{wakeFds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) > 0)
      drainWakes();
  }
}

} // namespace

int main(int argc, char** argv) {
  int first = 1;
  long keepMs = -1; // the profile is removed
  if (argc > 1 && std::strncmp(argv[1], "--keep-profile=", 15) == 0) {
    keepMs = std::max(0L, std::atol(argv[1] + 15));
    first = 2;
  }
  if (argc < first + 2) {
    fprintf(stderr, "usage: %s [--keep-profile=<ms>] <profile-dir> <browser> [args...]\n", argv[0]);
    return 2;
  }
  const char* profile = argv[first];
  const bool keep = keepMs >= 0;
  auto removeIfFresh = [&] {
    if (!keep)
      morvel::browser::detail::removeProfile(profile);
  };
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // None of these may reach the browser but the pipe, which the spawn maps.
  for (int fd : {kProgramFd, kDevToolsFd, kLockFd})
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    say("error " + morvel::posix::errnoText("pipe") + "\n");
    removeIfFresh();
    return 1;
  }
  pid_t browser = 0;
  try {
    morvel::posix::SpawnOptions options;
    options.fds = {-1, out[1], out[1], kDevToolsFd, kDevToolsFd};
    options.newProcessGroup = true;
    // Should the guard itself be killed, the browser does not outlive it.
    options.killWithParent = true;
    browser =
        morvel::posix::spawn(std::vector<std::string>(argv + first + 1, argv + argc), options);
  } catch (const morvel::posix::SystemError& e) {
    close(out[1]);
    say(std::string("error ") + e.what() + "\n");
    removeIfFresh();
    return 1;
  }
  close(out[1]);
  close(kDevToolsFd);
  say("pid " + std::to_string(browser) + "\n");

  Forwarder forward;
  std::string told;   // what the program sent
  bool ended = false; // the browser itself has been reaped
  pollfd fds[3] = {{kProgramFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}, {out[0], POLLIN, 0}};
  while (true) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[0].revents) {
      char buf[512];
      ssize_t n = read(kProgramFd, buf, sizeof buf);
      if (n <= 0)
        break;
      if (told.size() < 4096)
        told.append(buf, static_cast<size_t>(n));
    }
    if (fds[2].revents) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0)
        fds[2].fd = -1;
      else
        forward(buf, static_cast<size_t>(n));
    }
    if (fds[1].revents) {
      drainWakes();
      if (terminated)
        break;
      if (reapUntil(browser)) {
        ended = true;
        // Its last words may still sit in the pipe.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        char tail[4096];
        ssize_t n;
        while ((n = read(out[0], tail, sizeof tail)) > 0)
          forward(tail, static_cast<size_t>(n));
        break;
      }
    }
  }
  // Its DevTools pipe has closed, so the browser is shutting down and saving what it holds: a
  // signal now would cut that short.
  if (keep && !ended)
    morvel::posix::waitForExit(browser, std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(keepMs));
  endBrowser(browser);
  if (keep)
    morvel::browser::detail::clearSingleton(profile);
  else
    morvel::browser::detail::removeProfile(profile);
  const std::string key = "singleton ";
  if (size_t at = told.find(key), end = told.find('\n', at);
      at != std::string::npos && end != std::string::npos)
    morvel::browser::detail::removeSingletonFolder(
        told.substr(at + key.size(), end - at - key.size()));
  return 0;
}
