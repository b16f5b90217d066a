/*
 * Exercises the POSIX helpers against the real kernel: pipes, child processes, locks, links,
 * permissions and environment variables. Tests that touch the disk work inside a TempDir of their
 * own, whose destructor clears it even when an assertion returns early. Failures are compared by
 * exact errno and, where there is one, by message text, so both are part of what the helpers
 * promise. Umask, environment and captured stderr belong to the whole process, so a test that
 * changes one puts it back before it ends.
 */
#include "core/log.h"
#include "core/posix.h"
#include "core/temp_dir_testing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morvel::posix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Uses lstat, so a link counts as existing even when its target is gone. The removal tests depend
// on this to tell a link from what it points at.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The stream is a temporary that closes at the end of the statement, so the bytes can be read back
// as soon as this returns. The string's own length is written, NUL bytes included.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WriteAll, WritesEverythingAndReportsAReaderThatIsGone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]), writer(fds[1]);
  std::string sent;
  // Counts upwards until the text reaches 1 MiB, so a lost, repeated or reordered piece changes
  // the result, which a run of one letter would not show.
  for (int i = 0; sent.size() < (1 << 20); ++i)
    sent += std::to_string(i) + ",";
  std::string got;
  // The reader has to run alongside writeAll: with nobody draining the pipe, a blocking write
  // would stop once it is full.
  std::thread drain([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(reader.get(), chunk, sizeof chunk)) > 0)
      got.append(chunk, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(writer.get(), sent)) << "far more than the pipe holds at once";
  // read returns 0 only once the last write end is closed, so joining before this reset would wait
  // forever.
  writer.reset();
  drain.join();
  EXPECT_EQ(got, sent);

  // Had it raised SIGPIPE, this test would have ended here.
  auto [ours, theirs] = socketPair();
  theirs.reset();
  EXPECT_FALSE(writeAll(ours.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(ReadFile, ReadsEveryByteOrSaysWhyNot) {
  TempDir dir("morvel-core");
  const std::string path = dir.path() + "/file";
  // The explicit length 5 keeps what follows the NUL; built from the pointer alone, the string
  // would end after "a".
  const std::string bytes("a\0b\n\xff", 5);
  writeFile(path, bytes);
  auto read = readFile(path);
  ASSERT_TRUE(read) << *read.error;
  EXPECT_EQ(read.value, bytes);
  // Files under /proc report size 0, so a reader that trusts the size from stat would return
  // nothing. The content starts with the process id.
  EXPECT_EQ(readFile("/proc/self/stat").value.substr(0, std::to_string(getpid()).size()),
            std::to_string(getpid()))
      << "a file whose size is not known in advance";
  // A folder can be opened for reading and fails only at the read, so the two rows reach the two
  // different codes.
  struct Case {
    std::string path;
    std::string code;
    int error;
  } cases[] = {{dir.path() + "/missing", "open_failed", ENOENT},
               {dir.path(), "read_failed", EISDIR}};
  for (const auto& c : cases) {
    auto failed = readFile(c.path);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error, (Error{c.code, errnoText(c.error) + ": " + c.path}));
    EXPECT_EQ(failed.value, "");
  }
}

TEST(LogError, EachMessageIsOneWholeLineEvenFromManyThreads) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (char c = 'a'; c < 'e'; ++c)
    threads.emplace_back([c] {
      for (int i = 0; i < 50; ++i)
        logError(std::string(20000, c));
    });
  // The threads must be finished before the capture is taken, or late lines would be missing from
  // it.
  for (auto& t : threads)
    t.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; at < log.size(); ++lines) {
    size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(at, end - at);
    // Six characters of prefix and the 20000 of the message. Asserted first, because the checks
    // below index into the line.
    ASSERT_EQ(line.size(), 6u + 20000u);
    EXPECT_EQ(line.substr(0, 6), "ERR | ");
    // line[6] is the first letter of the message, and any other letter after it would come from
    // another thread.
    EXPECT_EQ(line.find_first_not_of(line[6], 6), std::string::npos) << "interleaved";
    at = end + 1;
  }
  // Four threads, 'a' to 'd', with 50 messages each.
  EXPECT_EQ(lines, 200u);
}

