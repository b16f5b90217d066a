/*
 * Drives the journal through files that are created, left by a killed process, damaged, filled to
 * a limit and reopened, and compares what comes back with what went in. Helpers start runs from
 * lists of contacts and copy entries into owned rows, while others use SQLite directly to write
 * foreign databases and to inspect closed journals. Tests of crashes and locks fork a child that
 * opens the journal itself, reports over a pipe and blocks until killed. A path is reopened with
 * success only after its earlier journal is gone, since that frees the lock; opening is what
 * recovers, migrates and prunes.
 */
#include "core/file_size_limit_testing.h"
#include "core/posix.h"
#include "core/temp_dir_testing.h"
#include "journal/journal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <numeric>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morvel::journal {

// GoogleTest finds this printer by argument-dependent lookup, so it must stand in the type's own
// namespace and not in the unnamed one below.
void PrintTo(Status status, std::ostream* os) {
  *os << name(status);
}

// Texts go through PrintToString, which makes control bytes visible. The phone and the normalized
// number are left out, so two entries that differ only there look alike in a failure message.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.position << " " << testing::PrintToString(e.name) << " "
      << testing::PrintToString(e.message) << " " << name(e.status) << " "
      << testing::PrintToString(e.reason) << " " << testing::PrintToString(e.detail) << " @"
      << e.changedAtMs << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

class ScopedEnv {
public:
  // The name is kept as a bare pointer and must outlive this object; the callers pass literals.
  // The old value is copied because setenv may invalidate what getenv returned. A null value
  // unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name))
      old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty optional means the variable was not set before, which is restored as unset and not as
  // an empty string.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// The order of the fields matters, as lists of contacts are written as plain aggregates. A contact
// with a skipReason starts as NotSent with that reason, one without starts as Pending.
struct Contact {
  std::string name, phone, normalized, message, skipReason, skipDetail;
};

// The callback refers to the list instead of copying it, so whatever an entry takes from a contact
// stays valid for the whole call.
std::int64_t begin(Journal& journal, const std::vector<Contact>& list, std::int64_t nowMs = kNow,
                   std::string_view tmpl = "Hi {name}", Pace pace = {}, std::uint64_t seed = 0) {
  return journal.beginRun(
      tmpl, pace, nowMs, list.size(),
      [&](std::size_t i) {
        const Contact& c = list[i];
        return NewEntry{c.name, c.phone, c.normalized, c.message, c.skipReason, c.skipDetail};
      },
      seed);
}

// Contact 7 gets the name "Contact 7", the phone "+49 151 1000007", the normalized number
// "491511000007" and the message "Hello 7". Tests recognise entries by these values.
std::vector<Contact> numbered(std::size_t count) {
  std::vector<Contact> list;
  for (std::size_t i = 0; i < count; ++i)
    list.push_back({"Contact " + std::to_string(i), "+49 151 " + std::to_string(1000000 + i),
                    "49151" + std::to_string(1000000 + i), "Hello " + std::to_string(i), "", ""});
  return list;
}

// Copies each text of the view into an owned string, so the rows can be kept and compared after
// the walk. Without a status it takes the whole run, and a run that is gone gives an empty list.
std::vector<Entry> rowsOf(Journal& journal, std::int64_t run,
                          std::optional<Status> only = std::nullopt) {
  std::vector<Entry> rows;
  journal.forEachEntry(run, only, [&](const EntryView& e) {
    rows.push_back({e.position, std::string(e.name), std::string(e.phone),
                    std::string(e.normalized), std::string(e.message), e.status,
                    std::string(e.reason), std::string(e.detail), e.changedAtMs});
  });
  return rows;
}

// The time given here is what the journal takes as the present for recovery and pruning, so tests
// let days pass by reopening with a later one. On failure the pointer may be unusable, hence the
// assertions in the callers.
std::shared_ptr<Journal> openJournal(const std::string& path, std::int64_t nowMs = kNow) {
  auto opened = Journal::open(path, nowMs);
  EXPECT_FALSE(opened.error) << *opened.error;
  return opened.value;
}

// An unexpected success is recorded as a failure and gives a blank Error. The journal opened by
// mistake is closed again on return.
Error failureOf(const std::string& path) {
  auto opened = Journal::open(path, kNow);
  if (opened.error)
    return *opened.error;
  ADD_FAILURE() << "opened " << path;
  return {};
}

// A file that does not exist gives an empty string, which lets callers compare a log that may not
// be there.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A database written with SQLite alone, as another program or another version would leave it;
// with `keepLog`, as one that died before its log reached the file.
void writeDatabase(const std::string& path, const char* sql, bool keepLog = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Closing the last connection normally moves the log into the database and deletes it. This
  // switch leaves the -wal file in place, and it must be set before the close to have an effect.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keepLog ? 1 : 0, nullptr);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << error;
  // The message was allocated by SQLite and must be freed by it. After a success it is null, which
  // sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

// The rows of one query over a closed journal, cells joined by '|'.
std::vector<std::string> query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Opened read-only, so that looking at a journal cannot change its tables.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A failed prepare leaves the statement null. The loop is then skipped and the caller gets no
  // rows.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // Values are read as text whatever their type, so a count of 100 comes back as "100". A row
      // holding 1 and a null becomes "1|NULL".
      row += (i ? "|" : "") + std::string(text ? text : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// A forked process running `body`, which writes a byte to the descriptor it is given once it is
// where the test wants it. Killed and reaped when this goes.
class Child {
public:
  explicit Child(const std::function<int(int ready)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw posix::SystemError(errno, "pipe2");
    ready_ = posix::Fd(fds[0]);
    // Local to the constructor, so the parent's copy of the write end closes on return. If the
    // child then dies without a word, the read end reports the end of the pipe at once instead of
    // waiting out the limit.
    posix::Fd write(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      ready_.reset();
      // An exception that escapes the body leaves this code, which differs from the 0, 1 and 2 the
      // bodies return.
      int code = 100;
      try {
        code = body(write.get());
      } catch (...) {
      }
      // Leaves without unwinding: the copied test objects must not run their destructors in the
      // child while the parent still uses what they stand for.
      _exit(code);
    }
  }
  ~Child() {
    // After a successful wait, or a failed fork, pid_ is -1. Signalling that would reach every
    // process this one may signal, so only a child not yet reaped is killed here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Whether the child said it is ready within `limit`.
  bool ready(std::chrono::milliseconds limit) {
    pollfd p{ready_.get(), POLLIN, 0};
    char byte = 0;
    // poll also returns 1 when the pipe is closed at the other end. The read then gives 0 bytes,
    // which tells a child that died from one that is ready.
    return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(ready_.get(), &byte, 1) == 1;
  }

  // The exit status as waitpid gives it, polled up to `limit`; nullopt if still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs, so the test can give up at the
      // deadline instead of hanging with the child.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its number may be reused, so the destructor must not touch it.
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline)
        return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Only for a child that wait has not reaped yet, since pid_ is -1 afterwards.
  void kill(int signal) { ::kill(pid_, signal); }

private:
  posix::Fd ready_;
  pid_t pid_ = -1;
};

// Because it never returns, the journal in the caller's frame is never destroyed: its lock stays
// held and its connection open until the process is killed. The loop is there because pause
// returns after a handled signal.
[[noreturn]] void blockForever(int ready) {
  [[maybe_unused]] auto n = write(ready, "!", 1);
  for (;;)
    pause();
}

TEST(JournalPath, FollowsXdgStateHomeElseHome) {
  struct Case {
    const char* state;
    const char* expected;
  } cases[] = {
      {"/srv/state", "/srv/state/morvel/journal.db"},
      {nullptr, "/home/ada/.local/state/morvel/journal.db"},
      {"", "/home/ada/.local/state/morvel/journal.db"},
      {"relative/state", "/home/ada/.local/state/morvel/journal.db"},
  };
  // HOME stays the same for all cases, so the result can differ only through XDG_STATE_HOME.
  ScopedEnv home("HOME", "/home/ada");
  for (const Case& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.state);
    EXPECT_EQ(Journal::defaultPath(), c.expected) << (c.state ? c.state : "(unset)");
  }
}

TEST(JournalOpen, CreatesPrivateFilesWhateverTheUmaskAndReopens) {
  TempDir dir("journal-test");
  // Set to a mode other than the journal's own 0700, so the check below can tell whether open
  // changed a folder it did not create.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.path() + "/state/morvel/journal.db";
  std::int64_t run = 0;
  {
    // This mask takes even the owner's write permission: 0600 would become 0400 and 0700 would
    // become 0500. The expected modes can come about only if they are set explicitly.
    const mode_t old = umask(0277);
    auto journal = openJournal(path);
    // The mask belongs to the whole process. It is put back before the assertion, which could
    // leave the test early.
    umask(old);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->durable());
    EXPECT_EQ(journal->path(), path);
    run = begin(*journal, numbered(3), kNow, "Hi {name}", {1500, 4000});
    journal->markOutcome(run, 1, Status::Sent, "", "", kNow + 5);
    journal->setSetting("language", "de");

    EXPECT_EQ(modeOf(dir.path()), 0755u) << "an existing folder keeps its mode";
    EXPECT_EQ(modeOf(dir.path() + "/state"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/state/morvel"), 0700u);
    // Checked while the journal is open, since SQLite removes the -wal and -shm files at a clean
    // close.
    for (const char* suffix : {"", "-wal", "-shm", ".lock"})
      EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
  }
  // WAL mode is stored in the file itself, so another connection sees it after the journal has
  // closed.
  EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query(path, "PRAGMA user_version"), std::vector<std::string>{"5"});

  auto journal = openJournal(path, kNow + kDay);
  ASSERT_TRUE(journal);
  auto summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, run);
  EXPECT_EQ(summary->startedAtMs, kNow);
  EXPECT_EQ(summary->messageTemplate, "Hi {name}");
  EXPECT_EQ(summary->pace.minMs, 1500);
  EXPECT_EQ(summary->pace.maxMs, 4000);
  EXPECT_EQ(summary->total, 3);
  EXPECT_EQ(summary->sent, 1);
  EXPECT_EQ(summary->pending, 2);
  EXPECT_EQ(journal->setting("language"), "de");
  // A setting that was never written is nullopt, which callers can tell from an empty value.
  EXPECT_EQ(journal->setting("missing"), std::nullopt);
  journal->setSetting("language", "zh");
  EXPECT_EQ(journal->setting("language"), "zh");
}

// The browser and its helpers inherit nothing of ours, and a closed journal holds nothing open.
TEST(JournalOpen, DescriptorsAreCloseOnExecAndGoWithTheJournal) {
  TempDir dir("journal-test");
  // Finds the open descriptors by where their links in /proc lead, so descriptors outside the
  // folder do not count. The link of a deleted file still begins with its old path, so a
  // descriptor kept to a removed log would show as well.
  auto descriptorsInto = [&] {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor whose link cannot be read is passed over instead of throwing.
      std::error_code ec;
      auto target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(dir.path()))
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
  };
  auto journal = openJournal(dir.path() + "/journal.db");
  ASSERT_TRUE(journal);
  begin(*journal, numbered(2));
  const auto open = descriptorsInto();
  EXPECT_GE(open.size(), 3u) << "the lock, the database and its log";
  for (int fd : open)
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  journal.reset();
  EXPECT_TRUE(descriptorsInto().empty());
}

