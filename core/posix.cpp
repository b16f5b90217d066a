/*
 * Wraps Linux system calls for descriptors, child processes, locks, folders and files, and reports
 * failures as a thrown SystemError, a Result, an empty value or an errno. Fd closes what it owns,
 * so early returns and throws need no cleanup of their own. A child goes from spawn through fork
 * into childSide, which execs or sends its errno back over a pipe that spawn reads; waitFor or
 * waitForExit reaps it later. Many functions read errno straight after the failing call, so
 * nothing that may change it can go in between.
 */
#include "core/posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morvel::posix {

std::string errnoText(int error) {
  // Null comes back for a number the C library does not know; the fallback then gives, for 9999,
  // "Unknown error 9999".
  if (const char* text = strerrordesc_np(error))
    return text;
  return "Unknown error " + std::to_string(error);
}

std::string errnoText(const std::string& what) {
  return errnoText(errno) + ": " + what;
}

// Closes the old descriptor before storing the new one, so `fd` must not be the one already held:
// the object would then own a closed number.
void Fd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

std::pair<Fd, Fd> socketPair() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw SystemError(errno, "socketpair");
  return {Fd(pair[0]), Fd(pair[1])};
}

bool writeAll(int fd, std::string_view data) {
  // send comes first because write has no MSG_NOSIGNAL. The first ENOTSOCK, as from a pipe or a
  // file, switches to write for the rest of the data.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0) { // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return Result<std::string>::fail({"open_failed", errnoText(path)});
  std::string text;
  char chunk[65536];
  while (true) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Result<std::string>::fail({"read_failed", errnoText(path)});
    // Zero bytes is the end of the file, so an empty file is a success with empty text.
    if (n == 0)
      return Result<std::string>::ok(std::move(text));
    text.append(chunk, static_cast<size_t>(n));
  }
}

namespace {

// Runs in the parent, before fork, as it allocates. An empty result means no match, which spawn
// turns into ENOENT.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return program;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // An empty entry stands for the current folder. `<=` lets a trailing colon count: "/bin:" has
  // size 5, the first pass ends at 4, and start 5 gives one more, empty entry, tried as
  // "./program".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    // Folders usually pass X_OK too, so the regular-file test keeps one with the program's name
    // from being chosen.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// In the child between fork and exec: async-signal-safe calls only. Reports errno on `report`.
[[noreturn]] void childSide(const char* path, char* const* argv, const SpawnOptions& options,
                            int report, int devNull, pid_t parent) {
  auto fail = [&] {
    int error = errno;
    [[maybe_unused]] auto n = write(report, &error, sizeof error);
    _exit(127);
  };
  // Lift every source above the targets first, so mapping one cannot clobber another.
  const int count = static_cast<int>(options.fds.size());
  // Targets are 0 to count - 1, so copies at `floor` or above are out of their way. With fds {1,
  // 0}, mapping 1 onto 0 directly would overwrite the 0 still needed as the source for descriptor
  // 1; here the copies start at 5.
  int floor = count + 3;
  if (report < floor) {
    int moved = fcntl(report, F_DUPFD_CLOEXEC, floor);
    if (moved < 0)
      _exit(127);
    report = moved;
  }
  int lifted[64];
  // Must stay ahead of the loop that fills `lifted`, which has room for 64.
  if (count > 64) {
    errno = EMFILE;
    fail();
  }
  for (int i = 0; i < count; ++i) {
    int source =
        options.fds[static_cast<size_t>(i)] >= 0 ? options.fds[static_cast<size_t>(i)] : devNull;
    lifted[i] = fcntl(source, F_DUPFD_CLOEXEC, floor);
    if (lifted[i] < 0)
      fail();
  }
  int exe = options.executableFd;
  if (exe >= 0 && (exe = fcntl(exe, F_DUPFD_CLOEXEC, floor)) < 0)
    fail();
  // A lifted number is never equal to its target. That matters, as dup2 of a descriptor onto
  // itself does nothing and would leave close-on-exec set.
  for (int i = 0; i < count; ++i)
    if (dup2(lifted[i], i) < 0) // dup2 clears close-on-exec on the target
      fail();
  // Everything above the mapped descriptors goes at exec; close-on-exec rather than close, as the
  // report pipe and the executable must live until then.
  if (syscall(SYS_close_range, static_cast<unsigned>(count), ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for when close_range fails, as on a kernel without it: marks the numbers one by
    // one.
    for (int fd = count; fd < 65536; ++fd)
      fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (options.newProcessGroup && setpgid(0, 0) != 0)
    fail();
  if (options.killWithParent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
      fail();
    if (getppid() != parent) // it died before the line above
      _exit(127);
  }
  // Ignored signals stay ignored across exec, so they need resetting as well as handlers. This
  // comes before the mask is emptied, or a signal waiting by then would run a handler of the
  // parent's in the child. Numbers that cannot be changed, such as SIGKILL, just fail here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // With an empty path and AT_EMPTY_PATH the descriptor itself is run. Either call returns only on
  // failure, so what follows is the error path.
  if (exe >= 0)
    syscall(SYS_execveat, exe, "", argv, environ, AT_EMPTY_PATH);
  else
    execve(path, argv, environ);
  fail();
  _exit(127);
}

} // namespace

pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  if (args.empty())
    throw SystemError(EINVAL, "spawn");
  std::string path = options.searchPath ? resolve(args[0]) : args[0];
  if (path.empty())
    throw SystemError(ENOENT, args[0]);
  // argv needs writable strings, and they must outlive the fork. They are built here because the
  // child may not allocate.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull)
    throw SystemError(errno, "/dev/null");
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw SystemError(errno, "pipe");
  Fd reader(report[0]), writer(report[1]);
  // No handler of ours may run in the child before its signals are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0)
    childSide(path.c_str(), argv.data(), options, writer.get(), devNull.get(), parent);
  // Kept at once, before later calls can change errno.
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0)
    throw SystemError(forkError, "fork");
  // While the parent holds a write end, the read below would never see the end of the pipe.
  writer.reset();
  int error = 0;
  ssize_t n;
  while ((n = read(reader.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // A whole int is the errno of a step that failed in the child. The child is reaped here, as the
  // caller never learns its pid. After a successful exec, close-on-exec has shut the pipe and read
  // gives 0.
  if (n == sizeof error) {
    waitFor(pid);
    throw SystemError(error, args[0]);
  }
  return pid;
}

std::optional<int> waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::nullopt;
  }
  return status;
}

std::optional<int> waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Readable once the child has ended, so the wait sleeps instead of polling.
  Fd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    int status = 0;
    // Asked before the deadline is looked at, so a child that has already ended is reported even
    // when the deadline is past.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    if (r < 0 && errno != EINTR)
      return std::nullopt;
    // Rounded up, so 0.3 ms left becomes a wait of 1 ms; rounded down it would be 0 and count as
    // past the deadline early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    // Without a pidfd (an old kernel), look again in short steps.
    int wait = static_cast<int>(std::min<long long>(left.count(), ended ? 60000 : 10));
    pollfd p{ended.get(), POLLIN, 0};
    // The result is not needed: ended, timed out or interrupted, the loop asks waitpid again.
    poll(&p, ended ? 1 : 0, wait);
  }
}

