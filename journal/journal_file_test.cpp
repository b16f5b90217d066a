// The journal's file: where it lives, who may read it, what a crash or a failing disk leaves, and
// the files it refuses.
#include "browser/test_util.h"
#include "journal/journal.h"
#include "journal/journal_testing.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvel::journal {
namespace {

namespace fs = std::filesystem;
using namespace journal::testing;
using browser::test::ScopedEnv;
using browser::test::TempDir;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

// A failed open is recorded but does not end the test, so callers assert the returned pointer
// before they use it.
std::shared_ptr<Journal> openOk(const std::string& path, std::int64_t nowMs = kNow) {
  auto opened = Journal::open(path, nowMs);
  EXPECT_FALSE(opened.error) << *opened.error;
  return opened.value;
}

// A successful open yields "<opened>", which makes the caller's comparison fail with readable
// text. The journal opened by surprise dies with the temporary at the end of the statement.
std::string openError(const std::string& path) {
  return Journal::open(path, kNow).error.value_or("<opened>");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // result compares directly with values such as 0600.
  return st.st_mode & 07777;
}

// The descriptor that reads the directory is counted too. It is there in each call, so two counts
// can still be compared.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Runs statements on a file the way another program would.
void sqliteExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // A fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void overwrite(const std::string& path, std::streamoff from, std::streamoff to, char byte) {
  // Opening for both reading and writing keeps the existing bytes. With out alone the file would
  // be cut to nothing before the range [from, to) is written.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(from);
  const std::string bytes(static_cast<std::size_t>(to - from), byte);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A forked child, killed and waited for however the test ends.
struct Child {
  pid_t pid = -1;
  ~Child() {
    // Zero and -1 must not reach kill: zero would signal the whole process group and -1 every
    // process it may signal. A test that has reaped the child sets pid back to -1, because the
    // number may since belong to another process.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The next line the child writes to `fd`, or "<timeout>" after 30 seconds.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  // Reads single bytes so that nothing after the newline is consumed. The limit starts anew for
  // each byte, and a pipe closed before the newline also ends as "<timeout>".
  while (::poll(&p, 1, 30'000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return c == '\n' ? line : "<timeout>";
}

void writeLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
}

TEST(JournalFile, DefaultPathFollowsTheStateFolder) {
  passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  struct Case {
    std::optional<std::string> state, home;
    std::string path;
  };
  // Only an absolute XDG_STATE_HOME counts. An empty or relative one falls back to HOME, and
  // without HOME the folder comes from the user's entry in the password database.
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/morvel/journal.db"},
      {std::nullopt, "/home/u", "/home/u/.local/state/morvel/journal.db"},
      {"", "/home/u", "/home/u/.local/state/morvel/journal.db"},
      {"relative/state", "/home/u", "/home/u/.local/state/morvel/journal.db"},
      {std::nullopt, std::nullopt, std::string(user->pw_dir) + "/.local/state/morvel/journal.db"},
  };
  for (const Case& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(Journal::defaultPath(), c.path) << c.state.value_or("(unset)");
  }
}

TEST(JournalFile, IsTheUsersAloneAndLeavesOnlyItselfBehind) {
  TempDir dir;
  const std::string folder = dir.path() + "/state/morvel";
  const std::string path = folder + "/journal.db";
  // Counted before the first open, so that a descriptor left behind by opening or closing shows in
  // the comparison at the end.
  const std::size_t descriptors = openDescriptors();
  {
    auto journal = openOk(path);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->durable());
    // A run is written before the modes are checked, so the log file is sure to exist by then.
    begin(*journal, contacts(3), kNow);
    EXPECT_EQ(modeOf(dir.path() + "/state"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  // SQLite removes its -wal and -shm files when the last connection closes cleanly, so a leftover
  // here would mean a connection was still open or the close had failed.
  EXPECT_EQ(left, std::vector<std::string>{"journal.db"});
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(JournalFile, AKilledProgramLeavesWhatItCommittedAndItsLockGoesWithIt) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  std::int64_t ended = 0;
  {
    // This journal is closed before the fork, so the child can take the lock and no SQLite
    // connection is carried into another process. Its ended run later shows that recovery leaves
    // finished runs alone.
    auto journal = openOk(path);
    ASSERT_TRUE(journal);
    ended = begin(*journal, contacts(2), kNow - 5000);
    journal->markOutcome(ended, 0, Status::Sent, "", "", kNow - 4000);
    journal->setRunState(ended, RunState::Ended);
  }

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  Child child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    ::close(pipe[0]);
    // The child opens the journal itself and reports over the pipe, since a failed expectation
    // here would not reach the parent's results. It leaves by _exit or by being killed, so it
    // never runs the destructors of the test objects it copied.
    auto opened = Journal::open(path, kNow);
    if (opened.error) {
      writeLine(pipe[1], *opened.error);
      ::_exit(1);
    }
    Journal& j = *opened.value;
    // Leaves one contact in each state that matters: 0 is sent, 1 has had Enter but no outcome, 2
    // and 3 were not touched.
    const auto run = begin(j, contacts(4), kNow, "Hi {{name}}", {900, 1900});
    j.markEnter(run, 0, kNow + 1);
    j.markOutcome(run, 0, Status::Sent, "", "", kNow + 2);
    j.markEnter(run, 1, kNow + 3);
    j.setSetting("language", "zh");
    // Written after the last journal call has returned. Once the parent reads the id, everything
    // above it must survive the kill.
    writeLine(pipe[1], std::to_string(run));
    for (;;)
      ::pause();
  }
  ::close(pipe[1]);
  // The parent has closed its own write end by now. Otherwise the end of a dead child would not
  // end this read before the time limit.
  const std::string line = readLine(pipe[0]);
  ::close(pipe[0]);
  // A digit means a run's id, anything else an error text. The cast matters because a byte of
  // UTF-8 text may be negative as a char, which isdigit does not accept.
  ASSERT_TRUE(!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) << line;
  const std::int64_t run = std::stoll(line);

  // Checked while the child still lives, since its lock goes with it.
  EXPECT_EQ(openError(path), "无法打开发送记录 " + path + ": 另一个 Morvel 正在使用它");
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  child.pid = -1;

  auto journal = openOk(path, kNow + 1000);
  ASSERT_TRUE(journal);
  const auto summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, run);
  EXPECT_EQ(summary->state, RunState::Interrupted);
  EXPECT_EQ(summary->pace.minMs, 900);
  EXPECT_EQ(summary->pace.maxMs, 1900);
  const auto entries = rows(*journal, run);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].status, Status::Sent);
  // The time stays that of the Enter, kNow + 3, and not that of the reopening at kNow + 1000.
  EXPECT_EQ(entries[1], (Row{1, "c1", "+8613800000001", "8613800000001", "Hi c1", Status::Uncertain,
                             "interrupted", "", kNow + 3}));
  EXPECT_EQ(entries[2].status, Status::Pending);
  EXPECT_EQ(journal->run(ended)->state, RunState::Ended) << "only runs still running change";
  EXPECT_EQ(journal->run(ended)->sent, 1);
  EXPECT_EQ(journal->setting("language"), "zh");
  // Counts contact 0, sent at kNow + 2, and contact 1, uncertain since kNow + 3. The earlier run's
  // contact went out at kNow - 4000, before the bound.
  EXPECT_EQ(journal->sentSince(kNow), 2);
}