TEST(JournalOpen, RecoversWhatACrashLeft) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  std::int64_t ended = 0, crashed = 0, stopped = 0;
  {
    // No real crash is needed here. Closing the journal leaves the run states as they are, so a
    // run that was never ended or stopped looks at the next open like one that was cut short.
    auto journal = openJournal(path);
    ASSERT_TRUE(journal);
    ended = begin(*journal, numbered(2));
    journal->setRunState(ended, RunState::Ended);
    stopped = begin(*journal, numbered(2));
    journal->setRunState(stopped, RunState::Stopped);
    // Of these four contacts, 0 is sent, 1 stops at Enter and 2 and 3 stay pending, which gives
    // the 1, 1 and 2 expected after reopening.
    crashed = begin(*journal, numbered(4));
    journal->markOutcome(crashed, 0, Status::Sent, "", "", kNow + 1);
    EXPECT_TRUE(journal->markEnter(crashed, 1, kNow + 2));
    auto live = journal->run(crashed);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->state, RunState::Running);
    EXPECT_EQ(live->uncertain, 1) << "Enter counts as uncertain while the run is live too";
  }
  auto journal = openJournal(path, kNow + kDay);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->run(ended)->state, RunState::Ended);
  EXPECT_EQ(journal->run(stopped)->state, RunState::Stopped);
  auto summary = journal->run(crashed);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->state, RunState::Interrupted);
  EXPECT_EQ(summary->sent, 1);
  EXPECT_EQ(summary->uncertain, 1);
  EXPECT_EQ(summary->pending, 2);
  auto rows = rowsOf(*journal, crashed);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].status, Status::Uncertain);
  EXPECT_EQ(rows[1].reason, "");
  EXPECT_EQ(rows[1].changedAtMs, kNow + 2) << "the moment it may have gone out";
}

