/*
 * Launches real browsers and scripts standing in for them, then judges each launch from outside:
 * by /proc, the folders and locks on disk, the error text and the requests a local server saw.
 * Settings reach the launch mostly through environment variables, which ScopedEnv changes for one
 * scope, so a variable must be set before the launch it is meant for. Dropping the last pointer to
 * a browser waits for its guard, so checks after a reset look once, while those after a kill poll
 * with eventually. Three fixtures split the work: fresh profiles, the remembered profile, and the
 * download of the pinned build, which runs against a cache folder and mirrors of its own.
 */
#include "browser/browser.h"
#include "browser/browser_testing.h"
#include "browser/launch_internal.h"
#include "testsupport/http_server.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

// posix_spawn takes the environment as an argument, and POSIX leaves it to the program to declare
// this. What ScopedEnv has set at the time of the spawn is what the child sees.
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
  // The kernel separates arguments with NUL, so the outer loop cuts there and the inner one at
  // spaces: "a\0b c\0" gives a, b, c. A process that has gone leaves the stream unopened and the
  // result empty, which callers meet when a process ends between being listed and being read.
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
  // GoogleTest allows one capture of standard output at a time, so two of these must not be live
  // together unless take() has already ended the first.
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_)
      ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    // Set before the capture is fetched, so the destructor does not end the same capture a second
    // time.
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

private:
  bool taken_ = false;
};

std::string readFile(const std::string& path) {
  return posix::readFile(path).value;
}

// Every process whose command line mentions `needle`.
std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> found;
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) {
    // atoi gives 0 for the entries of /proc that are not processes, such as "self" or "..", and
    // the test below drops them along with this program itself.
    int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == getpid() || !processAlive(pid))
      continue;
    for (const auto& arg : commandLine(pid))
      if (arg.find(needle) != std::string::npos) {
        found.push_back(pid);
        // One match is enough: a pid is listed once, however many of its arguments hold the
        // needle.
        break;
      }
  }
  closedir(dir);
  return found;
}

// The folder in the temp folder that the browser keeps its singleton socket in.
std::string singletonFolder(const std::string& profile) {
  std::error_code ec;
  std::filesystem::path target;
  // The browser makes this link itself, so it may not be there right after a launch and is polled
  // for. Call this while the browser runs and keep the result: the link lies in the profile and
  // goes with it, after which the folder's name can't be found. For a link to
  // /tmp/x/SingletonSocket the result is /tmp/x; when no link turns up the check fails and the
  // result is empty.
  eventually([&] {
    target = std::filesystem::read_symlink(profile + "/SingletonSocket", ec);
    return !ec;
  });
  EXPECT_FALSE(ec) << "no singleton socket in " << profile;
  return target.parent_path().string();
}

class BrowserLaunch : public ::testing::Test {
protected:
  // Runs before each test body, so a body that sets CHROME_PATH with ScopedEnv has the last word
  // until its scope ends.
  void SetUp() override { test::useSystemChromium(); }
};

TEST_F(BrowserLaunch, RunsTheBrowserWithTheFixedSwitchesOnAFreshPrivateProfile) {
  auto first = launchBrowser({.headless = false});
  auto second = launchBrowser({.headless = false});
  EXPECT_NE(first->pid(), second->pid());
  EXPECT_NE(first->profileDir(), second->profileDir());

  // The trailing slash belongs to the prefix, so that cutting parent.size() characters leaves the
  // bare folder name. That name is 8 random bytes written as two hex digits each, hence 16.
  std::string parent = detail::profileRoot() + "/user-data/";
  for (const auto& launched : {first, second}) {
    ASSERT_THAT(launched->profileDir(), StartsWith(parent));
    std::string name = launched->profileDir().substr(parent.size());
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(stat(launched->profileDir().c_str(), &st), 0);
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
      "--remote-debugging-pipe",
      "--use-mock-keychain",
      "--user-data-dir=" + first->profileDir(),
  };
  std::vector<std::string> args = commandLine(first->pid());
  // Must stop the test when it fails: with fewer arguments than expected, the iterator computed
  // below would lie before the start of the vector.
  ASSERT_GE(args.size(), expected.size());
  std::vector<std::string> tail(args.end() - static_cast<long>(expected.size()), args.end());
  EXPECT_EQ(tail, expected);
  for (const auto& arg : args)
    EXPECT_THAT(arg, ::testing::Not(HasSubstr("headless")));

  // Copied, as profileDir() returns a reference into the browser that the reset below destroys.
  // The singleton folder too has to be asked for while the link to it exists.
  const std::string profile = first->profileDir();
  const int pid = first->pid();
  const std::string singleton = singletonFolder(profile);
  // This is the last pointer to the first browser, so its destructor closes the link to the guard
  // and waits for the guard to end. That is why the checks that follow need no polling. The second
  // browser has a guard and a profile of its own and must not notice.
  first.reset();
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(pathExists(profile)) << "the guard removes the profile of an ended browser";
  EXPECT_FALSE(pathExists(singleton)) << "and the browser's folder in the temp folder";
  EXPECT_TRUE(processAlive(second->pid()));
}

TEST_F(BrowserLaunch, HeadlessAddsOnlyTheHeadlessSwitch) {
  // "/p" need not exist: launchSwitches only puts strings together and looks at nothing in the
  // profile.
  std::vector<std::string> visible = detail::launchSwitches("/p", false);
  std::vector<std::string> headless = detail::launchSwitches("/p", true);
  // One more entry here, and equality once that entry is taken out below, together show that
  // headless mode changes no other switch and leaves the order alone.
  EXPECT_EQ(visible.size() + 1, headless.size());
  EXPECT_TRUE(std::is_sorted(headless.begin(), headless.end()));
  headless.erase(std::find(headless.begin(), headless.end(), "--headless=new"));
  EXPECT_EQ(visible, headless);
}