TEST(WaitForExit, ReturnsTheStatusOnceTheChildEnds) {
  pid_t child = spawn({"/bin/sh", "-c", "sleep 0.2; exit 7"});
  auto status = waitForExit(child, Clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST(WaitForExit, GivesUpAtTheDeadlineAndLeavesTheChildRunning) {
  pid_t child = spawn({"/bin/sleep", "30"});
  auto start = Clock::now();
  EXPECT_EQ(waitForExit(child, start + 200ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 200ms);
  // Well short of the child's 30 seconds, so a wait that lasted until the child ended would fail
  // here.
  EXPECT_LT(Clock::now() - start, 10s);
  // Signal 0 delivers nothing and only checks that the process id still exists. The WIFSIGNALED
  // check below then shows the child was ended by the kill and not earlier.
  EXPECT_EQ(kill(child, 0), 0) << "still running, not reaped";
  kill(child, SIGKILL);
  auto status = waitForExit(child, Clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(waitForExit(child, Clock::now() + 30s), std::nullopt) << "already reaped";
}

TEST(FileLock, OneHolderAtATimeUntilItsLastCopyCloses) {
  TempDir dir("morvel-core");
  const std::string path = dir.path() + "/lock";
  FileLock first = FileLock::tryLock(path);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each open is a lock of its own, also within one process.
  EXPECT_FALSE(FileLock::tryLock(path));

  // A child holding the inherited descriptor keeps it locked after we let go.
  int fds[2];
  // Close-on-exec matters for the write end: if the child kept a copy, cat would never see the end
  // of its input and would not exit.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]), writer(fds[1]);
  SpawnOptions options;
  // cat reads from the pipe and so stays alive until the writer closes, holding the lock's
  // descriptor all the while.
  options.fds = {reader.get(), -1, -1, first.fd()};
  pid_t child = spawn({"/bin/cat"}, options);
  reader.reset();
  first.release();
  EXPECT_FALSE(FileLock::tryLock(path));
  writer.reset();
  // The child must be gone before the last attempt, since its copy of the descriptor holds the
  // lock until then.
  ASSERT_TRUE(waitForExit(child, Clock::now() + 30s));
  EXPECT_TRUE(FileLock::tryLock(path));
}

TEST(FileLock, RefusesALinkAndLocksAFolderDescriptor) {
  TempDir dir("morvel-core");
  const std::string target = dir.path() + "/target", link = dir.path() + "/link";
  writeFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  try {
    // A lock held elsewhere gives an empty FileLock, while a path that cannot be opened throws, so
    // the two outcomes are told apart.
    FileLock::tryLock(link);
    ADD_FAILURE() << "locked through a link";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error(), ELOOP);
    EXPECT_EQ(std::string(e.what()), errnoText(ELOOP) + ": " + link);
  }
  FileLock folder = FileLock::tryLock(Fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(FileLock::tryLock(Fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY))));
  EXPECT_FALSE(FileLock::tryLock(Fd())) << "nothing to lock";
}

TEST(RemoveTree, RemovesEverythingBelowAndNothingALinkPointsAt) {
  TempDir dir("morvel-core");
  const std::string outside = dir.path() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  writeFile(outside + "/kept", "x");
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0700), 0);
  writeFile(tree + "/a/file", "x");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-folder").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/kept").c_str(), (tree + "/to-file").c_str()), 0);
  // Opening a FIFO for reading blocks until a writer comes, so a removal that opened each entry
  // would hang here.
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

  removeTree(tree + "/");
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(outside + "/kept"));

  // A link given itself goes, and its target stays.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  removeTree(link);
  EXPECT_FALSE(exists(link));
  EXPECT_TRUE(exists(outside + "/kept"));

  EXPECT_NO_THROW(removeTree(dir.path() + "/missing"));
  EXPECT_NO_THROW(removeTree(dir.path() + "/missing/below"));
  // This names the parent of the temporary folder, so it has to end in an error and not in a
  // removal.
  EXPECT_THROW(removeTree(dir.path() + "/.."), SystemError);
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
  // The old value is copied before set runs, because setenv may invalidate the pointer that getenv
  // returned. No old value is remembered as nullopt, which makes the destructor unset the
  // variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name))
      old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

private:
  void set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }
  // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XdgDir, TakesAnAbsoluteVariableElseTheHomeFallback) {
  // nullopt means unset. A trailing slash is dropped ("/s/" gives "/s"), a relative or empty value
  // counts as unset, and Runtime has no fallback under the home folder, so it ends up empty.
  const struct {
    Xdg kind;
    const char* variable;
    std::optional<std::string> value, home;
    std::string expected;
  } cases[] = {
      {Xdg::State, "XDG_STATE_HOME", "/s/", "/h", "/s"},
      {Xdg::State, "XDG_STATE_HOME", "relative", "/h", "/h/.local/state"},
      {Xdg::Data, "XDG_DATA_HOME", std::nullopt, "/h/", "/h/.local/share"},
      {Xdg::Data, "XDG_DATA_HOME", "", "/h", "/h/.local/share"},
      {Xdg::Cache, "XDG_CACHE_HOME", "/c", "/h", "/c"},
      {Xdg::Cache, "XDG_CACHE_HOME", std::nullopt, "/h", "/h/.cache"},
      {Xdg::Runtime, "XDG_RUNTIME_DIR", "/run/user/7", "/h", "/run/user/7"},
      {Xdg::Runtime, "XDG_RUNTIME_DIR", std::nullopt, "/h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + (" = " + c.value.value_or("(unset)")));
    ScopedEnv variable(c.variable, c.value), home("HOME", c.home);
    EXPECT_EQ(xdgDir(c.kind), c.expected);
  }
  // Without HOME the password database still knows the home folder.
  ScopedEnv state("XDG_STATE_HOME", std::nullopt), home("HOME", std::nullopt);
  // The account may lack a password entry, so this only requires both answers to be empty or
  // neither.
  EXPECT_EQ(homeFolder().empty(), xdgDir(Xdg::State).empty());
  if (!homeFolder().empty()) {
    EXPECT_EQ(xdgDir(Xdg::State), homeFolder() + "/.local/state");
  }
}