TEST(JournalCrash, SigkillAfterEnterLeavesThatContactUncertainAndTheRestAsWritten) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  std::vector<Contact> list = numbered(6);
  list[5].skipReason = "duplicate";
  list[5].skipDetail = "same as line 2";
  // The journal is opened inside the child, after the fork, because a SQLite connection must not
  // be used across one. The codes 1 and 2 tell a failed open from an Enter that was not recorded.
  Child child([&](int ready) {
    auto opened = Journal::open(path, kNow);
    if (!opened)
      return 1;
    Journal& journal = *opened.value;
    const std::int64_t run = begin(journal, list);
    journal.markOutcome(run, 0, Status::Sent, "", "", kNow + 10);
    journal.markOutcome(run, 1, Status::NotSent, "no_chat", "not on WhatsApp", kNow + 20);
    journal.markOutcome(run, 2, Status::Sent, "", "", kNow + 30);
    if (!journal.markEnter(run, 3, kNow + 40))
      return 2;
    blockForever(ready);
  });
  // Waiting for the byte before the kill guarantees that all the marks have returned; an earlier
  // signal could land between them.
  ASSERT_TRUE(child.ready(20s));
  child.kill(SIGKILL);
  auto status = child.wait(20s);
  // Makes sure the child died of the signal. A body that had returned would have closed the
  // journal in the ordinary way.
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

  auto journal = openJournal(path, kNow + 1000);
  ASSERT_TRUE(journal);
  auto summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->state, RunState::Interrupted);
  auto row = [&](std::int64_t i, Status s, std::string reason, std::string detail,
                 std::int64_t at) {
    // The expected texts come from the list the child was given, so names, numbers and messages
    // must have survived the kill too.
    const Contact& c = list[i];
    return Entry{i, c.name, c.phone, c.normalized, c.message, s, reason, detail, at};
  };
  // Row 3 carries the time of its Enter and not that of the reopening at kNow + 1000. Rows 4 and 5
  // were not touched after the run began, so they keep its start time.
  const std::vector<Entry> expected = {
      row(0, Status::Sent, "", "", kNow + 10),
      row(1, Status::NotSent, "no_chat", "not on WhatsApp", kNow + 20),
      row(2, Status::Sent, "", "", kNow + 30),
      row(3, Status::Uncertain, "", "", kNow + 40),
      row(4, Status::Pending, "", "", kNow),
      row(5, Status::NotSent, "duplicate", "same as line 2", kNow),
  };
  EXPECT_EQ(rowsOf(*journal, summary->id), expected);
}

TEST(JournalOpen, MigratesVersion1) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  // These tables have no normalized number, pace or settings. Run 2 is still running and one of
  // its contacts is at Enter, so a single open has to migrate the file and recover the run.
  writeDatabase(path, R"sql(
    CREATE TABLE runs(id INTEGER PRIMARY KEY, started_at INTEGER, template TEXT, state TEXT);
    CREATE TABLE entries(run_id, position, name, phone, message, status TEXT, reason TEXT,
                         detail TEXT, changed_at INTEGER, PRIMARY KEY(run_id, position));
    INSERT INTO runs VALUES(1, 1759000000000, 'Old {name}', 'ended');
    INSERT INTO runs VALUES(2, 1759900000000, 'Hi {name}', 'running');
    INSERT INTO entries VALUES(1, 0, 'Ann', '+1 555 0100', 'Old Ann', 'sent', '', '', 1759000001000);
    INSERT INTO entries VALUES(2, 0, 'Bo', '+1 555 0101', 'Hi Bo', 'sent', '', '', 1759900001000);
    INSERT INTO entries VALUES(2, 1, 'Cy', '+1 555 0102', 'Hi Cy', 'enter', '', '', 1759900002000);
    INSERT INTO entries VALUES(2, 2, 'Di', '12', 'Hi Di', 'not_sent', 'invalid', 'too short',
                               1759900000000);
    PRAGMA user_version = 1;
  )sql");

  // A stand-in for the number checks: the digits, when there are enough of them.
  OpenOptions options;
  // Fills in the number that the old table lacks. "+1 555 0101" gives 15550101, while "12" has
  // only two digits, fewer than six, and gives an empty number.
  options.normalize = [](std::string_view phone) {
    std::string digits;
    std::copy_if(phone.begin(), phone.end(), std::back_inserter(digits),
                 [](char c) { return c >= '0' && c <= '9'; });
    return digits.size() >= 6 ? digits : std::string();
  };
  auto opened = Journal::open(path, kNow, options);
  ASSERT_FALSE(opened.error) << *opened.error;
  auto journal = opened.value;
  auto summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, 2);
  EXPECT_EQ(summary->messageTemplate, "Hi {name}");
  EXPECT_EQ(summary->state, RunState::Interrupted);
  // The old file held no pace, so a migrated run gets these bounds.
  EXPECT_EQ(summary->pace.minMs, 800);
  EXPECT_EQ(summary->pace.maxMs, 1999);
  EXPECT_EQ(summary->total, 3);
  EXPECT_EQ(summary->uncertain, 1);
  const std::vector<Entry> expected = {
      {0, "Bo", "+1 555 0101", "15550101", "Hi Bo", Status::Sent, "", "", 1759900001000},
      {1, "Cy", "+1 555 0102", "15550102", "Hi Cy", Status::Uncertain, "", "", 1759900002000},
      {2, "Di", "12", "", "Hi Di", Status::NotSent, "invalid", "too short", 1759900000000},
  };
  EXPECT_EQ(rowsOf(*journal, 2), expected);
  EXPECT_EQ(journal->run(1)->sent, 1);
  // Counted from when they went out, as far as the old file knew.
  EXPECT_EQ(journal->sentSince(0), 3);
  // The bound is inclusive. At the moment Bo's message went out, Bo and Cy count; one millisecond
  // later only Cy does, whose uncertain Enter came a second after.
  EXPECT_EQ(journal->sentSince(1759900001000), 2);
  EXPECT_EQ(journal->sentSince(1759900001001), 1);
  // The old layout had no place for settings, so this works only if the migration made one.
  journal->setSetting("pace", "slow");
  EXPECT_EQ(journal->setting("pace"), "slow");
  // Closed so that the file can be inspected on its own below.
  journal.reset();

  // A migrated file and a new one must be the same to every later version.
  const std::string fresh = dir.path() + "/fresh.db";
  openJournal(fresh).reset();
  // Lists the columns of each table with type, default and key, then the indexes, padded to the
  // same number of columns for the union. The stored CREATE text is not compared, since it can
  // differ between a table that was altered and one made whole. The fixed order makes two lists
  // comparable line by line.
  const char* layout = "SELECT m.type, m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk "
                       "FROM sqlite_schema m, pragma_table_info(m.name) p WHERE m.type = 'table' "
                       "UNION ALL SELECT type, name, tbl_name, '', '', '', '' FROM sqlite_schema "
                       "WHERE type = 'index' ORDER BY 1, 2, 3";
  EXPECT_EQ(query(path, layout), query(fresh, layout));
  EXPECT_EQ(query(path, "PRAGMA user_version"), std::vector<std::string>{"5"});
}

