// Watches one browser for the program that launched it. Usage:
//   guard <profile-dir> <browser> [args...]   with fd 3 connected to the program.
// Writes "pid <n>\n" (or "error <text>\n") to fd 3, then the browser's output up to and including
// its DevTools announcement. When fd 3 closes (the program ended, however it ended) or the browser
// exits, kills the browser's process group, reaps it and removes the profile folder.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kProgramFd = 3;
int wakeFds[2] = {-1, -1};
volatile sig_atomic_t terminated = 0;

void onSignal(int sig) {
  int saved = errno;
  if (sig == SIGTERM)
    terminated = 1;
  [[maybe_unused]] auto n = write(wakeFds[1], "x", 1);
  errno = saved;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void say(const std::string& line) {
  writeAll(kProgramFd, line.data(), line.size());
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void removeTree(const char* path) {
  nftw(path, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void sleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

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
    std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
    FILE* f = fopen(statPath.c_str(), "re");
    if (!f)
      continue;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* close = strrchr(buf, ')');
    int ppid = 0;
    char state = 0;
    if (close && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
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

void endBrowser(pid_t group) {
  kill(-group, SIGKILL);
  for (int round = 0; round < 200; ++round) {
    while (true) {
      pid_t r = waitpid(-1, nullptr, WNOHANG);
      if (r < 0 && errno == ECHILD)
        return;
      if (r <= 0)
        break;
    }
    if (round % 10 == 9)
      killChildren();
    sleepMs(25);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <profile-dir> <browser> [args...]\n", argv[0]);
    return 2;
  }
  const char* profile = argv[1];
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The browser must not hold the program's connection open after we are gone.
  fcntl(kProgramFd, F_SETFD, FD_CLOEXEC);
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    say(std::string("error ") + strerror(errno) + "\n");
    removeTree(profile);
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t browser = 0;
  int rc = posix_spawn(&browser, argv[2], &actions, &attr, argv + 2, environ);
  close(out[1]);
  if (rc != 0) {
    say(std::string("error ") + strerror(rc) + ": " + argv[2] + "\n");
    removeTree(profile);
    return 1;
  }
  say("pid " + std::to_string(browser) + "\n");

  bool forwarding = true;
  std::string seen;
  pollfd fds[3] = {{kProgramFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}, {out[0], POLLIN, 0}};
  while (true) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[0].revents) {
      char buf[64];
      if (read(kProgramFd, buf, sizeof buf) <= 0)
        break;
    }
    if (fds[2].revents) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) {
        fds[2].fd = -1;
      } else if (forwarding) {
        writeAll(kProgramFd, buf, static_cast<size_t>(n));
        // Past the announcement nobody reads, so the rest is dropped here.
        seen.append(buf, static_cast<size_t>(n));
        size_t at = seen.find("DevTools listening on");
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
          forwarding = false;
          seen.clear();
        } else if (seen.size() > 4096) {
          seen.erase(0, seen.size() - 64);
        }
      }
    }
    if (fds[1].revents) {
      char buf[64];
      while (read(wakeFds[0], buf, sizeof buf) > 0) {
      }
      if (terminated)
        break;
      if (reapUntil(browser)) {
        // Its last words may still sit in the pipe.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        char tail[4096];
        ssize_t n;
        while (forwarding && (n = read(out[0], tail, sizeof tail)) > 0)
          writeAll(kProgramFd, tail, static_cast<size_t>(n));
        break;
      }
    }
  }
  endBrowser(browser);
  removeTree(profile);
  return 0;
}