TEST(PrivateFolder, MadeAndCheckedNeverThroughALink) {
  TempDir dir("morvel-core");
  // Under this mask mkdir with 0700 gives 0500, and an ordinary user could then not create "b"
  // inside "a". The modes must therefore be set apart from the mask.
  const mode_t umaskWas = umask(0277); // would leave the owner unable to write
  makeFolders(dir.path() + "/a/b/");
  umask(umaskWas);
  struct stat st {};
  ASSERT_EQ(lstat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  writeFile(dir.path() + "/file", "");
  try {
    makeFolders(dir.path() + "/file/below");
    ADD_FAILURE() << "made a folder under a file";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()), errnoText(ENOTDIR) + ": " + dir.path() + "/file/below");
  }

  const std::string path = dir.path() + "/p";
  // Each row plants something at `path` and gives the result expected under each strictness; an
  // empty FolderCheck means no problem.
  const struct {
    const char* what;
    std::function<void()> plant;
    FolderCheck refused;   // Refuse
    FolderCheck tightened; // Tighten
  } cases[] = {
      {"ours alone", [&] { mkdir(path.c_str(), 0700); }, {}, {}},
      {"missing", [] {}, {FolderCheck::Failed, ENOENT}, {FolderCheck::Failed, ENOENT}},
      {"a link",
       [&] { symlink(dir.path().c_str(), path.c_str()); },
       {FolderCheck::Link},
       {FolderCheck::Link}},
      {"a file", [&] { writeFile(path, ""); }, {FolderCheck::NotFolder}, {FolderCheck::NotFolder}},
      {"open to the group",
       [&] {
         mkdir(path.c_str(), 0700);
         // mkdir's mode is cut by the umask, so the group bits are set separately.
         chmod(path.c_str(), 0750);
       },
       {FolderCheck::OpenToOthers, 0, 0, 0750},
       {}},
      {"readable by the owner only", [&] { mkdir(path.c_str(), 0500); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (Strictness strictness : {Strictness::Refuse, Strictness::Tighten}) {
      // Clears what the previous round left. In the link row the target is the test's own folder,
      // so following the link would delete everything.
      removeTree(path);
      c.plant();
      const FolderCheck got = privateFolder(path, strictness);
      const FolderCheck& want = strictness == Strictness::Refuse ? c.refused : c.tightened;
      EXPECT_EQ(got.problem, want.problem);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.mode, want.mode);
      // Tighten also raises the 0500 folder to 0700, though Refuse accepts it as it is.
      if (strictness == Strictness::Tighten && !got.problem && lstat(path.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "tightened";
      }
    }
  }
  EXPECT_EQ(lstat(dir.path().c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0u) << "a link's target is left alone";
}

TEST(FileStamp, ChangesWithTheFile) {
  TempDir dir("morvel-core");
  const std::string path = dir.path() + "/f";
  EXPECT_FALSE(fileStamp(path));
  writeFile(path, "abc");
  const auto before = fileStamp(path);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 3);
  EXPECT_TRUE(before->regular);
  EXPECT_EQ(fileStamp(path), before);
  // Leaves the access time alone and sets the modification time to 1,000,000 s and 5 ns, so the
  // stamp must read 1,000,000,000,000,005 ns.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(fileStamp(path)->mtimeNs, 1'000'000LL * 1'000'000'000 + 5);
  EXPECT_FALSE(fileStamp(dir.path())->regular);
}

TEST(ReplaceFile, WholeOrNotAtAllAndNeverThroughALink) {
  TempDir dir("morvel-core");
  const std::string path = dir.path() + "/out.csv";
  writeFile(path, "old");
  EXPECT_EQ(replaceFile(path, "new"), std::nullopt);
  EXPECT_EQ(readFile(path).value, "new");

  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(replaceFile(link, "x"), ELOOP);
  EXPECT_EQ(replaceFile(dir.path() + "/missing/out.csv", "x"), ENOENT);
  EXPECT_EQ(replaceFile(dir.path(), "x"), EISDIR) << "a folder in the way";
  EXPECT_EQ(readFile(path).value, "new");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename());
  // Directory order is unspecified. The listing covers the successful call and the three failed
  // ones, so a leftover from any of them would show.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"link", "out.csv"})) << "no temporary file stays";
}

} // namespace
} // namespace morvel::posix