TEST(JournalOpen, RefusesWhatItCannotUseAndLeavesItAsItWas) {
  TempDir dir("journal-test");
  struct Case {
    const char* file;
    std::function<void(const std::string&)> make;
    std::string code;
    std::string text; // after the path
  } cases[] = {
      {"garbage.db",
       [](const std::string& p) { std::ofstream(p) << "Name,Phone\nAnn,+1 555 0100\n"; }, "damaged",
       " is damaged or not a database: file is not a database"},
      {"newer.db",
       [](const std::string& p) {
         writeDatabase(p, "CREATE TABLE runs(id INTEGER PRIMARY KEY, x);"
                          "INSERT INTO runs VALUES(1, 'future');"
                          "PRAGMA user_version = 6;");
       },
       "newer", " was written by a newer Morvel (version 6)"},
      {"newer-with-log.db",
       [](const std::string& p) {
         // The log is kept, so version 6 is written in the -wal file only. Open has to read the
         // log to notice it, yet must not fold it into the database.
         writeDatabase(p,
                       "PRAGMA journal_mode = WAL; CREATE TABLE runs(id INTEGER PRIMARY KEY);"
                       "INSERT INTO runs VALUES(1); PRAGMA user_version = 6;",
                       true);
       },
       "newer", " was written by a newer Morvel (version 6)"},
      {"foreign.db",
       [](const std::string& p) {
         writeDatabase(p, "CREATE TABLE photos(id INTEGER PRIMARY KEY, path TEXT);");
       },
       "damaged", " is damaged or not a database: it holds another program's tables"},
      {"foreign-with-version.db",
       [](const std::string& p) {
         // The version is one that can be migrated and the table has a familiar name, but its
         // columns are not a journal's. Neither the number nor the name alone may be enough.
         writeDatabase(p, "CREATE TABLE runs(id INTEGER PRIMARY KEY, path TEXT);"
                          "PRAGMA user_version = 2;");
       },
       "damaged", " is damaged or not a database: it holds another program's tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.path() + "/" + c.file;
    c.make(path);
    // Taken before the open. For a file without a log the second string is empty, so a log with
    // content left behind by the refusal would show as a difference.
    const std::string before = bytesOf(path), logBefore = bytesOf(path + "-wal");
    EXPECT_EQ(failureOf(path), (Error{c.code, "The journal " + path + c.text}));
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_EQ(bytesOf(path + "-wal"), logBefore);
  }
}

// An interrupted run must not vanish without a word because one page in the middle went bad,
// whether open reads that page for its own work (the contacts) or not (an index).
TEST(JournalOpen, ADamagedPageIsReportedAtOpen) {
  TempDir dir("journal-test");
  for (const char* tree : {"entries", "entries_by_first_enter"}) {
    SCOPED_TRACE(tree);
    const std::string path = dir.path() + "/" + tree + ".db";
    {
      auto journal = openJournal(path);
      ASSERT_TRUE(journal);
      // Enough contacts for each of the two trees to span more than four leaf pages, which is
      // checked below before one is damaged.
      const auto run = begin(*journal, numbered(3000));
      for (std::int64_t i = 0; i < 3000; i += 2)
        journal->markOutcome(run, i, Status::Sent, "", "", kNow + i);
    }
    // A page that was still in the log would hide the damage done to the file.
    ASSERT_FALSE(fs::exists(path + "-wal")) << "all of it in the file";
    // dbstat is SQLite's virtual table of the pages each tree occupies; it is there only if SQLite
    // was built with it. Leaf pages hold the rows or keys themselves.
    const auto pages = query(path, ("SELECT pageno FROM dbstat WHERE name = '"s + tree +
                                    "' AND pagetype = 'leaf' ORDER BY pageno")
                                       .c_str());
    ASSERT_GT(pages.size(), 4u);
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      // Takes a leaf from the middle, away from the first and last rows. Pages are numbered from
      // 1, so page 9 starts at byte 8 * 4096 = 32768.
      file.seekp((std::stoll(pages[pages.size() / 2]) - 1) * 4096);
      file << std::string(4096, '\x5a');
    }
    const std::string before = bytesOf(path);
    const Error error = failureOf(path);
    EXPECT_EQ(error.code, "damaged");
    // Only the start is compared, as the rest depends on what SQLite finds wrong with the page.
    EXPECT_TRUE(error.detail.starts_with("The journal " + path + " is damaged or not a database: "))
        << error.detail;
    // A plain truth check, because a failing EXPECT_EQ would print both files in full.
    EXPECT_TRUE(bytesOf(path) == before) << "left as it was";
  }
}

TEST(JournalOpen, SaysWhyItCannotCreateTheFile) {
  TempDir dir("journal-test");
  // One path needs a folder where this plain file stands, the other needs a file where the next
  // line makes a folder.
  std::ofstream(dir.path() + "/file") << "x";
  ASSERT_EQ(mkdir((dir.path() + "/folder.db").c_str(), 0700), 0);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.path() + "/file/morvel/journal.db", "Not a directory"},
      {dir.path() + "/folder.db", "Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.path),
              (Error{"unwritable", "Cannot open the journal " + c.path + ": " + c.reason}));
  }
}

// A link put in place of the journal's folder or one of its files could send what it says about
// the user anywhere: refused, and whatever it leads to stays untouched.
TEST(JournalOpen, RefusesLinksAndOtherUsersFiles) {
  TempDir dir("journal-test");
  const std::string outside = dir.path() + "/outside";
  // Content and mode are both recognisable: writing through a link would change the text, and
  // tightening the mode through it would turn 0644 into 0600.
  std::ofstream(outside) << "precious";
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  const struct Case {
    const char* what;
    const char* linked; // appended to the journal's path; "/" for its folder
    std::string target;
  } cases[] = {
      {"the database", "", outside},  {"a link leading nowhere", "", dir.path() + "/missing"},
      {"the log", "-wal", outside},   {"the shared memory", "-shm", outside},
      {"the lock", ".lock", outside}, {"the folder", "/", dir.path()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder of its own, so no link from one case can affect the next.
    const std::string folder = dir.path() + "/" + std::to_string(n++);
    const std::string path = folder + "/journal.db";
    std::string link = folder;
    // For the folder case the link takes the place of the folder, which therefore must not be made
    // first. In the others a real folder holds the link. The s suffix makes this compare text and
    // not pointers.
    if (c.linked != "/"s) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      link = path + c.linked;
    }
    // symlink does not ask whether its target exists, which the dangling case relies on.
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    // The message names the link itself, not the file it leads to.
    EXPECT_EQ(failureOf(path), (Error{"unwritable", "Cannot open the journal " + path + ": " +
                                                        link + " is a symbolic link"}));
    EXPECT_EQ(bytesOf(outside), "precious");
    EXPECT_EQ(modeOf(outside), 0644u);
    // Creating a file through a dangling link would make its target appear here.
    EXPECT_FALSE(fs::exists(dir.path() + "/missing"));
  }

  // Only root can hand a file to someone else.
  const std::string theirs = dir.path() + "/theirs/journal.db";
  ASSERT_EQ(mkdir((dir.path() + "/theirs").c_str(), 0700), 0);
  // Creates an empty file, as opening a stream for writing is enough. With an owner other than the
  // test's user, the owner is what the refusal names.
  std::ofstream(theirs).flush();
  if (chown(theirs.c_str(), 12345, 12345) == 0) {
    EXPECT_EQ(failureOf(theirs),
              (Error{"unwritable", "Cannot open the journal " + theirs + ": " + theirs +
                                       " belongs to another user (uid 12345)"}));
  }
}

