#include "browser/browser.h"
#include "browser/launch_internal.h"
#include "browser/test_util.h"
#include "testsupport/http_server.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

namespace morvel::browser {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::pathExists;
using test::processAlive;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Chromium rewrites its command line into one space-separated string; none of ours hold spaces.
std::vector<std::string> commandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) {
    std::istringstream words(arg);
    for (std::string word; words >> word;)
      args.push_back(word);
  }
  return args;
}

// Captures standard output until take() or the end of the scope, also when a launch throws.
class StdoutCapture {
public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_)
      ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

private:
  bool taken_ = false;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every process whose command line mentions `needle`.
std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> found;
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) {
    int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == getpid() || !processAlive(pid))
      continue;
    for (const auto& arg : commandLine(pid))
      if (arg.find(needle) != std::string::npos) {
        found.push_back(pid);
        break;
      }
  }
  closedir(dir);
  return found;
}

class BrowserLaunch : public ::testing::Test {
protected:
  void SetUp() override { test::useSystemChromium(); }
};

TEST_F(BrowserLaunch, RunsTheBrowserWithTheFixedSwitchesOnAFreshPrivateProfile) {
  LaunchedBrowser first = launchBrowserProcess({.headless = false});
  LaunchedBrowser second = launchBrowserProcess({.headless = false});
  EXPECT_NE(first.pid, second.pid);
  EXPECT_NE(first.profileDir, second.profileDir);
  EXPECT_THAT(first.controlAddress, StartsWith("ws://127.0.0.1:"));

  std::string tmp = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string parent = tmp + "/morvel-driver-" + std::to_string(geteuid()) + "/user-data/";
  for (const auto& launched : {first, second}) {
    ASSERT_THAT(launched.profileDir, StartsWith(parent));
    std::string name = launched.profileDir.substr(parent.size());
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(stat(launched.profileDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // Debian's wrapper adds switches of its own in front; ours follow, in byte order.
  std::vector<std::string> expected = {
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
      "--no-sandbox", // root in a container
      "--no-startup-window",
      "--remote-debugging-port=0",
      "--use-mock-keychain",
      "--user-data-dir=" + first.profileDir,
  };
  std::vector<std::string> args = commandLine(first.pid);
  ASSERT_GE(args.size(), expected.size());
  std::vector<std::string> tail(args.end() - static_cast<long>(expected.size()), args.end());
  EXPECT_EQ(tail, expected);
  for (const auto& arg : args)
    EXPECT_THAT(arg, ::testing::Not(HasSubstr("headless")));

  std::string profile = first.profileDir;
  closeBrowser(first.pid);
  EXPECT_FALSE(processAlive(first.pid));
  EXPECT_FALSE(pathExists(profile)) << "the guard removes the profile of an ended browser";
  EXPECT_TRUE(processAlive(second.pid));
  closeBrowser(second.pid);
}

TEST_F(BrowserLaunch, HeadlessAddsOnlyTheHeadlessSwitch) {
  std::vector<std::string> visible = detail::launchSwitches("/p", false);
  std::vector<std::string> headless = detail::launchSwitches("/p", true);
  EXPECT_EQ(visible.size() + 1, headless.size());
  EXPECT_TRUE(std::is_sorted(headless.begin(), headless.end()));
  headless.erase(std::find(headless.begin(), headless.end(), "--headless=new"));
  EXPECT_EQ(visible, headless);
}

TEST_F(BrowserLaunch, RefusesADriverFolderThatIsNotPrivate) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  std::string dir = tmp.path() + "/morvel-driver-" + std::to_string(geteuid());
  ASSERT_EQ(symlink("/tmp", dir.c_str()), 0);
  EXPECT_THROW(detail::driverDir(), Error);
  unlink(dir.c_str());
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  chmod(dir.c_str(), 0777);
  EXPECT_THROW(detail::driverDir(), Error);
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(detail::driverDir(), dir);
}

// Programs standing in for the browser, and the text each launch must fail with.
TEST_F(BrowserLaunch, ABrowserThatEndsBeforeAnnouncingItsAddressFailsWithItsOutput) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"echo 'bad flag' >&2; exit 3",
       "cannot get the browser's DevTools address; the browser printed: bad flag\n"},
      {"echo 'chrome: error while loading shared libraries: libnss3.so' >&2; exit 127",
       "cannot launch the browser, see CHROME_PATH in browser/browser.h: chrome: error while "
       "loading shared libraries: libnss3.so\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir.path() + "/chrome";
    writeFile(path, "#!/bin/sh\n" + c.script + "\n", 0755);
    ScopedEnv env("CHROME_PATH", path);
    try {
      launchBrowser({.headless = false});
      ADD_FAILURE() << "launch succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
    unlink(path.c_str());
  }
  ScopedEnv env("CHROME_PATH", dir.path() + "/missing");
  try {
    launchBrowser();
    ADD_FAILURE() << "launch succeeded";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
}

TEST_F(BrowserLaunch, AFailedLaunchLeavesNothingRunning) {
  TempDir dir;
  std::string path = dir.path() + "/chrome";
  // A helper that outlives the main process, in the same group, as a browser's would.
  writeFile(path, "#!/bin/sh\nsleep 300 &\necho started $!\nexit 1\n", 0755);
  ScopedEnv env("CHROME_PATH", path);
  std::string text;
  try {
    launchBrowser();
  } catch (const Error& e) {
    text = e.what();
  }
  ASSERT_THAT(text, HasSubstr("started "));
  int helper = std::stoi(text.substr(text.find("started ") + 8));
  EXPECT_TRUE(eventually([&] { return !processAlive(helper); }));
}

// Run by KilledLauncher below in a child process: launches, reports, then waits to be killed.
TEST(BrowserLaunchHelper, LaunchAndWait) {
  if (!getenv("MORVEL_LAUNCH_HELPER"))
    GTEST_SKIP() << "only run as a helper process";
  LaunchedBrowser launched = launchBrowserProcess({.headless = false});
  std::cout << "launched " << launched.pid << " " << launched.profileDir << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

TEST_F(BrowserLaunch, TheBrowserEndsWhenItsLauncherIsKilled) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=BrowserLaunchHelper.LaunchAndWait";
  char* argv[] = {self.data(), filter.data(), nullptr};
  ScopedEnv env("MORVEL_LAUNCH_HELPER", "1");
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);

  std::string output;
  char buf[256];
  ssize_t n;
  while (output.find("launched ") == std::string::npos ||
         output.find('\n', output.find("launched ")) == std::string::npos) {
    n = read(fromChild[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << output;
    output.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(output.substr(output.find("launched ") + 9));
  int pid = 0;
  std::string profile;
  line >> pid >> profile;
  ASSERT_TRUE(processAlive(pid));
  ASSERT_TRUE(pathExists(profile));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(toChild[1]);
  close(fromChild[0]);
  EXPECT_TRUE(eventually([&] { return !processAlive(pid) && !pathExists(profile); }));
  EXPECT_TRUE(eventually([&] { return processesMentioning(profile).empty(); }));
}

// --- the pinned build's download

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir dir;
  std::string path = dir.path() + "/a.zip";
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  archive_write_open_filename(out, path.c_str());
  for (const auto& [name, body] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    archive_write_header(out, entry);
    archive_write_data(out, body.data(), body.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  return readFile(path);
}

// Passes the driver's test run, and otherwise is Debian's Chromium.
const char* kStandIn = "#!/bin/sh\n"
                       "case \"$*\" in *--dump-dom*) exit 0;; esac\n"
                       "exec /usr/bin/chromium \"$@\"\n";

class BrowserDownload : public ::testing::Test {
protected:
  BrowserDownload()
      : cache_("XDG_CACHE_HOME", cacheDir_.path()), chrome_("CHROME_PATH", std::nullopt),
        mirrors_("MORVEL_BROWSER_MIRRORS", "http://127.0.0.1:1/nothing-here " + server_.url() +
                                               "/missing " + server_.url() + "/snapshots") {}

  void serve(std::string zip) {
    server_.route("/snapshots/Linux_x64/1321438/chrome-linux.zip", [zip](const auto&) {
      return testsupport::Response{200, "application/zip", zip};
    });
  }
  size_t archiveRequests() const {
    auto log = server_.requests();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const auto& r) {
      return r.path() == "/snapshots/Linux_x64/1321438/chrome-linux.zip";
    }));
  }
  std::string revisionDir() const { return cacheDir_.path() + "/morvel/chromium/1321438"; }

  testsupport::HttpServer server_;
  TempDir cacheDir_;
  ScopedEnv cache_, chrome_, mirrors_;
};

TEST_F(BrowserDownload, FetchesUnpacksAndReusesThePinnedBuild) {
  serve(zipOf({{"chrome-linux/chrome", kStandIn}}));
  StdoutCapture capture;
  LaunchedBrowser launched = launchBrowserProcess({.headless = true});
  std::string out = capture.take();

  std::string zipUrl = server_.url() + "/snapshots/Linux_x64/1321438/chrome-linux.zip";
  const char* stamp = R"(\[morvel-browser\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} )";
  EXPECT_THAT(out, ::testing::ContainsRegex(std::string(stamp) + "Download: " + zipUrl));
  EXPECT_THAT(out, ::testing::ContainsRegex(std::string(stamp) + R"(Progress: 100\.00%)"));
  EXPECT_THAT(out, ::testing::ContainsRegex(std::string(stamp) + "Unzip: "));
  EXPECT_THAT(out, HasSubstr("Downloaded: " + revisionDir() + "\n"));
  EXPECT_EQ(readFile(revisionDir() + "/chrome"), kStandIn);
  EXPECT_EQ(archiveRequests(), 1u);
  EXPECT_THAT(commandLine(launched.pid), ::testing::Contains("--headless=new"));
  closeBrowser(launched.pid);

  StdoutCapture again;
  closeBrowser(launchBrowserProcess().pid);
  EXPECT_EQ(again.take(), "");
  EXPECT_EQ(archiveRequests(), 1u) << "a working cached copy is used as it is";
}

TEST_F(BrowserDownload, ReplacesACachedCopyThatFailsItsTestRun) {
  std::filesystem::create_directories(revisionDir());
  writeFile(revisionDir() + "/chrome", "#!/bin/sh\nexit 1\n", 0755);
  writeFile(revisionDir() + "/stale", "x");
  serve(zipOf({{"chrome-linux/chrome", kStandIn}}));
  LaunchedBrowser launched = [] {
    StdoutCapture capture;
    return launchBrowserProcess();
  }();
  EXPECT_EQ(archiveRequests(), 1u);
  EXPECT_EQ(readFile(revisionDir() + "/chrome"), kStandIn);
  EXPECT_FALSE(pathExists(revisionDir() + "/stale"));
  closeBrowser(launched.pid);
}

TEST_F(BrowserDownload, FailsWithTheDriversTexts) {
  struct Case {
    std::optional<std::string> zip;
    std::string expected;
  } cases[] = {
      {std::nullopt,
       "could not find a browser executable for linux (see CHROME_PATH in browser/browser.h): Not "
       "able to find a valid URL to download "
       "http://127.0.0.1:1/nothing-here/Linux_x64/1321438/chrome-linux.zip, " +
           server_.url() + "/missing/Linux_x64/1321438/chrome-linux.zip, " + server_.url() +
           "/snapshots/Linux_x64/1321438/chrome-linux.zip"},
      {zipOf({{"a/chrome", "x"}, {"b/chrome", "x"}}), "expected only one dir in "},
      {zipOf({{"chrome", "x"}}), "no dir found under "},
      {"not a zip at all",
       "could not find a browser executable for linux (see CHROME_PATH in browser/browser.h): "},
  };
  for (const auto& c : cases) {
    if (c.zip)
      serve(*c.zip);
    StdoutCapture capture;
    try {
      launchBrowser();
      ADD_FAILURE() << "launch succeeded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.expected));
    }
    EXPECT_FALSE(pathExists(revisionDir()));
  }
}

bool someoneWaitsForLock(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::istringstream locks(readFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

TEST_F(BrowserDownload, WaitsWhileAnotherProcessHoldsTheLock) {
  serve(zipOf({{"chrome-linux/chrome", kStandIn}}));
  std::filesystem::create_directories(cacheDir_.path() + "/morvel/chromium");
  std::string lockFile = detail::lockFilePath();
  writeFile(lockFile, "");

  // flock(1) holds the lock until its `cat` sees the end of its input.
  int input[2], ready[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  std::string flockPath = "/usr/bin/flock", script = "echo locked; cat";
  std::string dashC = "-c";
  char* argv[] = {flockPath.data(), lockFile.data(), dashC.data(), script.data(), nullptr};
  pid_t holder = 0;
  ASSERT_EQ(posix_spawn(&holder, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(ready[1]);
  char buf[16];
  ASSERT_GT(read(ready[0], buf, sizeof buf), 0);

  StdoutCapture capture;
  auto launch = std::async(std::launch::async, [] { return launchBrowserProcess(); });
  EXPECT_TRUE(eventually([&] { return someoneWaitsForLock(lockFile); }));
  EXPECT_EQ(launch.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(archiveRequests(), 0u);

  close(input[1]);
  waitpid(holder, nullptr, 0);
  LaunchedBrowser launched = launch.get();
  EXPECT_EQ(archiveRequests(), 1u);
  closeBrowser(launched.pid);
  close(ready[0]);
}

} // namespace
} // namespace morvel::browser