TEST(JournalFile, OneMorvelAtATime) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  const std::string inUse = "无法打开发送记录 " + path + ": 另一个 Morvel 正在使用它";
  auto first = openOk(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(openError(path), inUse);
  // The refused attempt must not have cost the first its hold on the file.
  const auto run = begin(*first, contacts(2), kNow);
  first->markOutcome(run, 1, Status::Sent, "", "", kNow);
  EXPECT_TRUE(first->durable());
  // POSIX record locks belong to the process and go when it closes any descriptor of the file, so
  // a refused open in the same process could release the lock of the journal that is still in use.
  EXPECT_EQ(openError(path), inUse);
  first.reset();
  auto second = openOk(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->run(run)->sent, 1);
}

TEST(JournalFile, OldRunsGoAtOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  std::int64_t oldest = 0, ninetyDays = 0, lastRecent = 0;
  {
    auto journal = openOk(path);
    ASSERT_TRUE(journal);
    oldest = begin(*journal, contacts(2), kNow - 90 * kDayMs - 1);
    journal->markOutcome(oldest, 0, Status::Sent, "", "", kNow - 90 * kDayMs);
    ninetyDays = begin(*journal, contacts(2), kNow - 90 * kDayMs);
    journal->markOutcome(ninetyDays, 0, Status::Sent, "", "", kNow - 90 * kDayMs);
    // With the two old runs these make 51, one more than the 50 that are kept.
    for (int i = 0; i < 49; ++i)
      lastRecent = begin(*journal, contacts(1), kNow - 1000 + i);
    journal->setSetting("kept", "yes");
  }
  struct Step {
    std::int64_t nowMs;
    bool oldestKept, ninetyDaysKept;
  };
  const Step steps[] = {
      {kNow - kDayMs, false, true}, // none too old yet, but 51 runs
      {kNow, false, true},          // ninety days exactly are kept
      {kNow + 1, false, false},
  };
  // The steps share one file and must run in order, since a pruned run stays gone. The first drops
  // the oldest run for the count alone, as it is then only 89 days and 1 ms old. The last drops
  // the other one, then 90 days and 1 ms old.
  for (const Step& step : steps) {
    auto journal = openOk(path, step.nowMs);
    ASSERT_TRUE(journal);
    SCOPED_TRACE(step.nowMs - kNow);
    EXPECT_EQ(journal->run(oldest).has_value(), step.oldestKept);
    EXPECT_EQ(journal->run(ninetyDays).has_value(), step.ninetyDaysKept);
    // Each old run had one sent contact, so the count is 1 while the second run remains and 0
    // after it.
    EXPECT_EQ(journal->sentSince(0), step.ninetyDaysKept ? 1 : 0) << "contacts go with their run";
    EXPECT_TRUE(rows(*journal, oldest).empty());
    EXPECT_EQ(journal->lastRun()->id, lastRecent);
    EXPECT_EQ(journal->setting("kept"), "yes");
  }
}