TEST(JournalOpen, TightensWhatLetsOthersIn) {
  TempDir dir("journal-test");
  const std::string folder = dir.path() + "/morvel";
  const std::string path = folder + "/journal.db";
  // Makes the folder and the database first, so there is something to loosen.
  openJournal(path).reset();
  // Left by an older Morvel, a copy, or a umask that let others read.
  const std::pair<std::string, mode_t> loose[] = {{folder, 0755},
                                                  {path, 0644},
                                                  {path + "-wal", 0666},
                                                  {path + "-shm", 0640},
                                                  {path + ".lock", 0604}};
  for (const auto& [file, mode] : loose) {
    // A clean close leaves no -wal or -shm file, so empty ones are put in their place to have a
    // mode to tighten.
    if (!fs::exists(file))
      std::ofstream(file).flush();
    // chmod sets the exact mode, while a mode given at creation would be narrowed by the umask.
    ASSERT_EQ(chmod(file.c_str(), mode), 0) << file;
  }
  auto journal = openJournal(path);
  ASSERT_TRUE(journal);
  // Files that were already there are tightened like new ones, to 0700 for the folder and 0600 for
  // each file.
  for (const auto& [file, mode] : loose)
    EXPECT_EQ(modeOf(file), file == folder ? 0700u : 0600u) << file;
}

TEST(JournalLock, KeepsASecondMorvelOut) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  const std::string inUse = "The journal " + path + " is in use by another Morvel";
  {
    // The lock is held by another process here, which opens the journal and then blocks with it.
    Child other([&](int ready) {
      auto held = Journal::open(path, kNow);
      if (!held)
        return 1;
      blockForever(ready);
    });
    ASSERT_TRUE(other.ready(20s));
    EXPECT_EQ(failureOf(path), (Error{"in_use", inUse}));
    other.kill(SIGKILL);
    // kill only sends the signal. Once the child has been waited for, the process is gone and so
    // is its lock, and the open below cannot race with its end.
    ASSERT_TRUE(other.wait(20s));
  }
  // A Morvel that died holds nothing.
  auto journal = openJournal(path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(Journal::open(path, kNow).error, (Error{"in_use", inUse}))
      << "a second journal in this process";

  // Comes after the refused open in this process on purpose: if that attempt had released the lock
  // on its way out, this child would get in. It never says it is ready; exit code 0 means it was
  // refused with the expected error.
  Child late([&](int) {
    return Journal::open(path, kNow).error == Error{"in_use", inUse} ? 0 : 1;
  });
  auto status = late.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A run whose two contacts were both sent at `atMs`: nothing left to do in it.
std::int64_t finished(Journal& journal, std::int64_t atMs) {
  const auto run = begin(journal, numbered(2), atMs);
  for (std::int64_t i = 0; i < 2; ++i)
    journal.markOutcome(run, i, Status::Sent, "", "", atMs);
  return run;
}

TEST(JournalOpen, PrunesRunsPastNinetyDaysAndBeyondTheNewestFifty) {
  TempDir dir("journal-test");
  {
    const std::string path = dir.path() + "/age.db";
    auto journal = openJournal(path);
    ASSERT_TRUE(journal);
    // The three runs lie exactly on the limit, one millisecond beyond it and well within it.
    const auto edge = finished(*journal, kNow - 90 * kDay);
    const auto old = finished(*journal, kNow - 90 * kDay - 1);
    const auto recent = finished(*journal, kNow - kDay);
    // Pruning happens at open, and the path cannot be opened again while this journal holds it.
    journal.reset();
    journal = openJournal(path, kNow);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->run(edge)) << "exactly 90 days old is kept";
    EXPECT_FALSE(journal->run(old));
    EXPECT_TRUE(rowsOf(*journal, old).empty());
    EXPECT_TRUE(journal->run(recent));
  }
  {
    const std::string path = dir.path() + "/count.db";
    auto journal = openJournal(path);
    ASSERT_TRUE(journal);
    std::vector<std::int64_t> runs;
    // The runs start one millisecond apart, oldest first. They are two days old, so having changed
    // within the last day cannot save any of them from the count.
    for (int i = 0; i < 53; ++i)
      runs.push_back(finished(*journal, kNow - 2 * kDay - 53 + i));
    journal.reset();
    journal = openJournal(path, kNow);
    ASSERT_TRUE(journal);
    // Of 53 runs the newest 50 stay, so exactly the first three go.
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(journal->run(runs[i])) << i;
    for (int i = 3; i < 53; ++i)
      EXPECT_TRUE(journal->run(runs[i])) << i;
    journal.reset();
    // 50 runs with two contacts each make 100. More would mean that contacts stayed behind without
    // their run.
    EXPECT_EQ(query(path, "SELECT count(*) FROM entries"), std::vector<std::string>{"100"});
  }
}