TEST_F(BrowserLaunch, ProfilesLiveInAPrivateFolderThatNoOneElseCanPlant) {
  TempDir tmp;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path() + "/run");
    ASSERT_EQ(mkdir((tmp.path() + "/run").c_str(), 0700), 0);
    EXPECT_EQ(detail::profileRoot(), tmp.path() + "/run/morvel");
  }
  // With the runtime folder unset, profileRoot goes on to TMPDIR, the only place where its
  // fallback folder comes into play.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv env("TMPDIR", tmp.path());
  std::string dir = tmp.path() + "/morvel-" + std::to_string(geteuid());
  auto isPrivateAndOurs = [](const std::string& path) {
    struct stat st {};
    // lstat, not stat: a link to a good folder must not count as one. The mask 077 looks only at
    // the bits for group and others, so the owner's own bits are left open.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
  };
  // Planted as a link, or open to others: another folder serves, and the login goes on.
  ASSERT_EQ(symlink("/tmp", dir.c_str()), 0);
  // The name is taken, so profileRoot makes <dir>-XXXXXX beside it with mkdtemp and remembers it
  // for the whole process. Later calls return the same folder as long as it is still private.
  std::string instead = detail::profileRoot();
  EXPECT_NE(instead, dir);
  EXPECT_THAT(instead, StartsWith(tmp.path() + "/"));
  EXPECT_TRUE(isPrivateAndOurs(instead));
  unlink(dir.c_str());
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, for instance from 0777 to 0755 under 022, so chmod sets the
  // mode the test means to have.
  chmod(dir.c_str(), 0777);
  EXPECT_NE(detail::profileRoot(), dir);
  EXPECT_TRUE(isPrivateAndOurs(detail::profileRoot()));
  // Closing the folder to others is enough to get it back: profileRoot tries the usual name on
  // every call before it turns to the remembered fallback.
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(detail::profileRoot(), dir);
}

// Programs standing in for the browser, and the text each launch must fail with.
TEST_F(BrowserLaunch, ABrowserThatEndsAsItStartsFailsWithItsOutput) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"echo 'bad flag' >&2; exit 3",
       "the browser ended as it started; check CHROME_PATH, or unset it to use the downloaded "
       "browser. The browser printed: bad flag\n"},
      {"echo 'chrome: error while loading shared libraries: libnss3.so' >&2; exit 127",
       "the browser cannot start because a system library is missing; install Debian's chromium "
       "package (it brings them) or set CHROME_PATH to an installed Chromium. The browser "
       "printed: chrome: error while loading shared libraries: libnss3.so\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir.path() + "/chrome";
    writeFile(path, "#!/bin/sh\n" + c.script + "\n", 0755);
    ScopedEnv env("CHROME_PATH", path);
    try {
      launchBrowser({.headless = false});
      ADD_FAILURE() << "launch succeeded";
    } catch (const Error& e) {
      // The whole text is compared, down to the newline that echo printed. launchBrowser reads on
      // from the guard's link after the connection is lost, and startFailure picks one of the two
      // openings by looking for the loader's message in that output.
      EXPECT_EQ(e.what(), c.expected);
    }
    unlink(path.c_str());
  }
  // This outer setting lasts for the rest of the test; the ones in the loop have each been undone
  // by now.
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
  // Declared outside the try, so that a launch that does not throw leaves it empty and the
  // assertion below stops the test.
  std::string text;
  try {
    launchBrowser();
  } catch (const Error& e) {
    text = e.what();
  }
  ASSERT_THAT(text, HasSubstr("started "));
  // "started " is 8 characters long, and stoi stops at the newline after the number. The helper
  // would sleep for five minutes if left alone, so its early end shows that something ended it.
  int helper = std::stoi(text.substr(text.find("started ") + 8));
  EXPECT_TRUE(eventually([&] { return !processAlive(helper); }));
}

// Fields of /proc/<pid>/stat after the command name: 0 state, 1 ppid, 2 process group.
int statField(int pid, int index) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one that ends it. For "42 (a) b) S 7 42" the fields after it are S, 7, 42, and
  // index 1 gives 7. Text with no ')' at all gives -1, which is no process's pid.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 0; i <= index; ++i)
    rest >> field;
  // The state at index 0 is a letter with no number to return, so it yields 0. The callers here
  // ask only for the parent and the group.
  return index == 0 ? 0 : std::atoi(field.c_str());
}

// What each descriptor of `pid` points at, by number.
std::map<int, std::string> descriptors(int pid) {
  std::map<int, std::string> found;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d)
    return found;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.')
      continue;
    char target[512] = {};
    // readlink writes no terminating NUL, so its result is used as the length. A target longer
    // than 511 bytes would be cut, and a descriptor closed since it was listed gives -1 and is
    // left out.
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0)
      found[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(d);
  return found;
}

// The browser's group, its guard, and whatever the guard adopted.
std::vector<int> processesOf(const Browser& browser) {
  // The guard is the browser's parent, and the browser leads a process group of its own number. A
  // process belongs here if it is in that group or is a child of the guard, which covers the
  // browser itself and helpers that left the group and were adopted. The list is a snapshot; a
  // helper started later isn't in it.
  const int guard = statField(browser.pid(), 1);
  std::vector<int> found = {guard};
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) {
    int pid = atoi(entry->d_name);
    if (pid > 0 && pid != guard &&
        (statField(pid, 2) == browser.pid() || statField(pid, 1) == guard))
      found.push_back(pid);
  }
  closedir(dir);
  return found;
}