TEST(JournalFile, RefusesWhatItCannotUseAndSaysWhy) {
  TempDir dir;
  // The 300 contacts spread the tables over pages beyond the first. The journal closes on return,
  // so the damage done afterwards meets a complete file and no open connection.
  auto journalAt = [&](const std::string& name) {
    const std::string path = dir.path() + "/" + name;
    auto journal = openOk(path);
    if (journal)
      begin(*journal, contacts(300), kNow);
    return path;
  };
  struct Case {
    const char* what;
    std::function<std::string()> make; // returns the path
    std::string why;
  };
  const Case cases[] = {
      {"a contact list",
       [&] {
         const std::string path = dir.path() + "/list.csv";
         browser::test::writeFile(path, "zhangsan,+8613800138000\n张三,+8613900139000\n");
         return path;
       },
       "不是 Morvel 的发送记录文件"},
      {"another program's database",
       [&] {
         const std::string path = dir.path() + "/other.db";
         sqliteExec(path, "CREATE TABLE t (x)");
         return path;
       },
       "不是 Morvel 的发送记录文件"},
      {"another program's empty database",
       [&] {
         const std::string path = dir.path() + "/marked.db";
         // The mark lives in the database header, so this file holds no tables and must be refused
         // for the mark alone.
         sqliteExec(path, "PRAGMA application_id = 7");
         return path;
       },
       "不是 Morvel 的发送记录文件"},
      {"a newer journal",
       [&] {
         const std::string path = journalAt("newer.db");
         sqliteExec(path, "PRAGMA user_version = 99");
         return path;
       },
       "它由更新版本的 Morvel 写入"},
      {"its first page scribbled over",
       [&] {
         const std::string path = journalAt("scribbled.db");
         // The first 100 bytes are SQLite's header and stay intact. The file still looks like a
         // database, and the damage lies in the rest of its 4096-byte first page, where the schema
         // starts.
         overwrite(path, 100, 4096, '\x5a');
         return path;
       },
       "文件已损坏"},
      {"its tables zeroed",
       [&] {
         const std::string path = journalAt("zeroed.db");
         // Keeps the first page, with header and schema, and blanks everything after it.
         overwrite(path, 4096, static_cast<std::streamoff>(fs::file_size(path)), '\0');
         return path;
       },
       "文件已损坏"},
      {"a folder in its place",
       [&] {
         fs::create_directory(dir.path() + "/folder.db");
         return dir.path() + "/folder.db";
       },
       "unable to open database file (Is a directory)"},
      {"a folder's place taken by a file",
       [&] {
         browser::test::writeFile(dir.path() + "/file", "x");
         return dir.path() + "/file/journal.db";
       },
       "Not a directory: " + dir.path() + "/file"},
  };
  for (const Case& c : cases) {
    const std::string path = c.make();
    // Counted after the file is made, so that only what the refused open leaves behind can change
    // the number.
    const std::size_t descriptors = openDescriptors();
    EXPECT_EQ(openError(path), "无法打开发送记录 " + path + ": " + c.why) << c.what;
    EXPECT_EQ(openDescriptors(), descriptors) << c.what;
  }
}