FileLock FileLock::take(const std::string& path, mode_t mode, bool wait) {
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd)
    throw SystemError(errno, path);
  // flock belongs to the open file description, and each call opens its own, so a second take in
  // the same process conflicts like one from another process.
  while (flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EWOULDBLOCK && !wait)
      return {};
    if (errno != EINTR)
      throw SystemError(errno, path);
  }
  return FileLock(std::move(fd));
}

FileLock FileLock::lock(const std::string& path, mode_t mode) {
  return take(path, mode, true);
}

FileLock FileLock::tryLock(const std::string& path, mode_t mode) {
  return take(path, mode, false);
}

// Takes the descriptor over either way: when locking fails it is closed with the parameter.
FileLock FileLock::tryLock(Fd fd) {
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return {};
  return FileLock(std::move(fd));
}

namespace {

// Removes `name` in the folder `parent`; `shown` is its path for the error text.
void removeAt(int parent, const char* name, const std::string& shown) {
  // unlinkat removes a link itself, not its target. Only EISDIR goes on to the folder steps below.
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
    return;
  if (errno != EISDIR)
    throw SystemError(errno, shown);
  // O_NOFOLLOW: a folder swapped for a link since the unlink is refused, not followed.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    throw SystemError(errno, shown);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    close(fd);
    throw SystemError(error, shown);
  }
  // From here closedir closes `fd` too, so it must not be closed separately.
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, closedir);
  // Names are gathered first, so that nothing is removed while readdir is still walking the
  // folder.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  for (const auto& child : names)
    removeAt(dirfd(dir), child.c_str(), shown + "/" + child);
  owned.reset();
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw SystemError(errno, shown);
}

} // namespace

void removeTree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  // "/a/b" splits into "/a" and "b". For "/a" the slash is at 0, and the max keeps "/" as the
  // parent instead of an empty string. "/" itself leaves an empty name and is refused.
  size_t slash = trimmed.rfind('/');
  std::string parent =
      slash == std::string::npos ? "." : trimmed.substr(0, std::max<size_t>(slash, 1));
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    throw SystemError(EINVAL, path);
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT)
      return;
    throw SystemError(errno, parent);
  }
  removeAt(dir.get(), name.c_str(), trimmed);
}