TEST_F(BrowserLaunch, OnlyTheStandardDescriptorsAndThePipeReachTheBrowser) {
  TempDir dir;
  // Left open without close-on-exec, as a careless library might.
  std::string marker = dir.path() + "/ours";
  writeFile(marker, "");
  // Opened before the launch and without O_CLOEXEC, so it would pass through fork and exec into
  // the guard and the browser unless the launch keeps it out.
  int leaked = open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The browser's command as it is executed: what it holds before it opens anything itself.
  std::string listing = dir.path() + "/fds";
  std::string path = dir.path() + "/chrome";
  // ls inherits what the shell was given, so its own /proc/self/fd shows the browser's
  // descriptors, with 1 turned into the listing file. The exec then puts Chromium in the shell's
  // place under the same pid, so the launch succeeds as usual.
  writeFile(path,
            "#!/bin/sh\nls -l /proc/self/fd > '" + listing + "'\nexec /usr/bin/chromium \"$@\"\n",
            0755);
  ScopedEnv env("CHROME_PATH", path);
  auto launched = launchBrowser({.headless = true});
  close(leaked);

  std::vector<int> numbers;
  std::istringstream lines(readFile(listing));
  std::map<int, std::string> at;
  for (std::string line; std::getline(lines, line);) {
    // For a line ending in "00:00 3 -> socket:[77]", arrow is the space after the 3 and space the
    // one before it, so the number lies between them and the target starts 4 characters after
    // arrow. The "total" line has no arrow and is skipped.
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos)
      continue;
    size_t space = line.rfind(' ', arrow - 1);
    int fd = std::atoi(line.substr(space + 1, arrow - space - 1).c_str());
    at[fd] = line.substr(arrow + 4);
    numbers.push_back(fd);
  }
  // 5 is ls's own, reading the folder.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5})) << readFile(listing);
  // Descriptor 1 is not compared, as the script itself pointed it at the listing.
  EXPECT_EQ(at[0], "/dev/null");
  // The browser reads DevTools commands from 3 and writes its answers to 4. Both are the same end
  // of one socket pair, which is why the two targets carry the same inode.
  EXPECT_THAT(at[3], StartsWith("socket:["));
  EXPECT_EQ(at[3], at[4]) << "the pipe's one end on both";

  // Nothing of ours in the running browser, its helpers or its guard either.
  for (int pid : processesOf(*launched))
    for (const auto& [fd, target] : descriptors(pid))
      EXPECT_NE(target, marker) << "pid " << pid << " fd " << fd;
  std::map<int, std::string> guardFds = descriptors(statField(launched->pid(), 1));
  for (int fd : {0, 1, 2})
    EXPECT_EQ(guardFds[fd], "/dev/null");
}

// Inodes of the listening TCP sockets on the machine.
std::set<std::string> listeningSockets() {
  // Entries are spelled "socket:[inode]", just as readlink shows a socket in /proc/<pid>/fd, so
  // the targets from descriptors() can be looked up without further work.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readFile(table));
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;)
        f.push_back(x);
      // Counted from 0, field 3 of a row is the state in hex and field 9 the inode. The size check
      // comes first, so that a short row is passed over instead of being read past its end.
      if (f.size() > 9 && f[3] == "0A") // LISTEN
        inodes.insert("socket:[" + f[9] + "]");
    }
  }
  return inodes;
}

TEST_F(BrowserLaunch, NothingWeStartListensOnAPort) {
  auto launched = launchBrowser({.headless = false});
  Browser& browser = *launched;
  // Let the browser finish starting its helpers.
  openPage(launched, "about:blank");
  std::set<std::string> listening = listeningSockets();
  std::vector<int> processes = processesOf(browser);
  // Without this check, a process list that came out almost empty would let the loop below pass
  // with next to nothing looked at.
  EXPECT_GE(processes.size(), 3u) << "the guard, the browser and its helpers";
  for (int pid : processes)
    for (const auto& [fd, target] : descriptors(pid))
      EXPECT_EQ(listening.count(target), 0u) << "pid " << pid << " listens on fd " << fd;
}

TEST_F(BrowserLaunch, TheWaitForTheBrowserToAnswerIsBounded) {
  TempDir dir;
  std::string path = dir.path() + "/chrome";
  // Starts and never speaks on the pipe.
  writeFile(path, "#!/bin/sh\necho $$ > '" + dir.path() + "/pid'\nexec sleep 300\n", 0755);
  ScopedEnv env("CHROME_PATH", path);
  auto start = std::chrono::steady_clock::now();
  try {
    launchBrowser({.headless = false, .readyWithin = 1s});
    ADD_FAILURE() << "launch succeeded";
  } catch (const Error& e) {
    // Both sides are C strings, whose pointers EXPECT_EQ would compare instead of their text. The
    // message rounds up to whole seconds: 1000 ms gives (1000 + 999) / 1000 = 1.
    EXPECT_STREQ(e.what(), "the browser did not answer within 1 s of starting; try again, or set "
                           "CHROME_PATH to another Chromium");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The script wrote its own pid, and exec kept that pid for the sleep. A missing or empty file
  // gives 0, which the assertion stops before it is taken for a process.
  int pid = std::atoi(readFile(dir.path() + "/pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
}

TEST_F(BrowserLaunch, AProfileLeftByAKilledGuardIsRemovedAtTheNextLaunch) {
  // A folder of its own, or a launch in a test running beside this one sweeps the profile first.
  TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  auto first = launchBrowser({.headless = false});
  const std::string profile = first->profileDir();
  const int pid = first->pid();
  const std::string singleton = singletonFolder(profile);
  // The guard is the browser's parent. SIGKILL can't be caught, so the guard has no chance to
  // remove the profile, and its lock goes with it.
  kill(statField(pid, 1), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); })) << "the browser outlived its guard";
  // Its helpers follow it once they notice.
  EXPECT_TRUE(eventually([&] { return processesMentioning(profile).empty(); }));
  // If the profile had gone already, the next launch would have nothing to sweep and the checks
  // after it would show nothing.
  ASSERT_TRUE(pathExists(profile));
  // launchBrowser sweeps before it makes its own profile: removeStaleProfiles takes each folder it
  // can lock. The dead guard's folder can be locked, while that of a running browser is held by
  // its guard and passed over.
  auto second = launchBrowser({.headless = false});
  EXPECT_FALSE(pathExists(profile));
  EXPECT_FALSE(pathExists(singleton));
  EXPECT_TRUE(pathExists(second->profileDir())) << "a live browser's profile stays";
  EXPECT_TRUE(pathExists(singletonFolder(second->profileDir())));
}

