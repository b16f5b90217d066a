#include "core/posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvel::posix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir {
public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvel-core-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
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
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(kill(child, 0), 0) << "still running, not reaped";
  kill(child, SIGKILL);
  auto status = waitForExit(child, Clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(waitForExit(child, Clock::now() + 30s), std::nullopt) << "already reaped";
}

TEST(FileLock, OneHolderAtATimeUntilItsLastCopyCloses) {
  TempDir dir;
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
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]), writer(fds[1]);
  SpawnOptions options;
  options.fds = {reader.get(), -1, -1, first.fd()};
  pid_t child = spawn({"/bin/cat"}, options);
  reader.reset();
  first.release();
  EXPECT_FALSE(FileLock::tryLock(path));
  writer.reset();
  ASSERT_TRUE(waitForExit(child, Clock::now() + 30s));
  EXPECT_TRUE(FileLock::tryLock(path));
}

TEST(FileLock, RefusesALinkAndLocksAFolderDescriptor) {
  TempDir dir;
  const std::string target = dir.path() + "/target", link = dir.path() + "/link";
  writeFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  try {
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
  TempDir dir;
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
  EXPECT_THROW(removeTree(dir.path() + "/.."), SystemError);
}

} // namespace
} // namespace morvel::posix