// What Journal::open says to an unprivileged user, for whom permissions hold; empty when the
// test cannot become one.
std::string openErrorAsNobody(const std::string& path) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    return "<pipe>";
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(pipe[0]);
    // Permission bits do not hold for root, so the child gives up its rights first; a separate
    // process is needed because that cannot be undone. The user id goes last, since without root
    // the groups could no longer be changed. If any step fails, an empty line tells the caller.
    if (::getuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      writeLine(pipe[1], "");
      ::_exit(0);
    }
    writeLine(pipe[1], openError(path));
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string line = child.pid > 0 ? readLine(pipe[0]) : "<fork>";
  ::close(pipe[0]);
  return line;
}

TEST(JournalFile, SaysWhenItMayNotWrite) {
  TempDir dir;
  // The unprivileged user must be able to pass through this folder to reach the two below it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.path() + "/locked";
  const std::string shared = dir.path() + "/shared";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, 0777 becoming 0755 under 022, so the mode is set again.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  // Others may read the file but not write it, in a folder open to everyone, so that only the
  // file's own mode can be the reason.
  browser::test::writeFile(shared + "/journal.db", "", 0644);

  struct Case {
    std::string path, why;
  };
  // In the second case the morvel folder does not exist, and the message names the existing folder
  // in which it could not be created.
  const Case cases[] = {
      {locked + "/journal.db", "文件夹 " + locked + " 不可写"},
      {locked + "/morvel/journal.db", "文件夹 " + locked + " 不可写"},
      {shared + "/journal.db", "没有读写此文件的权限"},
  };
  for (const Case& c : cases) {
    const std::string got = openErrorAsNobody(c.path);
    if (got.empty())
      GTEST_SKIP() << "cannot become an unprivileged user";
    EXPECT_EQ(got, "无法打开发送记录 " + c.path + ": " + c.why);
  }
}

// Files written by this process may not grow past their size now: a full disk, as far as the
// journal can tell.
class FileSizeFrozen {
public:
  explicit FileSizeFrozen(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets the write
    // fail with an error the journal can handle.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard one stays, because without privileges it could not
    // be raised again.
    rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the old signal handling returns, so no write can meet the limit
  // with the signal active.
  ~FileSizeFrozen() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }

private:
  rlimit old_{};
  void (*previous_)(int) = nullptr;
};

TEST(JournalFile, AFailedWriteCarriesOnInMemoryWithWhatItHeld) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  auto journal = openOk(path);
  ASSERT_TRUE(journal);
  const auto earlier = begin(*journal, contacts(3), kNow);
  journal->markOutcome(earlier, 0, Status::Sent, "", "", kNow);
  journal->setSetting("language", "en");

  std::int64_t run = 0;
  {
    // The limit is the log's present size: what is committed stays readable, but nothing more can
    // be appended. It holds for the whole process, hence the narrow scope.
    FileSizeFrozen frozen(fs::file_size(path + "-wal"));
    // The id returned by the run that failed to reach the disk must still work for the two marks
    // that follow.
    run = begin(*journal, contacts(50), kNow + 10);
    journal->markEnter(run, 0, kNow + 11);
    journal->markOutcome(run, 0, Status::Sent, "", "", kNow + 12);
  }
  EXPECT_FALSE(journal->durable());
  EXPECT_EQ(journal->takeProblem(), "无法写入发送记录 " + path +
                                        ": disk I/O error。此后的记录只保存在内存"
                                        "中，退出后不会保留");
  // Taking the problem clears it, so the user is told once.
  EXPECT_EQ(journal->takeProblem(), "");
  ASSERT_TRUE(journal->lastRun());
  EXPECT_EQ(journal->lastRun()->id, run);
  EXPECT_EQ(journal->lastRun()->total, 50);
  EXPECT_EQ(journal->lastRun()->sent, 1);
  EXPECT_EQ(journal->run(earlier)->sent, 1);
  EXPECT_EQ(journal->setting("language"), "en");
  // One contact of the earlier run, sent at kNow, and one of the new run, sent at kNow + 12: the
  // count spans what was held before the failure and what came after.
  EXPECT_EQ(journal->sentSince(kNow), 2);
  EXPECT_EQ(openError(path), "无法打开发送记录 " + path + ": 另一个 Morvel 正在使用它")
      << "the file stays ours while the journal lives";
  EXPECT_EQ(journal->path(), path);

  // Closing gives up both the hold on the file and the records kept in memory.
  journal.reset();
  journal = openOk(path, kNow + 20);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->durable());
  EXPECT_EQ(journal->lastRun()->id, earlier) << "what failed to reach the disk is not there";
  EXPECT_EQ(journal->run(earlier)->sent, 1);
  EXPECT_EQ(journal->setting("language"), "en");
}

} // namespace
} // namespace morvel::journal