// Run by LaunchHelper below in a child process: launches, reports, then waits to be killed.
TEST(BrowserLaunchHelper, LaunchAndWait) {
  if (!getenv("MORVEL_LAUNCH_HELPER"))
    GTEST_SKIP() << "only run as a helper process";
  const char* profile = getenv("MORVEL_LAUNCH_PROFILE");
  // An unset or empty variable gives an empty profileDir, which means a fresh profile.
  auto launched = launchBrowser({.headless = false, .profileDir = profile ? profile : ""});
  // Standard output is a pipe here and would be buffered, so the flush in endl is needed: the
  // parent blocks until it has read this whole line.
  std::cout << "launched " << launched->pid() << " " << launched->profileDir() << std::endl;
  char c;
  // Blocks until the parent closes its end of the pipe. Should the parent die without killing this
  // process, the read ends as well and the browser is closed in the normal way.
  while (read(0, &c, 1) > 0) {
  }
}

// This test program in a child process that launches a browser (on `profileDir` when given) and
// waits to be killed.
class LaunchHelper {
public:
  explicit LaunchHelper(const std::string& profileDir = "") {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the original ends out of the child. The copies made by dup2 on 0 and 1
    // lose the flag, so those two are what it gets.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      return;
    // Held for as long as the helper should run: closing this end is what ends the helper's read
    // loop.
    input_.reset(toChild[1]);
    posix::Fd childInput(toChild[0]), childOutput(fromChild[1]), output(fromChild[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
    // The link is followed in the child just before exec, when it is still a copy of this program,
    // so it names this test binary wherever that was built.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=BrowserLaunchHelper.LaunchAndWait";
    char* argv[] = {self.data(), filter.data(), nullptr};
    // Set in this process only until the constructor returns; the child keeps the copy it received
    // through environ. Without this variable the helper test skips itself.
    ScopedEnv helper("MORVEL_LAUNCH_HELPER", "1");
    ScopedEnv profile("MORVEL_LAUNCH_PROFILE", profileDir);
    int failed = posix_spawn(&child_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
      return;
    childInput.reset();
    // With this write end still open here, a helper that died early would never make the read
    // below return 0, and the test would hang instead of failing.
    childOutput.reset();

    std::string text;
    char buf[256];
    ssize_t n;
    // GoogleTest prints lines of its own first, and a read may end in mid-line, so the loop goes
    // on until "launched " and a newline after it are both there. "launched 12" alone could be the
    // first half of 1234.
    while (text.find("launched ") == std::string::npos ||
           text.find('\n', text.find("launched ")) == std::string::npos) {
      if ((n = read(output.get(), buf, sizeof buf)) <= 0) {
        ADD_FAILURE() << "the helper ended with: " << text;
        return;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    // "launched " is 9 characters; the pid and the profile follow. On the early returns above,
    // browser stays 0 and profileDir() empty, so tests assert on them before going on.
    std::istringstream line(text.substr(text.find("launched ") + 9));
    line >> browser >> profileDir_;
  }
  ~LaunchHelper() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      // Reaps the child, which would otherwise stay a zombie until the test program ends.
      waitpid(child_, nullptr, 0);
    }
  }

  // As a SIGKILL would, however the program ends.
  void kill() {
    ::kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    // Tells the destructor there is nothing left to kill. Once reaped, the number may be given to
    // some other process, which a second SIGKILL would hit.
    child_ = 0;
    input_.reset();
  }
  const std::string& profileDir() const { return profileDir_; }

  int browser = 0;

private:
  pid_t child_ = 0;
  posix::Fd input_;
  std::string profileDir_;
};

TEST_F(BrowserLaunch, TheBrowserEndsWhenItsLauncherIsKilled) {
  LaunchHelper helper;
  const int pid = helper.browser;
  const std::string profile = helper.profileDir();
  ASSERT_TRUE(processAlive(pid));
  ASSERT_TRUE(pathExists(profile));
  // Asked for before the kill, since the guard removes the profile, and with it the link that
  // leads to this folder.
  const std::string singleton = singletonFolder(profile);

  helper.kill();
  // Polled, as nobody waits for the guard here: it sees its link end when the launcher dies, and
  // does its work after helper.kill() has returned.
  EXPECT_TRUE(eventually([&] { return !processAlive(pid) && !pathExists(profile); }));
  EXPECT_TRUE(eventually([&] { return !pathExists(singleton); }));
  EXPECT_TRUE(eventually([&] { return processesMentioning(profile).empty(); }));
}

// --- the remembered login

bool privateFolder(const std::string& path) {
  struct stat st {};
  // Stricter than a look at the bits for others: the mode must be exactly 0700, and a link fails
  // even if it leads to such a folder.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

class RememberedProfile : public BrowserLaunch {
protected:
  // Tries to take the lock and, if that works, drops it at the end of the expression, so asking
  // never leaves the profile locked. A lock held by a browser launched from this same process
  // counts too.
  bool locked() const { return !posix::FileLock::tryLock(dir_ + ".lock"); }

  TempDir data_;
  // Built from data_, which therefore has to be declared first. Neither morvel nor profile exists
  // at the start, so a launch has to make both.
  const std::string dir_ = data_.path() + "/morvel/profile";
};

TEST_F(RememberedProfile, OutlivesItsBrowserWithWhatThePageStored) {
  // Declared before the browsers, so it outlives them and keeps one address: local storage belongs
  // to an origin, port included, and a second server on another port would find it empty.
  testsupport::HttpServer server;
  server.route("/", [](const auto&) {
    return testsupport::Response{200, "text/html", "<title>stored</title>"};
  });
  auto launched = launchBrowser({.headless = false, .profileDir = dir_});
  EXPECT_EQ(launched->profileDir(), dir_);
  EXPECT_TRUE(privateFolder(dir_));
  EXPECT_TRUE(privateFolder(data_.path() + "/morvel"));
  EXPECT_TRUE(locked());
  Page page = openPage(launched, server.url() + "/");
  page.waitLoad();
  // The max-age is what makes the cookie last: without it this would be a session cookie, meant to
  // go when the browser ends.
  page.evaluateScript("() => { document.cookie = 'login=kept; max-age=3600';"
                      "  localStorage.setItem('login', 'kept'); }",
                      nullptr);
  const std::string singleton = singletonFolder(dir_);
  const int pid = launched->pid();
  launched.reset();
  EXPECT_FALSE(processAlive(pid));
  EXPECT_TRUE(privateFolder(dir_)) << "kept";
  EXPECT_FALSE(pathExists(singleton))
      << "the browser's folder in the temp folder goes all the same";
  // Free only because both holders have let go: the guard by ending, and this process by dropping
  // the lock kept in Browser::Process.
  EXPECT_FALSE(locked());

  auto again = launchBrowser({.headless = false, .profileDir = dir_});
  Page second = openPage(again, server.url() + "/");
  second.waitLoad();
  EXPECT_EQ(
      second.evaluateScript("() => document.cookie + ' ' + localStorage.getItem('login')", nullptr),
      "login=kept kept");
}

TEST_F(RememberedProfile, OneMorvelAtATime) {
  auto first = launchBrowser({.headless = false, .profileDir = dir_});
  // The second attempt below adds a slash to the path and still has to yield this very text, so
  // the folder is recognised however it is written.
  const std::string inUse =
      "the remembered login in " + dir_ + " is in use by another Morvel; quit that one first";
  const std::function<void()> attempts[] = {
      [&] { launchBrowser({.headless = false, .profileDir = dir_}); },
      [&] { launchBrowser({.profileDir = dir_ + "/"}); },
      [&] { forgetProfile(dir_); },
  };
  for (const auto& attempt : attempts) {
    try {
      attempt();
      ADD_FAILURE() << "not refused";
    } catch (const ProfileInUse& e) {
      EXPECT_EQ(e.what(), inUse);
    }
  }
  // A refused attempt must leave the owner alone: its browser still runs and its folder is still
  // there.
  EXPECT_TRUE(processAlive(first->pid()));
  EXPECT_TRUE(pathExists(dir_));

  first.reset();
  forgetProfile(dir_);
  EXPECT_FALSE(pathExists(dir_));
}

TEST_F(RememberedProfile, StaysLockedUntilAKilledProgramsBrowserIsGone) {
  LaunchHelper helper(dir_);
  // Stops the test if the helper failed to launch, as browser is then 0 and the checks below would
  // mean nothing.
  ASSERT_TRUE(processAlive(helper.browser));
  const std::string singleton = singletonFolder(dir_);
  EXPECT_TRUE(locked());

  helper.kill();
  // The guard holds the lock alone now; it lets go once it has ended the browser.
  EXPECT_TRUE(eventually([&] { return !locked(); }, 30s));
  // Looked at once, without polling: the lock may go free only after the browser has ended, and
  // that order is what is tested here.
  EXPECT_FALSE(processAlive(helper.browser));
  EXPECT_TRUE(processesMentioning(dir_).empty());
  EXPECT_TRUE(privateFolder(dir_));
  EXPECT_FALSE(pathExists(singleton));
  // What the killed browser left does not keep the next one off the profile.
  EXPECT_NO_THROW(launchBrowser({.profileDir = dir_}).reset());
}

TEST_F(RememberedProfile, ABrowserThatDoesNotEndByItselfIsKilledAfterCloseWithin) {
  TempDir dir;
  const std::string path = dir.path() + "/chrome";
  // Still running once the browser in it has ended.
  writeFile(path, "#!/bin/sh\n/usr/bin/chromium \"$@\"\nexec sleep 300\n", 0755);
  ScopedEnv env("CHROME_PATH", path);
  // The script runs Chromium as its child, so the pid reported is the shell's, and it lives on as
  // a sleep after Chromium has closed. closeWithin reaches the guard as the number in
  // --keep-profile, given in milliseconds.
  auto launched = launchBrowser({.profileDir = dir_, .closeWithin = 1s});
  const int pid = launched->pid();
  const auto start = std::chrono::steady_clock::now();
  launched.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the browser was given its full second to end by itself, the upper
  // one that it was then killed and not waited for through the 300 s sleep.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(locked());
}

TEST_F(RememberedProfile, AFolderThatIsNotOursAloneIsRefused) {
  const std::string parent = data_.path() + "/morvel";
  const std::string elsewhere = data_.path() + "/elsewhere";
  // Each case names the path it expects to be blamed, as the fault may lie in the profile's parent
  // and not in the profile.
  const auto refused = [](const std::string& path, const std::string& why) {
    return "cannot use " + path + " for the remembered login: " + why;
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string expected;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), dir_.c_str()), 0); },
       refused(dir_, "it is a symbolic link")},
      {"a link for its parent",
       [&] {
         // The folder has to go before a link can take its name; rmdir is enough, since the loop
         // has just made it empty.
         ASSERT_EQ(rmdir(parent.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), parent.c_str()), 0);
       },
       refused(parent, "it is a symbolic link")},
      {"open to others",
       [&] {
         ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
         // Set by chmod, as a strict umask would take bits away from a mode given to mkdir and
         // leave the folder private after all.
         ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
       },
       refused(dir_, "its mode 0755 lets other users in; it must be 0700")},
      {"a parent open to its group", [&] { ASSERT_EQ(chmod(parent.c_str(), 0750), 0); },
       refused(parent, "its mode 0750 lets other users in; it must be 0700")},
      {"someone else's",
       [&] {
         ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
         // Giving a folder away takes root. A failed ASSERT in one of these functions leaves only
         // that function, so the launch below is still tried and its check fails as well.
         ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0) << "needs root";
       },
       refused(dir_, "it belongs to another user (uid 65534)")},
      {"a file", [&] { writeFile(dir_, "", 0600); }, refused(dir_, "it is not a folder")},
  };
  for (const auto& c : cases) {
    // Starts each case from nothing. remove_all deletes a link itself and not what it leads to, so
    // a parent left as a link by the case before goes cleanly.
    std::filesystem::remove_all(parent);
    std::filesystem::remove_all(elsewhere);
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    c.plant();
    try {
      launchBrowser({.profileDir = dir_});
      ADD_FAILURE() << c.name << ": launched";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.expected) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.name << ": wrote through the link";
    // The lock file lies next to the profile, in the parent. It is looked at only where the parent
    // is a proper private folder, which leaves out the cases that spoil the parent itself.
    if (privateFolder(parent)) {
      EXPECT_FALSE(locked()) << c.name;
    }
  }
}