// What Resume, the daily limit and the 24-hour rule still need survives pruning, and a clock that
// jumped prunes nothing for age.
TEST(JournalOpen, PruningKeepsWhatIsStillNeeded) {
  TempDir dir("journal-test");
  enum class Left { Nothing, Pending, Enter, Uncertain };
  // A run is kept in spite of its age or place if a contact is pending, at Enter or uncertain, or
  // if it changed within the last day. The age rule also needs a believable clock, which newestMs
  // tests: with the newest record 91 days behind the clock, or a day and 1 ms ahead of it, nothing
  // goes for age; exactly one day ahead is still accepted and the 91-day-old run goes.
  const struct Case {
    const char* what;
    Left left;             // in the run looked at
    std::int64_t atMs;     // when it started and last changed
    bool fiftyNewer;       // 50 finished runs after it, two days old
    std::int64_t newestMs; // a later finished run at this time, if not 0
    std::int64_t openAtMs;
    bool kept;
  } cases[] = {
      {"finished, beyond the newest 50", Left::Nothing, kNow - 3 * kDay, true, 0, kNow, false},
      {"pending, beyond the newest 50", Left::Pending, kNow - 3 * kDay, true, 0, kNow, true},
      {"enter, beyond the newest 50", Left::Enter, kNow - 3 * kDay, true, 0, kNow, true},
      {"uncertain, beyond the newest 50", Left::Uncertain, kNow - 3 * kDay, true, 0, kNow, true},
      {"changed in the last day, beyond the newest 50", Left::Nothing, kNow - kDay + 1, true, 0,
       kNow, true},
      {"finished, 91 days old", Left::Nothing, kNow - 91 * kDay, false, kNow - 2 * kDay, kNow,
       false},
      {"pending, 91 days old", Left::Pending, kNow - 91 * kDay, false, kNow - 2 * kDay, kNow, true},
      {"uncertain, 91 days old", Left::Uncertain, kNow - 91 * kDay, false, kNow - 2 * kDay, kNow,
       true},
      {"the clock 91 days past the newest record", Left::Nothing, kNow, false, 0, kNow + 91 * kDay,
       true},
      {"the newest record over a day ahead of the clock", Left::Nothing, kNow - 91 * kDay, false,
       kNow + kDay + 1, kNow, true},
      {"the newest record a day ahead of the clock", Left::Nothing, kNow - 91 * kDay, false,
       kNow + kDay, kNow, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/" + std::to_string(n++) + ".db";
    std::int64_t run = 0;
    {
      // Opened at the time of the run itself, as it would have been then. The time that matters
      // for pruning is the one given at the second open.
      auto journal = openJournal(path, c.atMs);
      ASSERT_TRUE(journal);
      run = c.left == Left::Nothing ? finished(*journal, c.atMs)
                                    : begin(*journal, numbered(2), c.atMs);
      if (c.left == Left::Enter) {
        EXPECT_TRUE(journal->markEnter(run, 0, c.atMs));
      }
      if (c.left == Left::Uncertain)
        journal->markOutcome(run, 0, Status::Uncertain, "", "", c.atMs);
      // Settles the other contact. Left pending, it would keep the run by itself and hide whether
      // Enter or Uncertain does.
      if (c.left == Left::Enter || c.left == Left::Uncertain)
        journal->markOutcome(run, 1, Status::Sent, "", "", c.atMs);
      // Fifty newer runs push the one looked at to place 51.
      for (int i = 0; c.fiftyNewer && i < 50; ++i)
        finished(*journal, kNow - 2 * kDay);
      if (c.newestMs)
        finished(*journal, c.newestMs);
    }
    auto journal = openJournal(path, c.openAtMs);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->run(run).has_value(), c.kept);
    // The two contacts stay or go together with their run.
    EXPECT_EQ(rowsOf(*journal, run).size(), c.kept ? 2u : 0u);
  }
}

TEST(JournalRequeue, NotSentUnlessKeptAndUncertainWhenAsked) {
  TempDir dir("journal-test");
  auto journal = openJournal(dir.path() + "/journal.db");
  ASSERT_TRUE(journal);
  // 0 sent, 1 invalid, 2 duplicate, 3 no_chat, 4 not sent without a reason, 5 uncertain, 6 enter,
  // 7 pending.
  auto prepare = [&] {
    // Builds a fresh run with the same eight states for each case, so a case never sees what an
    // earlier requeue changed.
    std::vector<Contact> list = numbered(8);
    list[1].skipReason = "invalid";
    list[2].skipReason = "duplicate";
    const auto run = begin(*journal, list);
    journal->markOutcome(run, 0, Status::Sent, "", "", kNow + 1);
    journal->markOutcome(run, 3, Status::NotSent, "no_chat", "not on WhatsApp", kNow + 1);
    journal->markOutcome(run, 4, Status::NotSent, "", "", kNow + 1);
    journal->markOutcome(run, 5, Status::Uncertain, "timeout", "", kNow + 1);
    EXPECT_TRUE(journal->markEnter(run, 6, kNow + 1));
    return run;
  };
  const std::vector<std::string_view> keepBad = {"invalid", "duplicate"};
  // Without the flag only NotSent contacts are requeued; with it those left uncertain or at Enter
  // come too. Reasons in keep are compared exactly, so "INVALID" does not hold back contact 1,
  // whose reason is "invalid". Contact 4 has no reason and is requeued in all four cases.
  const struct {
    const char* what;
    std::vector<std::string_view> keep;
    bool uncertain;
    std::vector<std::int64_t> requeued;
  } cases[] = {
      {"keep nothing", {}, false, {1, 2, 3, 4}},
      {"keep the bad numbers", keepBad, false, {3, 4}},
      {"and the uncertain ones", keepBad, true, {3, 4, 5, 6}},
      {"a reason that differs only in case is not kept",
       {"INVALID", "duplicate"},
       false,
       {1, 3, 4}},
  };
  // Prepared first and never requeued, to show that the change stays within the run that was
  // named.
  const std::int64_t other = prepare();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = prepare();
    const auto before = rowsOf(*journal, run);
    // Counts only the contacts that changed state. Contact 7 was pending before and is not among
    // them.
    EXPECT_EQ(journal->requeue(run, c.uncertain, c.keep, kNow + 50),
              static_cast<std::int64_t>(c.requeued.size()));
    const auto after = rowsOf(*journal, run);
    ASSERT_EQ(after.size(), before.size());
    // Compares each row and not just the requeued ones. A requeued contact loses its reason and
    // detail and takes the new time but keeps its texts; the others must be equal to what they
    // were.
    for (std::size_t i = 0; i < after.size(); ++i) {
      Entry want = before[i];
      if (std::find(c.requeued.begin(), c.requeued.end(), want.position) != c.requeued.end())
        want = {want.position,   want.name, want.phone, want.normalized, want.message,
                Status::Pending, "",        "",         kNow + 50};
      EXPECT_EQ(after[i], want);
    }
  }
  // The one is contact 7. A requeue that reached this run would have added its contacts 3 and 4 at
  // least.
  EXPECT_EQ(journal->run(other)->pending, 1) << "another run's contacts stay as they are";
}

