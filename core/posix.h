#pragma once

// Descriptors, child processes and errno texts, the one way every part of the program does them.

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace morvel::posix {

// The English text of an errno value. strerror would come out translated once the window has set
// the locale, and these texts are matched and shown as they are.
std::string errnoText(int error);
// "<English errno text>: <what>", for the current errno.
std::string errnoText(const std::string& what);

// A failed system call; what() is the English text with what it was about.
class SystemError : public std::runtime_error {
public:
  SystemError(int error, const std::string& what)
      : std::runtime_error(errnoText(error) + ": " + what), error_(error) {}
  int error() const { return error_; }

private:
  int error_;
};

// An owned descriptor, closed when the object goes.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// A connected AF_UNIX stream pair, both ends close-on-exec. Throws SystemError.
std::pair<Fd, Fd> socketPair();

// Writes all of `data`, going on after interruptions and short writes. False, with errno set,
// when a write fails; a socket whose reader is gone gives EPIPE rather than SIGPIPE.
bool writeAll(int fd, std::string_view data);

// The whole file, or why not: open_failed or read_failed, with "<English errno text>: <path>".
Result<std::string> readFile(const std::string& path);

struct SpawnOptions {
  // The child's descriptors: fds[i] becomes descriptor i; -1 there means /dev/null. Nothing else
  // of ours reaches the child.
  std::vector<int> fds = {-1, -1, -1};
  bool newProcessGroup = false;
  // Search PATH for a program name without a slash.
  bool searchPath = false;
  // Runs this descriptor (e.g. a memfd) instead of the path; argv[0] stays as given.
  int executableFd = -1;
  // The child is killed when the spawning process ends. Only for single-threaded spawners: the
  // kernel ties this to the spawning thread, not the process.
  bool killWithParent = false;
};

// Starts argv[0] with the environment of the program, default signal handling and an empty
// signal mask. Returns the child's pid; throws SystemError when it cannot be started (the
// text says which program).
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for `pid`; the exit status as waitpid gives it, or nullopt when it could not be waited for.
std::optional<int> waitFor(pid_t pid);

// Waits for the child `pid` until `deadline`; its exit status as waitpid gives it, or nullopt when
// the deadline came first (the child is then still running) or it is no child of ours to wait for.
std::optional<int> waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline);

// An exclusive flock, held while the object lives and by every process that inherited its
// descriptor: the lock goes only once all of them have closed it or ended.
class FileLock {
public:
  FileLock() = default;

  // Opens `path`, made with `mode` when missing and never through a link, and locks it, waiting
  // for as long as someone else holds it. Throws SystemError.
  static FileLock lock(const std::string& path, mode_t mode = 0600);
  // The same without waiting: an empty lock when someone else holds it.
  static FileLock tryLock(const std::string& path, mode_t mode = 0600);
  // Locks an open descriptor (a folder's, say) without waiting; empty when someone else holds it.
  static FileLock tryLock(Fd fd);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); } // to hand the lock to a child
  void release() { fd_.reset(); }

private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  static FileLock take(const std::string& path, mode_t mode, bool wait);

  Fd fd_;
};

// The user's home: $HOME, else the password database's entry; empty when neither says.
std::string homeFolder();

enum class Xdg { State, Data, Cache, Runtime };

// The base folder the XDG base directory specification gives `kind`, without a trailing slash:
// its variable when that is an absolute path (relative values are ignored), else its place under
// the home folder. Empty when there is neither; Runtime has no fallback.
std::string xdgDir(Xdg kind);

// Makes `path` as one folder, 0700 whatever the umask; an existing entry is left as it is, for
// the caller to judge. makeFolders makes every missing folder on the way too. Throw SystemError
// naming the folder that could not be made.
void makeFolder(const std::string& path);
void makeFolders(const std::string& path);

// What a private folder asks of something that lets others in: to be tightened to 0700, or
// refused.
enum class Strictness { Tighten, Refuse };

// Whether `path` is a folder of ours alone: no link, a folder, owned by us, nothing for group or
// others. Never follows a link.
struct FolderCheck {
  enum Problem { None, Failed, Link, NotFolder, OtherOwner, OpenToOthers };
  Problem problem = None;
  int error = 0;   // Failed: the errno
  uid_t owner = 0; // OtherOwner
  mode_t mode = 0; // OpenToOthers: the permission bits found
  explicit operator bool() const { return problem == None; }
};
FolderCheck privateFolder(const std::string& path, Strictness strictness);

// Opens a folder to hold or lock, never through a link; empty, with errno set, when it cannot.
Fd openFolder(const std::string& path);

// A file's size and last change, to tell whether it changed since it was read.
struct FileStamp {
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool regular = false;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> fileStamp(const std::string& path);

// Replaces `path` with `content` whole or not at all: written and synced beside it under a fresh
// name, then renamed over it. The new file's mode is the umask's, as for any document. The errno
// when it fails, nothing left behind; ELOOP when `path` is a symbolic link, which is refused.
std::optional<int> replaceFile(const std::string& path, std::string_view content);

// Removes `path` and, for a folder, everything in it. Links are removed, never followed, so
// nothing outside `path` goes; a missing `path` is no error. Throws SystemError naming the entry
// that could not be removed.
void removeTree(const std::string& path);

} // namespace morvel::posix