TEST_F(RememberedProfile, ForgettingRemovesItAndNothingALinkInItPointsAt) {
  TempDir outside;
  writeFile(outside.path() + "/kept", "x");
  // Listed from the outermost inwards, as mkdir makes one level at a time.
  for (const auto& folder : {data_.path() + "/morvel", dir_, dir_ + "/Default"})
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/Default/Local Storage").c_str(), 0700), 0);
  writeFile(dir_ + "/Default/Cookies", "x");
  // One link to a folder and one to a file, at different depths: a removal that followed either
  // would reach into the outside folder, where "kept" would be lost.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ + "/Default/to-folder").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/kept").c_str(), (dir_ + "/to-file").c_str()), 0);
  forgetProfile(dir_);
  EXPECT_FALSE(pathExists(dir_));
  EXPECT_TRUE(pathExists(outside.path() + "/kept"));

  EXPECT_NO_THROW(forgetProfile(dir_)) << "nothing left to forget";
  EXPECT_NO_THROW(forgetProfile(data_.path() + "/nowhere/profile"));
  // Given a link, the link goes and what it points at stays.
  ASSERT_EQ(symlink(outside.path().c_str(), dir_.c_str()), 0);
  forgetProfile(dir_);
  EXPECT_FALSE(pathExists(dir_));
  EXPECT_TRUE(pathExists(outside.path() + "/kept"));
}