TEST(JournalSentSince, CountsSentAndPossiblySentFromTheirFirstEnterAcrossRuns) {
  TempDir dir("journal-test");
  auto journal = openJournal(dir.path() + "/journal.db");
  ASSERT_TRUE(journal);
  // The times of the two runs interleave: Contact 0 at 50, Second 0 at 100, Contact 1 at 150,
  // Second 1 at 200 and Second 2 at 300 ms after kNow. A walk that went run by run would give
  // another order.
  const auto first = begin(*journal, numbered(2));
  journal->markOutcome(first, 0, Status::Sent, "", "", kNow + 50);
  journal->markOutcome(first, 1, Status::Sent, "", "", kNow + 150);
  std::vector<Contact> list = numbered(5);
  // Names are made distinct from the first run's, since the lists below identify contacts by name
  // alone.
  for (std::size_t i = 0; i < list.size(); ++i)
    list[i].name = "Second " + std::to_string(i);
  const auto second = begin(*journal, list);
  journal->markOutcome(second, 0, Status::Sent, "", "", kNow + 100);
  journal->markOutcome(second, 1, Status::Uncertain, "", "", kNow + 200);
  EXPECT_TRUE(journal->markEnter(second, 2, kNow + 300));
  EXPECT_TRUE(journal->markEnter(second, 3, kNow + 400));
  // Enter was recorded but the message surely did not go out, so this contact appears in none of
  // the lists.
  journal->markOutcome(second, 3, Status::NotSent, "no_chat", "", kNow + 401);

  using Names = std::vector<std::string>;
  const Names all = {"Contact 0", "Second 0", "Contact 1", "Second 1", "Second 2"};
  // The stages run in order on the same journal, each starting from what the one before left.
  const struct {
    const char* what;
    std::function<void()> step;
    std::vector<std::pair<std::int64_t, Names>> since; // moment, names in first-Enter order
  } stages[] = {
      {"as sent",
       [] {},
       {{kNow, all},
        {kNow + 100, {"Second 0", "Contact 1", "Second 1", "Second 2"}},
        {kNow + 101, {"Contact 1", "Second 1", "Second 2"}},
        {kNow + 300, {"Second 2"}},
        {kNow + 301, {}}}},
      {"retried, the uncertain ones still count from their first Enter",
       [&] {
         // Three are requeued: the uncertain contact 1, contact 2 at Enter and the unsent contact
         // 3. The first two may have gone out already, so they go on counting from 200 and 300
         // although they are pending now.
         EXPECT_EQ(journal->requeue(second, true, {}, kNow + 500), 3);
         EXPECT_TRUE(journal->markEnter(second, 1, kNow + 600));
         // Sent at 601 after an Enter at 600, but still counted from the first Enter at 200, so it
         // is missing when asking from 301 on.
         journal->markOutcome(second, 1, Status::Sent, "", "", kNow + 601);
       },
       {{kNow, all}, {kNow + 101, {"Contact 1", "Second 1", "Second 2"}}, {kNow + 301, {}}}},
      {"a retry that surely did not go out is not counted",
       [&] {
         EXPECT_TRUE(journal->markEnter(second, 2, kNow + 700));
         // The known failure also takes back the earlier Enter at 300: the contact leaves the
         // count altogether instead of returning to its old time.
         journal->markOutcome(second, 2, Status::NotSent, "no_chat", "", kNow + 701);
       },
       {{kNow, {"Contact 0", "Second 0", "Contact 1", "Second 1"}}, {kNow + 201, {}}}},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.what);
    stage.step();
    for (const auto& [since, names] : stage.since) {
      // The count and the walk must agree for each moment, as both answer the same question.
      EXPECT_EQ(journal->sentSince(since), static_cast<std::int64_t>(names.size())) << since - kNow;
      Names visited;
      journal->forEachSentSince(since, [&](const EntryView& e) { visited.emplace_back(e.name); });
      EXPECT_EQ(visited, names) << since - kNow;
    }
  }
}

// Past the batches the walk reads in, with many contacts of the same moment across a batch's end.
TEST(JournalSentSince, WalkVisitsEachOnceAndMayCallTheJournal) {
  auto journal = Journal::inMemory();
  const auto run = begin(*journal, numbered(700));
  for (std::int64_t i = 0; i < 700; ++i)
    journal->markOutcome(run, i, Status::Sent, "", "", kNow + (i < 600 ? 0 : i));
  std::vector<std::int64_t> positions;
  journal->forEachSentSince(kNow, [&](const EntryView& e) {
    positions.push_back(e.position);
    // Asks the journal from within the walk, which must neither hang nor disturb the walk's place.
    EXPECT_EQ(journal->sentSince(kNow), 700);
  });
  std::vector<std::int64_t> expected(700);
  // Contacts of the same moment come in position order and the later ones have rising times, so
  // the whole walk is 0 to 699.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(positions, expected);
}

TEST(JournalEntries, BytesComeBackAsTheyWent) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  // The s suffix makes a string of the full literal. Built from a plain pointer, it would end at
  // the zero byte and the test would lose what it is for.
  const std::string tmpl = "Hi {name}\0<b>"s;
  // Covers zero bytes, markup, SQL in a value, terminal escapes, bytes that are not UTF-8, empty
  // fields and multi-byte text. The third contact has a reason and so starts as NotSent.
  const std::vector<Contact> list = {
      {"A\0B"s, "+1\0 555"s, "1555\0"s, "Hi A\0B\r\n\t"s, "", ""},
      {"<script>alert(1)</script>&amp;", "'; DROP TABLE entries; --", "", "\"quoted\" 'x'", "", ""},
      {"\x1b[31mred\x7f\x01", "\xff\xfe not UTF-8", "", "", "invalid\0x"s, "\0"s},
      {"", "", "", "", "", ""},
      {"张伟 👋", "+86 138 0000 0000", "8613800000000", "你好 张伟", "", ""},
  };
  {
    auto journal = openJournal(path);
    ASSERT_TRUE(journal);
    // All 64 bits of the variants' seed, the top one included.
    begin(*journal, list, kNow, tmpl, {}, 0xFEDCBA9876543210ull);
    // The first run of a new file has the id 1, on which this call and the reads below rely.
    journal->markOutcome(1, 0, Status::NotSent, "why\0not"s, "<i>\0</i>"s, kNow + 1);
    journal->setSetting("key\0x"s, "value\0y"s);
  }
  auto journal = openJournal(path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->lastRun()->messageTemplate, tmpl);
  // SQLite's integers are signed and this value has its top bit set, so it has to pass through a
  // negative number and come back unchanged.
  EXPECT_EQ(journal->lastRun()->seed, 0xFEDCBA9876543210ull);
  EXPECT_EQ(journal->setting("key\0x"s), "value\0y"s);
  // A key that ended at its zero byte would be found under this shorter name.
  EXPECT_EQ(journal->setting("key"), std::nullopt);
  const auto rows = rowsOf(*journal, 1);
  ASSERT_EQ(rows.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(rows[i].name, list[i].name) << i;
    EXPECT_EQ(rows[i].phone, list[i].phone) << i;
    EXPECT_EQ(rows[i].normalized, list[i].normalized) << i;
    EXPECT_EQ(rows[i].message, list[i].message) << i;
  }
  EXPECT_EQ(rows[0].reason, "why\0not"s);
  EXPECT_EQ(rows[0].detail, "<i>\0</i>"s);
  EXPECT_EQ(rows[2].status, Status::NotSent);
  EXPECT_EQ(rows[2].reason, "invalid\0x"s);
  EXPECT_EQ(rows[2].detail, "\0"s);
  EXPECT_EQ(rows[1].status, Status::Pending);
}