std::string homeFolder() {
  if (const char* home = getenv("HOME"); home && *home)
    return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string xdgDir(Xdg kind) {
  struct Place {
    const char* variable;
    const char* underHome; // nullptr: no fallback
  };
  // Indexed by the value of Xdg, so the rows must keep the enum's order.
  static constexpr Place kPlaces[] = {
      {"XDG_STATE_HOME", "/.local/state"},
      {"XDG_DATA_HOME", "/.local/share"},
      {"XDG_CACHE_HOME", "/.cache"},
      {"XDG_RUNTIME_DIR", nullptr},
  };
  const Place& place = kPlaces[static_cast<int>(kind)];
  const auto trimmed = [](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
      dir.pop_back();
    return dir;
  };
  if (const char* value = getenv(place.variable); value && *value == '/')
    return trimmed(value);
  if (std::string home = homeFolder(); place.underHome && !home.empty())
    return trimmed(home) + place.underHome;
  return {};
}

void makeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) {
    // mkdir's mode is cut by the umask: 0277 would leave 0500. chmod puts back the full 0700.
    if (chmod(path.c_str(), 0700) != 0)
      throw SystemError(errno, path);
  } else if (errno != EEXIST) {
    throw SystemError(errno, path);
  }
}

void makeFolders(const std::string& path) {
  // The search starts at 1 to step over a leading slash: "/a/b" makes "/a", then "/a/b". At npos,
  // substr gives the whole path, so the last folder is made before the return.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    makeFolder(path.substr(0, end));
    if (end == std::string::npos)
      return;
  }
}

FolderCheck privateFolder(const std::string& path, Strictness strictness) {
  const auto failed = [](int error) { return FolderCheck{FolderCheck::Failed, error}; };
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return failed(errno);
  if (S_ISLNK(st.st_mode))
    return {FolderCheck::Link};
  if (!S_ISDIR(st.st_mode))
    return {FolderCheck::NotFolder};
  if (st.st_uid != geteuid())
    return {FolderCheck::OtherOwner, 0, st.st_uid};
  const mode_t mode = st.st_mode & 07777;
  // Only group and other bits count: 0750 & 077 is 050 and is refused with mode 0750 reported,
  // while 0500 passes.
  if (strictness == Strictness::Refuse)
    return mode & 077 ? FolderCheck{FolderCheck::OpenToOthers, 0, 0, mode} : FolderCheck{};
  if (mode == 0700)
    return {};
  // Changed through a descriptor, so that what is changed is the folder just looked at.
  Fd fd = openFolder(path);
  if (!fd)
    return errno == ELOOP ? FolderCheck{FolderCheck::Link} : failed(errno);
  // Owner checked again on the open descriptor, since the path may have come to name another
  // folder after lstat.
  if (fstat(fd.get(), &st) != 0)
    return failed(errno);
  if (st.st_uid != geteuid())
    return {FolderCheck::OtherOwner, 0, st.st_uid};
  if (fchmod(fd.get(), 0700) != 0)
    return failed(errno);
  return {};
}

Fd openFolder(const std::string& path) {
  return Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
#ifdef __APPLE__
  const timespec& changed = st.st_mtimespec;
#else
  const timespec& changed = st.st_mtim;
#endif
  // Widened to 64 bits before multiplying. 5 s and 20 ns give 5000000020.
  return FileStamp{st.st_size, std::int64_t(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec,
                   S_ISREG(st.st_mode)};
}

namespace {

std::string randomName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // The array's size counts its closing NUL, so the last valid index is size - 2: 35 for 36
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out(8, ' ');
  for (auto& c : out)
    c = kChars[pick(device)];
  return out;
}

} // namespace

std::optional<int> replaceFile(const std::string& path, std::string_view content) {
  struct stat existing {};
  // rename would replace the link and leave its target untouched. A missing `path` passes, and the
  // file is simply created.
  if (lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode))
    return ELOOP;
  const auto slash = path.rfind('/');
  // Beside the target, so the rename stays on one file system. Made with O_EXCL under a fresh
  // name rather than mkstemp, so that the user's umask decides its mode as for any document.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string temp;
  Fd fd;
  // Only a name already in use is tried again, ten attempts in all (0 to 9); other errors return
  // at once.
  for (int attempt = 0; !fd; ++attempt) {
    temp = dir + ".morvel-" + randomName();
    fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd && (errno != EEXIST || attempt > 8))
      return errno;
  }
  // Takes the errno as an argument, so it is read before unlink can change it.
  const auto fail = [&](int error) {
    unlink(temp.c_str());
    return error;
  };
  // Synced before the rename, so the name does not come to point at content not yet on disk. close
  // is checked because a write error may show up only there; release keeps Fd from closing the
  // number a second time.
  if (!writeAll(fd.get(), content) || fsync(fd.get()) != 0 || close(fd.release()) != 0)
    return fail(errno);
  if (rename(temp.c_str(), path.c_str()) != 0)
    return fail(errno);
  return std::nullopt;
}

} // namespace morvel::posix
