#include "browser/browser.h"
#include "browser/connection.h"
#include "browser/guard_program.h"
#include "browser/launch_internal.h"
#include "browser/profile_removal.h"
#include "browser/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::browser {

namespace fs = std::filesystem;
using posix::errnoText;
using posix::Fd;

namespace detail {

namespace {

// A folder of ours alone: made 0700 if missing, then checked, as someone may have planted it.
bool ownPrivateDir(const std::string& path) {
  try {
    posix::makeFolder(path);
  } catch (const posix::SystemError&) {
    return false;
  }
  return static_cast<bool>(posix::privateFolder(path, posix::Strictness::Refuse));
}

std::string withoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

bool inContainerOrRoot() {
  // Probes of the machine, not files we use: they stay with the one rule that asks them.
  return access("/.dockerenv", F_OK) == 0 || access("/.containerenv", F_OK) == 0 ||
         getenv("KUBERNETES_SERVICE_HOST") != nullptr || geteuid() == 0;
}

} // namespace

std::string profileRoot() {
  if (const std::string runtime = posix::xdgDir(posix::Xdg::Runtime); !runtime.empty()) {
    std::string dir = runtime + "/morvel";
    if (ownPrivateDir(dir))
      return dir;
  }
  const char* tmp = getenv("TMPDIR");
  std::string base =
      withoutTrailingSlash(fs::absolute(tmp && *tmp ? tmp : "/tmp").lexically_normal().string());
  std::string dir = base + "/morvel-" + std::to_string(geteuid());
  if (ownPrivateDir(dir))
    return dir;
  // Planted by someone else: a folder of our own for this process, so no one can block a login.
  // Owned by the process, not by a launch: every launch and sweep of it must find the same one.
  static std::mutex mu;
  static std::string fallback;
  std::lock_guard lock(mu);
  if (fallback.empty() || !ownPrivateDir(fallback)) {
    std::string pattern = dir + "-XXXXXX";
    // Made fresh here, never accepted as found: core's makeFolder would take a planted one.
    if (!mkdtemp(pattern.data()))
      throw Error("cannot make a private folder for the browser profile: " + errnoText(pattern));
    fallback = pattern;
  }
  return fallback;
}

Profile makeProfileDir() {
  std::string parent = profileRoot() + "/user-data";
  if (!ownPrivateDir(parent))
    throw Error("unsafe folder (not a private folder of ours): " + parent);
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw Error(errnoText("getrandom"));
  static const char* digits = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  Profile profile{parent + "/" + name, {}};
  // Made and locked under a name the cleanup passes over, so it never sees it unlocked.
  const std::string making = profile.path + ".new";
  // Here, not in core: it must fail when the name exists, and it is locked before it is renamed.
  if (mkdir(making.c_str(), 0700) != 0)
    throw Error(errnoText(making));
  profile.lock = posix::FileLock::tryLock(posix::openFolder(making));
  if (!profile.lock || rename(making.c_str(), profile.path.c_str()) != 0) {
    std::string text = errnoText(profile.path);
    rmdir(making.c_str());
    throw Error(text);
  }
  return profile;
}

void removeStaleProfiles() {
  std::string parent = profileRoot() + "/user-data";
  // Lists the names only this file knows to be profiles; core removes them.
  DIR* dir = opendir(parent.c_str());
  if (!dir)
    return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (std::string name = entry->d_name;
        name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
      names.push_back(name);
  closedir(dir);
  for (const auto& name : names) {
    std::string path = parent + "/" + name;
    // A live guard holds its profile's lock; a folder we can lock has no one left.
    auto lock = posix::FileLock::tryLock(posix::openFolder(path));
    if (!lock)
      continue;
    removeProfile(path);
  }
}

std::vector<std::string> launchSwitches(const std::string& profileDir, bool headless) {
  std::vector<std::string> switches = {
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-component-extensions-with-background-pages",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-features=site-per-process,TranslateUI",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-site-isolation-trials",
      "--disable-sync",
      "--enable-automation",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--force-color-profile=srgb",
      "--metrics-recording-only",
      "--no-first-run",
      "--no-startup-window",
      "--remote-debugging-pipe",
      "--use-mock-keychain",
      "--user-data-dir=" + profileDir,
  };
  if (headless)
    switches.push_back("--headless=new");
  // Chromium refuses to run as root, and a container seldom allows its sandbox.
  if (inContainerOrRoot())
    switches.push_back("--no-sandbox");
  std::sort(switches.begin(), switches.end());
  return switches;
}

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The sealed copy of the guard, or why there is none.
struct SealedGuard {
  int fd = -1;
  std::string failure;
};

SealedGuard sealGuard() {
  // Here, not in core: the sealed copy is the guard's alone, and core only runs what it is given.
  Fd memory(memfd_create("morvel-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory)
    return {-1, errnoText("memfd_create")};
  if (!posix::writeAll(memory.get(),
                       {reinterpret_cast<const char*>(kGuardProgram), kGuardProgramSize}))
    return {-1, errnoText("the browser's guard")};
  fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return {memory.release(), {}};
}

// The guard runs from memory: the temporary folder may be mounted noexec, and a file there could
// be swapped by someone else. Made once per process and kept for its life, as every launch runs
// the same sealed copy.
int guardExecutable() {
  static const SealedGuard guard = sealGuard();
  if (guard.fd < 0)
    throw Error("cannot start the browser's guard: " + guard.failure);
  return guard.fd;
}

// Reads from the guard's link until `done` holds, the link ends or the deadline passes.
class LinkReader {
public:
  explicit LinkReader(int fd) : fd_(fd) {}

  // False at the end of the stream or the deadline.
  bool more(Clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
      if (r < 0 && errno != EINTR)
        return false;
      if (r <= 0)
        continue;
      // The browser's own pipe, read as it writes, each wait bounded by the deadline.
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      text.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  std::string text;

private:
  int fd_;
};

std::string startFailure(const std::string& output) {
  if (output.find("error while loading shared libraries") != std::string::npos)
    return "the browser cannot start because a system library is missing; install Debian's "
           "chromium package (it brings them) or set CHROME_PATH to an installed Chromium. The "
           "browser printed: " +
           output;
  return "the browser ended as it started; check CHROME_PATH, or unset it to use the downloaded "
         "browser. The browser printed: " +
         output;
}

} // namespace

struct Browser::Process {
  pid_t guard = 0;
  int browserPid = 0;
  std::string profileDir;
  Fd link; // closing it makes the guard end the browser and remove a fresh profile
  // A remembered profile's lock, which the guard holds too: it goes once both have let go.
  posix::FileLock rememberedLock;

  ~Process() {
    link.reset();
    // Bounded: the guard gives the browser its closeWithin to end by itself, then kills it and
    // gives its helpers a few seconds more.
    if (guard > 0)
      posix::waitFor(guard);
  }
};

Browser::Browser(std::shared_ptr<Connection> connection, std::unique_ptr<Process> process)
    : connection_(std::move(connection)), process_(std::move(process)) {}

Browser::~Browser() {
  if (connection_)
    connection_->close();
  process_.reset();
}

int Browser::pid() const {
  return process_->browserPid;
}

const std::string& Browser::profileDir() const {
  return process_->profileDir;
}

std::shared_ptr<Browser> launchBrowser(const LaunchOptions& options) {
  detail::removeStaleProfiles();
  std::string executable;
  {
    const char* chromePath = getenv("CHROME_PATH");
    if (chromePath && *chromePath) {
      executable = chromePath;
    } else {
      auto lock = detail::lockCache();
      executable = detail::ensurePinnedBrowser(options.downloadStallLimit);
    }
  }
  int guardFd = guardExecutable();
  detail::Profile profile = options.profileDir.empty()
                                ? detail::makeProfileDir()
                                : detail::openRememberedProfile(options.profileDir);
  auto process = std::make_unique<Browser::Process>();
  process->profileDir = profile.path;
  Fd devtools;
  try {
    auto [link, linkForGuard] = posix::socketPair();
    auto [ours, forBrowser] = posix::socketPair();
    std::vector<std::string> args = {"morvel-guard"};
    if (profile.remembered)
      args.push_back("--keep-profile=" + std::to_string(options.closeWithin.count()));
    args.push_back(profile.path);
    args.push_back(executable);
    for (auto& sw : detail::launchSwitches(profile.path, options.headless))
      args.push_back(std::move(sw));
    posix::SpawnOptions spawn;
    // 3: the link to us, 4: the browser's end of the DevTools pipe, 5: the profile's lock.
    spawn.fds = {-1, -1, -1, linkForGuard.get(), forBrowser.get(), profile.lock.fd()};
    // Its own group: a Ctrl-C meant for the program must not end the guard before the browser.
    spawn.newProcessGroup = true;
    spawn.executableFd = guardFd;
    process->guard = posix::spawn(args, spawn);
    process->link = std::move(link);
    devtools = std::move(ours);
  } catch (const posix::SystemError& e) {
    if (!profile.remembered)
      detail::removeProfile(profile.path);
    throw Error(std::string("cannot start the browser's guard: ") + e.what());
  }
  // A fresh profile's guard holds its lock and removes the folder from here on; a remembered
  // one stays locked by us as well, so that no other Morvel takes it while we still run.
  if (profile.remembered)
    process->rememberedLock = std::move(profile.lock);
  else
    profile.lock.release();

  const auto deadline = Clock::now() + options.readyWithin;
  LinkReader reader(process->link.get());
  while (reader.text.find('\n') == std::string::npos)
    if (!reader.more(deadline))
      break;
  std::string report = reader.text.substr(0, reader.text.find('\n'));
  if (report.rfind("pid ", 0) != 0)
    throw Error(report.rfind("error ", 0) == 0 ? "cannot start the browser: " + report.substr(6)
                                               : "the browser's guard failed to start");
  process->browserPid = std::atoi(report.c_str() + 4);
  reader.text.erase(0, report.size() + 1);

  auto connection = std::make_shared<Connection>(pipeTransport(std::move(devtools)));
  try {
    connection->call("Target.setDiscoverTargets", {{"discover", true}}, {}, deadline);
  } catch (const ConnectionLost&) {
    connection->close();
    // The guard passes on what the browser printed and ends once the browser has.
    auto enough = Clock::now() + std::chrono::seconds(10);
    while (reader.more(enough)) {
    }
    throw Error(startFailure(reader.text));
  } catch (const DeadlineExceeded&) {
    connection->close();
    throw Error("the browser did not answer within " +
                std::to_string((options.readyWithin.count() + 999) / 1000) +
                " s of starting; try again, or set CHROME_PATH to another Chromium");
  }
  // Made before the browser starts to listen on the pipe, so it is there by now. The guard is
  // told now: once the pipe closes, the browser's own shutdown may remove the profile's link to it.
  if (std::string folder = detail::singletonFolderOf(process->profileDir); !folder.empty()) {
    posix::writeAll(process->link.get(), "singleton " + folder + "\n");
  }
  return std::make_shared<Browser>(std::move(connection), std::move(process));
}

} // namespace morvel::browser