TEST_F(RememberedProfile, LivesInTheUsersDataFolder) {
  struct Case {
    std::optional<std::string> data, home;
    std::string expected;
  } cases[] = {
      {"/data", "/home/u", "/data/morvel/profile"},
      {"/data/", std::nullopt, "/data/morvel/profile"},
      {"relative/is/ignored", "/home/u", "/home/u/.local/share/morvel/profile"},
      {"", "/home/u/", "/home/u/.local/share/morvel/profile"},
      {std::nullopt, "/home/u", "/home/u/.local/share/morvel/profile"},
  };
  for (const auto& c : cases) {
    // Both variables are put back at the end of each round, so no case sees the values of the one
    // before. An empty optional stands for a variable that is not set, which differs from one set
    // to "".
    ScopedEnv data("XDG_DATA_HOME", c.data), home("HOME", c.home);
    EXPECT_EQ(rememberedProfileDir(), c.expected) << c.data.value_or("(unset)");
  }
  // Without HOME the password database's home serves; without that too, nothing does.
  ScopedEnv data("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
  // Which half of the test runs depends on the machine: with a home in the password database the
  // path is checked, and otherwise the error text.
  if (const std::string passwdHome = posix::homeFolder(); !passwdHome.empty()) {
    EXPECT_EQ(rememberedProfileDir(), passwdHome + "/.local/share/morvel/profile");
    return;
  }
  try {
    rememberedProfileDir();
    ADD_FAILURE() << "placed without a home";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "cannot place the remembered login: neither XDG_DATA_HOME nor HOME is set");
  }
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
    // Set before the header is written, since the header records it and the data that follows is
    // held to it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    archive_write_header(out, entry);
    archive_write_data(out, body.data(), body.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so the file is complete only after this and must
  // not be read back sooner.
  archive_write_close(out);
  archive_write_free(out);
  return readFile(path);
}

// Passes the driver's test run, and otherwise is Debian's Chromium.
const char* kStandIn = "#!/bin/sh\n"
                       "case \"$*\" in *--dump-dom*) exit 0;; esac\n"
                       "exec /usr/bin/chromium \"$@\"\n";

// Points the launch at an empty cache and three mirrors, tried in order: a port that nothing is
// expected to listen on, a path the server answers with 404, and /snapshots. A plain download thus
// passes two failures before it succeeds. CHROME_PATH is unset, as launchBrowser would otherwise
// skip the download. The server and the cache folder are declared ahead of the variables built
// from them, so the variables are put back first at the end.
class BrowserDownload : public ::testing::Test {
protected:
  BrowserDownload()
      : cache_("XDG_CACHE_HOME", cacheDir_.path()), chrome_("CHROME_PATH", std::nullopt),
        mirrors_("MORVEL_BROWSER_MIRRORS", "http://127.0.0.1:1/nothing-here " + server_.url() +
                                               "/missing " + server_.url() + "/snapshots") {}

  void serve(std::string zip) {
    // The number in the path is kRevision; a new pinned build has to be changed in these tests
    // too. The archive is captured by value, since requests arrive after serve() has returned. A
    // later call is meant to take the place of an earlier one, as the table of failing downloads
    // below needs.
    server_.route("/snapshots/Linux_x64/1321438/chrome-linux.zip", [zip](const auto&) {
      return testsupport::Response{200, "application/zip", zip};
    });
  }
  size_t archiveRequests() const {
    auto log = server_.requests();
    // Counts only the good mirror's archive, so requests that end at /missing, or at a path a test
    // adds, do not disturb the number.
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
  auto launched = launchBrowser({.headless = true});
  std::string out = capture.take();

  std::string zipUrl = server_.url() + "/snapshots/Linux_x64/1321438/chrome-linux.zip";
  const char* stamp = R"(\[morvel-browser\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} )";
  EXPECT_THAT(out, ::testing::ContainsRegex(std::string(stamp) + "Download: " + zipUrl));
  EXPECT_THAT(out, ::testing::ContainsRegex(std::string(stamp) + R"(Progress: 100\.00%)"));
  EXPECT_THAT(out, ::testing::ContainsRegex(std::string(stamp) + "Unzip: "));
  EXPECT_THAT(out, HasSubstr("Downloaded: " + revisionDir() + "\n"));
  EXPECT_EQ(readFile(revisionDir() + "/chrome"), kStandIn);
  EXPECT_EQ(archiveRequests(), 1u);
  EXPECT_THAT(commandLine(launched->pid()), ::testing::Contains("--headless=new"));
  launched.reset();

  // Allowed while the first capture is still in scope, because take() has already ended that one.
  StdoutCapture again;
  launchBrowser().reset();
  // Nothing printed means that no download or unpacking was begun.
  EXPECT_EQ(again.take(), "");
  EXPECT_EQ(archiveRequests(), 1u) << "a working cached copy is used as it is";
}

TEST_F(BrowserDownload, ReplacesACachedCopyThatFailsItsTestRun) {
  std::filesystem::create_directories(revisionDir());
  writeFile(revisionDir() + "/chrome", "#!/bin/sh\nexit 1\n", 0755);
  // A file the archive does not hold: if it has gone afterwards, the old folder was removed and
  // not merely written over.
  writeFile(revisionDir() + "/stale", "x");
  serve(zipOf({{"chrome-linux/chrome", kStandIn}}));
  // The lambda ends the capture as it returns, while the browser it hands back goes on running for
  // the checks.
  auto launched = [] {
    StdoutCapture capture;
    return launchBrowser();
  }();
  EXPECT_EQ(archiveRequests(), 1u);
  EXPECT_EQ(readFile(revisionDir() + "/chrome"), kStandIn);
  EXPECT_FALSE(pathExists(revisionDir() + "/stale"));
}

TEST_F(BrowserDownload, FailsWithTextsThatSayWhichStepFailedAndWhatToDo) {
  const std::string tail = "/Linux_x64/1321438/chrome-linux.zip";
  const std::string good = server_.url() + "/snapshots" + tail;
  const std::string whatToDo = ". Check the network connection and try again, or install Debian's "
                               "chromium package and set CHROME_PATH to /usr/bin/chromium.";
  struct Case {
    std::optional<std::string> zip;
    std::vector<std::string> expected; // in order
  } cases[] = {
      {std::nullopt,
       {"could not get the browser: download from http://127.0.0.1:1/nothing-here" + tail +
            " failed: ",
        "; download from " + server_.url() + "/missing" + tail +
            " failed: The requested URL returned error: 404",
        "; download from " + good + " failed: The requested URL returned error: 404" + whatToDo}},
      {zipOf({{"a/chrome", "x"}, {"b/chrome", "x"}}),
       {"; unpacking the download from " + good + " failed: expected only one dir in ", whatToDo}},
      {zipOf({{"chrome", "x"}}),
       {"; unpacking the download from " + good + " failed: no dir found under ", whatToDo}},
      {"not a zip at all", {"; unpacking the download from " + good + " failed: ", whatToDo}},
  };
  for (const auto& c : cases) {
    // The case without an archive has to stay first: /snapshots answers 404 only until serve() is
    // called for the first time.
    if (c.zip)
      serve(*c.zip);
    StdoutCapture capture;
    try {
      launchBrowser();
      ADD_FAILURE() << "launch succeeded";
    } catch (const Error& e) {
      std::string text = e.what();
      EXPECT_THAT(text, StartsWith("could not get the browser: download from "));
      // Each part is searched for from the end of the one before, which checks the order as well.
      // A part that is not found leaves the position alone, so the rest are still looked for.
      size_t at = 0;
      for (const auto& part : c.expected) {
        size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\nin: " << text;
        at = found == std::string::npos ? at : found + part.size();
      }
      EXPECT_THAT(text, ::testing::EndsWith(whatToDo));
      EXPECT_THAT(text, ::testing::Not(HasSubstr(".h"))) << "points at a source file";
    }
    // Nothing half unpacked may stay behind, or a later launch would find a folder where it
    // expects a working build.
    EXPECT_FALSE(pathExists(revisionDir()));
  }
}

TEST_F(BrowserDownload, UnpacksIntoACacheFolderReachedThroughALink) {
  TempDir real;
  std::string link = cacheDir_.path() + "/linked";
  ASSERT_EQ(symlink(real.path().c_str(), link.c_str()), 0);
  ScopedEnv cache("XDG_CACHE_HOME", link);
  serve(zipOf({{"chrome-linux/chrome", kStandIn}}));
  StdoutCapture capture;
  auto launched = launchBrowser();
  // Read through the real folder and not through the link, which shows where the files ended up.
  EXPECT_EQ(readFile(real.path() + "/morvel/chromium/1321438/chrome"), kStandIn);
}

TEST_F(BrowserDownload, AMirrorThatFailsAtAnyStepIsFollowedByTheNext) {
  // A mirror that stalls after its headers, one that redirects to plain HTTP, one whose archive
  // is broken, then a good one.
  testsupport::HttpServer stalling;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  stalling.route("/stall/Linux_x64/1321438/chrome-linux.zip", [released](const auto&) {
    // Holds the answer back until the test lets go, or for 20 s at most. The shared future is
    // copied into the handler, so it stays valid for as long as the route does.
    released.wait_for(std::chrono::seconds(20));
    return testsupport::Response{200, "application/zip", "PK"};
  });
  server_.route("/redirect/Linux_x64/1321438/chrome-linux.zip", [this](const auto&) {
    testsupport::Response r{302, "text/plain", ""};
    // Leads to the good archive on purpose: had the redirect been followed, the count at the end
    // would be higher than 1.
    r.headers["Location"] = server_.url() + "/snapshots/Linux_x64/1321438/chrome-linux.zip";
    return r;
  });
  server_.route("/broken/Linux_x64/1321438/chrome-linux.zip", [](const auto&) {
    return testsupport::Response{200, "application/zip", "not a zip"};
  });
  serve(zipOf({{"chrome-linux/chrome", kStandIn}}));
  ScopedEnv mirrors("MORVEL_BROWSER_MIRRORS", stalling.url() + "/stall " + server_.url() +
                                                  "/redirect " + server_.url() + "/broken " +
                                                  server_.url() + "/snapshots");
  auto start = std::chrono::steady_clock::now();
  StdoutCapture capture;
  auto launched = launchBrowser({.downloadStallLimit = 1s});
  // Frees the handler that may still be waiting, so that taking down the stalling server at the
  // end of the test is not held up by it.
  release.set_value();
  // Less than the 20 s the handler would wait, so the test can pass only if the launch gave the
  // mirror up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the stalled mirror held the launch";
  EXPECT_EQ(readFile(revisionDir() + "/chrome"), kStandIn);
  // Only the direct request: the redirect to plain HTTP was not followed.
  EXPECT_EQ(archiveRequests(), 1u);
}

TEST_F(BrowserDownload, AFailedStartCheckIsTriedOnceMoreBeforeTheCopyIsDeleted) {
  std::filesystem::create_directories(revisionDir());
  // Fails its first test run only, as a busy machine might make a good copy do.
  std::string tries = cacheDir_.path() + "/tries";
  // Each test run adds a line to the file and succeeds once there are two: the first counts 1 and
  // fails, the second counts 2 and passes. Other calls go straight to Chromium and add nothing.
  writeFile(revisionDir() + "/chrome",
            "#!/bin/sh\ncase \"$*\" in *--dump-dom*) echo x >> '" + tries + "'; [ $(wc -l < '" +
                tries + "') -ge 2 ]; exit $?;; esac\nexec /usr/bin/chromium \"$@\"\n",
            0755);
  auto launched = launchBrowser();
  EXPECT_EQ(archiveRequests(), 0u);
  // Two lines mean exactly two test runs: the one that failed and the one repeat that saved the
  // copy from being deleted.
  EXPECT_EQ(readFile(tries), "x\nx\n");
}

bool someoneWaitsForLock(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  // /proc/locks names a file as major:minor:inode followed by a space. The colon and the space
  // keep inode 12 from matching 112 or 123. A line with "->" is a waiter, so the holder's own line
  // does not count.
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
  // Made by hand, as the lock file has to exist and be held before any launch has had a chance to
  // make its folder.
  std::filesystem::create_directories(cacheDir_.path() + "/morvel/chromium");
  std::string lockFile = detail::lockFilePath();
  writeFile(lockFile, "");

  // flock(1) holds the lock until its `cat` sees the end of its input.
  int input[2], ready[2];
  // Close-on-exec matters for the write end: if the child kept a copy of it, its cat would never
  // see the end of its input and the lock would never be freed.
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
  // Leaves the child with the only write end, so the read below returns 0 and fails the test if
  // flock ends without a word.
  close(ready[1]);
  char buf[16];
  // The script prints only once flock holds the lock, so after this read the launch is sure to
  // find it taken.
  ASSERT_GT(read(ready[0], buf, sizeof buf), 0);

  StdoutCapture capture;
  // On a thread of its own, since launchBrowser blocks in lockCache until the lock is free. The
  // async policy is spelled out because a deferred call would not start before get().
  auto launch = std::async(std::launch::async, [] { return launchBrowser(); });
  EXPECT_TRUE(eventually([&] { return someoneWaitsForLock(lockFile); }));
  // Checked after a waiter was seen in the kernel's table, so the launch is known to have reached
  // the lock and not merely to be slow in starting.
  EXPECT_EQ(launch.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(archiveRequests(), 0u);

  // Ends the input of cat, and with it the script and flock, which gives the lock up. Only then
  // can launch.get() return.
  close(input[1]);
  waitpid(holder, nullptr, 0);
  auto launched = launch.get();
  EXPECT_EQ(archiveRequests(), 1u);
  launched.reset();
  close(ready[0]);
}

} // namespace
} // namespace morvel::browser