TEST(JournalEntries, WalkVisitsEachOnceInOrderAndMayCallTheJournal) {
  TempDir dir("journal-test");
  auto journal = openJournal(dir.path() + "/journal.db");
  ASSERT_TRUE(journal);
  // Around the size of the batches the walk reads in.
  for (std::size_t count : {0, 1, 255, 256, 257, 512, 600}) {
    SCOPED_TRACE(count);
    // The runs pile up in one journal, so each walk must also stay within its own run.
    const auto run = begin(*journal, numbered(count));
    std::int64_t next = 0;
    journal->forEachEntry(run, std::nullopt, [&](const EntryView& e) {
      EXPECT_EQ(e.position, next++);
      EXPECT_EQ(e.name, "Contact " + std::to_string(e.position));
      // Changes the entry being visited during the walk. The change must not make the walk skip an
      // entry or visit one twice, which the running position above would show.
      if (e.position % 3 == 0)
        journal->markOutcome(run, e.position, Status::Sent, "", "", kNow + 1);
    });
    EXPECT_EQ(next, static_cast<std::int64_t>(count));
    const auto sent = rowsOf(*journal, run, Status::Sent);
    // Rounds up a third of the count, as position 0 is marked too: 256 contacts give 258 / 3 = 86,
    // at positions 0, 3 and so on to 255.
    ASSERT_EQ(sent.size(), (count + 2) / 3);
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].position, static_cast<std::int64_t>(3 * i));
    EXPECT_EQ(rowsOf(*journal, run, Status::Pending).size(), count - sent.size());
  }
}

TEST(JournalWriteFailure, CarriesOnInMemoryWithEverythingItHeld) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  auto journal = openJournal(path);
  ASSERT_TRUE(journal);
  const auto first = begin(*journal, numbered(3));
  journal->markOutcome(first, 0, Status::Sent, "", "", kNow + 1);
  journal->setSetting("language", "en");

  // The limit applies to each file by itself, so the largest one decides how low it can be set
  // without falling below what is already there.
  rlim_t largest = 0;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    largest = std::max<rlim_t>(largest, entry.file_size());
  std::int64_t second = 0;
  {
    FileSizeLimit limit(largest + 4096);
    // Far more than the limit leaves room for.
    second = begin(*journal, numbered(20000));
    // False tells the sender that this Enter is not on disk, so after a crash nothing would show
    // that the message may have gone out.
    EXPECT_FALSE(journal->markEnter(second, 7, kNow + 2));
    // Outcomes are still taken, in memory, which the counts after the limit confirm.
    journal->markOutcome(second, 7, Status::Uncertain, "", "", kNow + 2);
    journal->markOutcome(second, 8, Status::Sent, "", "", kNow + 3);
  }
  EXPECT_FALSE(journal->durable());
  EXPECT_EQ(journal->takeProblem(), "Cannot write the journal " + path + ": File too large");
  // The problem is handed over once and then cleared.
  EXPECT_EQ(journal->takeProblem(), "");

  auto summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, second);
  EXPECT_EQ(summary->total, 20000);
  EXPECT_EQ(summary->sent, 1);
  EXPECT_EQ(summary->uncertain, 1);
  // The run from before the failure is still there, so what the file held has been carried over
  // into memory.
  EXPECT_EQ(journal->run(first)->sent, 1);
  EXPECT_EQ(journal->setting("language"), "en");
  // Only contact 7 is affected: 8 is sent and the others are already pending.
  EXPECT_EQ(journal->requeue(second, true, {}, kNow + 4), 1);
  EXPECT_EQ(journal->takeProblem(), "") << "in memory, writing goes on";
  // Ends the journal kept in memory and frees the file for the next open.
  journal.reset();

  // What reached the disk is intact; the run that did not fit is not half there.
  journal = openJournal(path);
  ASSERT_TRUE(journal);
  summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, first);
  EXPECT_EQ(summary->sent, 1);
  EXPECT_EQ(journal->setting("language"), "en");
}

// A limit at this size lets no file in the folder grow beyond what its largest already takes.
rlim_t largestFileIn(const std::string& folder) {
  rlim_t largest = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    largest = std::max<rlim_t>(largest, entry.file_size());
  return largest;
}

// The disk fills in the middle of a run: no Enter is recorded that the disk does not have, and
// what the run did so far is still counted, in memory and on disk.
TEST(JournalWriteFailure, NoEnterIsRecordedOnceTheDiskIsFull) {
  TempDir dir("journal-test");
  const std::string path = dir.path() + "/journal.db";
  auto journal = openJournal(path);
  ASSERT_TRUE(journal);
  const auto run = begin(*journal, numbered(10));
  for (std::int64_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(journal->markEnter(run, i, kNow + 10 * i));
    journal->markOutcome(run, i, Status::Sent, "", "", kNow + 10 * i + 1);
  }
  {
    // Set between two contacts, when five are complete and nothing is half done.
    FileSizeLimit limit(largestFileIn(dir.path()));
    EXPECT_FALSE(journal->markEnter(run, 5, kNow + 50));
  }
  EXPECT_FALSE(journal->durable());
  // Only the start is compared, since the cause that follows depends on which write fails first.
  EXPECT_TRUE(journal->takeProblem().starts_with("Cannot write the journal " + path + ": "));
  EXPECT_FALSE(journal->markEnter(run, 6, kNow + 60)) << "room again, but no longer on disk";
  EXPECT_EQ(journal->sentSince(kNow), 5);
  // Positions 5 to 9. The two refused Enters left no trace, or contacts 5 and 6 would count as
  // uncertain.
  EXPECT_EQ(journal->run(run)->pending, 5);
  journal.reset();

  journal = openJournal(path, kNow + 100);
  ASSERT_TRUE(journal);
  const auto rows = rowsOf(*journal, run);
  ASSERT_EQ(rows.size(), 10u);
  // Contact 5 is pending on disk as well. Its Enter was refused before anything could be sent, so
  // it can be tried again without the risk of a second message.
  for (const Entry& e : rows)
    EXPECT_EQ(e.status, e.position < 5 ? Status::Sent : Status::Pending) << e.position;
  EXPECT_EQ(journal->sentSince(kNow), 5);
}

TEST(JournalInMemory, KeepsEverythingButNothingDurable) {
  auto journal = Journal::inMemory();
  EXPECT_FALSE(journal->durable());
  EXPECT_EQ(journal->path(), "");
  const auto run = begin(*journal, numbered(3));
  // True although nothing is durable, unlike after a failed write, where the same call gives
  // false.
  EXPECT_TRUE(journal->markEnter(run, 0, kNow + 1)) << "in memory by choice";
  journal->markOutcome(run, 1, Status::Sent, "", "", kNow + 2);
  journal->setRunState(run, RunState::Stopped);
  auto summary = journal->lastRun();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->state, RunState::Stopped);
  EXPECT_EQ(summary->uncertain, 1);
  EXPECT_EQ(summary->sent, 1);
  // The contact at Enter counts along with the sent one, as it may have gone out.
  EXPECT_EQ(journal->sentSince(kNow), 2);
  EXPECT_EQ(journal->takeProblem(), "");
  // A new journal in memory has no run at all while the first still holds one, so the two share no
  // data.
  EXPECT_FALSE(Journal::inMemory()->lastRun()) << "each one is its own";
}

} // namespace
} // namespace morvel::journal
