#include "browser/browser.h"
#include "browser/guard_program.h"
#include "browser/launch_internal.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morvel::browser {

namespace fs = std::filesystem;

namespace detail {

namespace {

std::string errnoText(const std::string& what) {
  return std::strerror(errno) + (": " + what);
}

void makeOwnDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(errnoText(path));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    throw Error(errnoText(path));
  // On a shared /tmp another user could have planted it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    throw Error("unsafe folder (not a private folder of ours): " + path);
}

bool inContainerOrRoot() {
  return access("/.dockerenv", F_OK) == 0 || access("/.containerenv", F_OK) == 0 ||
         getenv("KUBERNETES_SERVICE_HOST") != nullptr || geteuid() == 0;
}

} // namespace

std::string driverDir() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string dir = fs::absolute(base).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  dir += "/morvel-driver-" + std::to_string(geteuid());
  makeOwnDir(dir);
  return dir;
}

std::string makeProfileDir() {
  std::string parent = driverDir() + "/user-data";
  makeOwnDir(parent);
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw Error(errnoText("getrandom"));
  static const char* digits = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  std::string path = parent + "/" + name;
  if (mkdir(path.c_str(), 0700) != 0)
    throw Error(errnoText(path));
  return path;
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
      "--remote-debugging-port=0",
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

using detail::errnoText;

struct Guarded {
  pid_t guard = 0;
  int fd = -1; // our end of the guard's connection; closing it ends the browser
};

std::mutex registryMutex;
std::map<int, Guarded> registry; // by browser pid

// Written once per content: the name carries a hash of the program.
std::string guardPath() {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < kGuardProgramSize; ++i)
    hash = (hash ^ kGuardProgram[i]) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "/guard-%016llx", static_cast<unsigned long long>(hash));
  return detail::driverDir() + name;
}

std::string writeGuard() {
  std::string path = guardPath();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      static_cast<size_t>(st.st_size) == kGuardProgramSize && (st.st_mode & 0777) == 0755)
    return path;
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0)
    throw Error(errnoText(temp));
  size_t done = 0;
  while (done < kGuardProgramSize) {
    ssize_t n = write(fd, kGuardProgram + done, kGuardProgramSize - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      close(fd);
      unlink(temp.c_str());
      throw Error(errnoText(temp));
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, 0755);
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0)
    throw Error(errnoText(path));
  return path;
}

// Reaps guards whose browser ended on its own (e.g. the user closed it).
void reapEndedGuards() {
  std::lock_guard lock(registryMutex);
  for (auto it = registry.begin(); it != registry.end();) {
    if (waitpid(it->second.guard, nullptr, WNOHANG) == it->second.guard) {
      close(it->second.fd);
      it = registry.erase(it);
    } else {
      ++it;
    }
  }
}

void endGuard(pid_t guard, int fd) {
  close(fd);
  while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct Started {
  pid_t guard = 0;
  int fd = -1;
};

Started spawnGuard(const std::string& guard, const std::string& profile,
                   const std::string& executable, const std::vector<std::string>& switches) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw Error(errnoText("socketpair"));
  // Kept above the standard numbers so the dup2 to 3 below always clears close-on-exec.
  int guardEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  close(pair[1]);
  std::vector<std::string> args = {guard, profile, executable};
  args.insert(args.end(), switches.begin(), switches.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, guardEnd, 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group: a Ctrl-C meant for the program must not end the guard before the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(guardEnd);
  if (rc != 0) {
    close(pair[0]);
    throw Error(std::string(std::strerror(rc)) + ": " + guard);
  }
  return {pid, pair[0]};
}

// Reads the guard's report and the browser's output up to its DevTools announcement.
class GuardReader {
public:
  explicit GuardReader(int fd) : fd_(fd) {}

  // A full line without its newline; nullopt at the end of the stream.
  std::optional<std::string> line() {
    while (true) {
      size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string text = buffer_.substr(scanned_, end - scanned_);
        scanned_ = end + 1;
        return text;
      }
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string everything() const { return buffer_; }
  size_t consumed() const { return scanned_; }

private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
};

std::string announcedAddress(GuardReader& reader, size_t outputStart) {
  const std::string marker = "DevTools listening on ";
  while (auto text = reader.line()) {
    size_t at = text->find(marker);
    if (at != std::string::npos)
      return text->substr(at + marker.size());
  }
  std::string output = reader.everything().substr(outputStart);
  if (output.find("error while loading shared libraries") != std::string::npos)
    throw Error("cannot launch the browser, see CHROME_PATH in browser/browser.h: " + output);
  throw Error("cannot get the browser's DevTools address; the browser printed: " + output);
}

// Asks /json/version for the browser's WebSocket address and keeps the announced host and port.
std::string controlAddress(const std::string& announced) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  const std::string scheme = "ws://";
  std::string rest = announced.substr(scheme.size());
  std::string hostPort = rest.substr(0, rest.find('/'));
  size_t colon = hostPort.rfind(':');
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1)));
    http::request<http::empty_body> request(http::verb::get, "/json/version", 11);
    request.set(http::field::host, hostPort);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    auto version = nlohmann::json::parse(response.body(), nullptr, false);
    std::string url = version.is_object() ? version.value("webSocketDebuggerUrl", "") : "";
    if (url.rfind(scheme, 0) != 0)
      throw Error("no webSocketDebuggerUrl in the browser's /json/version: " + response.body());
    std::string path = url.substr(url.find('/', scheme.size()));
    return scheme + hostPort + path;
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message() + ": http://" + hostPort + "/json/version");
  }
}

} // namespace

LaunchedBrowser launchBrowserProcess(const LaunchOptions& options) {
  reapEndedGuards();
  std::string executable, guard;
  {
    detail::CacheLock lock;
    const char* chromePath = getenv("CHROME_PATH");
    executable = chromePath && *chromePath ? chromePath : detail::ensurePinnedBrowser();
    guard = writeGuard();
  }
  std::string profile = detail::makeProfileDir();
  Started started;
  try {
    started =
        spawnGuard(guard, profile, executable, detail::launchSwitches(profile, options.headless));
  } catch (...) {
    fs::remove_all(profile);
    throw;
  }
  GuardReader reader(started.fd);
  try {
    auto report = reader.line();
    if (!report || report->rfind("pid ", 0) != 0)
      throw Error(report && report->rfind("error ", 0) == 0
                      ? report->substr(6)
                      : "the browser's guard failed to start");
    int pid = std::stoi(report->substr(4));
    std::string announced = announcedAddress(reader, reader.consumed());
    LaunchedBrowser launched{controlAddress(announced), pid, profile};
    std::lock_guard lock(registryMutex);
    registry[pid] = {started.guard, started.fd};
    return launched;
  } catch (...) {
    endGuard(started.guard, started.fd);
    throw;
  }
}

std::string launchBrowser(const LaunchOptions& options) {
  return launchBrowserProcess(options).controlAddress;
}

void closeBrowser(int pid) {
  Guarded guarded;
  {
    std::lock_guard lock(registryMutex);
    auto it = registry.find(pid);
    if (it == registry.end())
      return;
    guarded = it->second;
    registry.erase(it);
  }
  endGuard(guarded.guard, guarded.fd);
}

} // namespace morvel::browser
