#include "journal/journal.h"

#include "core/posix.h"
#include "journal/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <sqlite3.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morvel::journal {

namespace {

constexpr std::int64_t kVersion = 5;
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
constexpr std::int64_t kKeepMs = 90 * kDayMs;
constexpr std::int64_t kKeepRuns = 50;
constexpr int kBusyMs = 5000;
// Rows copied per visit to the database while walking a run's contacts.
constexpr std::int64_t kBatch = 256;

// The first layout, as files written by earlier Morvels hold it. A new file goes through the same
// steps as an old one, so the two can never differ.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE runs(id INTEGER PRIMARY KEY, started_at INTEGER, template TEXT, state TEXT);
CREATE TABLE entries(run_id, position, name, phone, message, status TEXT, reason TEXT, detail TEXT,
                     changed_at INTEGER, PRIMARY KEY(run_id, position));
)sql";

constexpr const char* kVersion2 = R"sql(
ALTER TABLE entries ADD COLUMN normalized TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN pace_min_ms INTEGER NOT NULL DEFAULT 800;
ALTER TABLE runs ADD COLUMN pace_max_ms INTEGER NOT NULL DEFAULT 1999;
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);
CREATE INDEX IF NOT EXISTS entries_by_status ON entries(status, changed_at);
PRAGMA user_version = 2;
)sql";

// first_enter_at: when Enter was first about to be pressed; a retry never moves it, so the daily
// limit and the 24-hour rule count a contact from the moment it may first have gone out.
// retried_uncertain: pending again after an uncertain outcome, so it may have gone out already.
// Rows from before knew only their last change.
constexpr const char* kVersion3 = R"sql(
ALTER TABLE entries ADD COLUMN first_enter_at INTEGER;
ALTER TABLE entries ADD COLUMN retried_uncertain INTEGER NOT NULL DEFAULT 0;
UPDATE entries SET first_enter_at = changed_at WHERE status IN ('sent', 'enter', 'uncertain');
CREATE INDEX entries_by_first_enter ON entries(first_enter_at);
PRAGMA user_version = 3;
)sql";

// wait_kind, wait_until: a run waiting for its start time, its sending hours, a rest or the daily
// limit, and until when; empty while it is not waiting.
constexpr const char* kVersion4 = R"sql(
ALTER TABLE runs ADD COLUMN wait_kind TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN wait_until INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 4;
)sql";

// seed: what the run's message variants were drawn from, so each contact's text can be made again.
constexpr const char* kVersion5 = R"sql(
ALTER TABLE runs ADD COLUMN seed INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 5;
)sql";

// The columns each version brought, so that a file that only claims to be ours is told apart.
struct Column {
  std::int64_t since;
  const char* table;
  const char* name;
};
constexpr Column kColumns[] = {
    {1, "runs", "id"},
    {1, "runs", "started_at"},
    {1, "runs", "template"},
    {1, "runs", "state"},
    {1, "entries", "run_id"},
    {1, "entries", "position"},
    {1, "entries", "name"},
    {1, "entries", "phone"},
    {1, "entries", "message"},
    {1, "entries", "status"},
    {1, "entries", "reason"},
    {1, "entries", "detail"},
    {1, "entries", "changed_at"},
    {2, "entries", "normalized"},
    {2, "runs", "pace_min_ms"},
    {2, "runs", "pace_max_ms"},
    {2, "settings", "key"},
    {2, "settings", "value"},
    {3, "entries", "first_enter_at"},
    {3, "entries", "retried_uncertain"},
    {4, "runs", "wait_kind"},
    {4, "runs", "wait_until"},
    {5, "runs", "seed"},
};

std::int64_t schemaVersion(sql::Connection& db) {
  auto q = db.prepare("PRAGMA user_version");
  return q.next() ? q.integer(0) : 0;
}

bool hasTables(sql::Connection& db) {
  auto q = db.prepare("SELECT 1 FROM sqlite_schema LIMIT 1");
  return q.next();
}

// Whether the file has every column its version promises.
bool isOurs(sql::Connection& db, std::int64_t version) {
  for (const Column& c : kColumns) {
    if (c.since > version)
      continue;
    auto q = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    q.bind(1, std::string_view(c.table)).bind(2, std::string_view(c.name));
    if (!q.next())
      return false;
  }
  return true;
}

// The first problem PRAGMA quick_check finds, or empty.
std::string damage(sql::Connection& db) {
  auto q = db.prepare("PRAGMA quick_check(1)");
  if (!q.next() || q.text(0) == "ok")
    return {};
  std::string_view problem = q.text(0);
  if (constexpr std::string_view where = "*** in database main ***\n"; problem.starts_with(where))
    problem.remove_prefix(where.size());
  return std::string(problem);
}

void bringUpToDate(sql::Connection& db, std::int64_t version,
                   const std::function<std::string(std::string_view)>& normalize) {
  if (version == kVersion)
    return;
  sql::Transaction tx(db);
  if (version < 1)
    db.exec(kVersion1);
  if (version < 2) {
    db.exec(kVersion2);
    // The first layout kept only the number as written; the 24-hour rule needs it in one form.
    if (normalize) {
      std::vector<std::pair<std::int64_t, std::string>> numbers;
      {
        auto q = db.prepare("SELECT rowid, phone FROM entries");
        while (q.next())
          numbers.emplace_back(q.integer(0), normalize(q.text(1)));
      }
      for (const auto& [row, number] : numbers)
        db.prepare("UPDATE entries SET normalized = ? WHERE rowid = ?")
            .bind(1, number)
            .bind(2, row)
            .run();
    }
  }
  if (version < 3)
    db.exec(kVersion3);
  if (version < 4)
    db.exec(kVersion4);
  if (version < 5)
    db.exec(kVersion5);
  tx.commit();
}

// Sent, or may have been: what the daily limit and the 24-hour rule count, by first_enter_at. For
// the statements' "(status IN (?1, ?2, ?3) OR (status = ?4 AND retried_uncertain))".
sql::Statement& bindMaybeSent(sql::Statement& q) {
  return q.bind(1, name(Status::Sent))
      .bind(2, name(Status::Enter))
      .bind(3, name(Status::Uncertain))
      .bind(4, name(Status::Pending));
}

// What a crash leaves behind, and what is too old to keep.
void recoverAndPrune(sql::Connection& db, std::int64_t nowMs) {
  sql::Transaction tx(db);
  db.prepare("UPDATE runs SET state = ?1 WHERE state = ?2")
      .bind(1, name(RunState::Interrupted))
      .bind(2, name(RunState::Running))
      .run();
  // changed_at stays the moment Enter was about to be pressed: it may have gone out then.
  db.prepare("UPDATE entries SET status = ?1, reason = '' WHERE status = ?2")
      .bind(1, name(Status::Uncertain))
      .bind(2, name(Status::Enter))
      .run();
  std::vector<std::pair<std::int64_t, std::int64_t>> runs; // id and start, newest first
  std::int64_t newestMs = std::numeric_limits<std::int64_t>::min();
  {
    auto q = db.prepare("SELECT id, started_at FROM runs ORDER BY id DESC");
    while (q.next()) {
      runs.emplace_back(q.integer(0), q.integer(1));
      newestMs = std::max(newestMs, q.integer(1));
    }
  }
  // The latest change of each status, through its index rather than every entry.
  for (Status s :
       {Status::Pending, Status::Enter, Status::Sent, Status::NotSent, Status::Uncertain}) {
    auto q = db.prepare("SELECT max(changed_at) FROM entries WHERE status = ?");
    q.bind(1, name(s));
    if (q.next() && !q.text(0).empty())
      newestMs = std::max(newestMs, q.integer(0));
  }
  // A clock that jumped, either way, says nothing about how old the runs are.
  const bool clockSane =
      runs.empty() || (newestMs <= nowMs + kDayMs && nowMs - newestMs <= kKeepMs);
  std::vector<std::int64_t> old;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto [run, startedAt] = runs[i];
    // A run's last change is never before its start, so only these can be old enough to go.
    if (static_cast<std::int64_t>(i) < kKeepRuns && !(clockSane && startedAt < nowMs - kKeepMs))
      continue;
    auto q = db.prepare("SELECT max(changed_at), coalesce(sum(status IN (?1, ?2, ?3)), 0) "
                        "FROM entries WHERE run_id = ?4");
    q.bind(1, name(Status::Pending))
        .bind(2, name(Status::Enter))
        .bind(3, name(Status::Uncertain))
        .bind(4, run);
    if (!q.next())
      continue;
    const std::int64_t lastChangeMs = std::max(startedAt, q.integer(0));
    // What Resume, the daily limit or the 24-hour rule still needs stays, whatever its age.
    if (q.integer(1) > 0 || lastChangeMs >= nowMs - kDayMs)
      continue;
    if (static_cast<std::int64_t>(i) >= kKeepRuns || (clockSane && lastChangeMs < nowMs - kKeepMs))
      old.push_back(run);
  }
  // One run at a time: with a list of runs, SQLite scans every entry instead of using the key.
  for (std::int64_t run : old) {
    db.prepare("DELETE FROM entries WHERE run_id = ?").bind(1, run).run();
    db.prepare("DELETE FROM runs WHERE id = ?").bind(1, run).run();
  }
  tx.commit();
}

void updateEntry(sql::Connection& db, std::int64_t run, std::int64_t position, Status status,
                 std::string_view reason, std::string_view detail, std::int64_t nowMs) {
  // A contact marked sent or uncertain without an Enter before went out by now at the latest.
  const bool mayHaveGone =
      status == Status::Enter || status == Status::Sent || status == Status::Uncertain;
  db.prepare("UPDATE entries SET status = ?1, reason = ?2, detail = ?3, changed_at = ?4, "
             "first_enter_at = coalesce(first_enter_at, CASE WHEN ?7 THEN ?4 END) "
             "WHERE run_id = ?5 AND position = ?6")
      .bind(1, name(status))
      .bind(2, reason)
      .bind(3, detail)
      .bind(4, nowMs)
      .bind(5, run)
      .bind(6, position)
      .bind(7, mayHaveGone ? 1 : 0)
      .run();
}

// For its life, a commit reaches the log without waiting for the disk to have it.
class Unsynced {
public:
  explicit Unsynced(sql::Connection& db) : db_(db) {
    db_.prepare("PRAGMA synchronous = NORMAL").run();
  }
  ~Unsynced() { sqlite3_exec(db_.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr); }
  Unsynced(const Unsynced&) = delete;
  Unsynced& operator=(const Unsynced&) = delete;

private:
  sql::Connection& db_;
};

std::unique_ptr<sql::Connection> openMemory() {
  auto db = std::make_unique<sql::Connection>(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  db->exec("PRAGMA temp_store = MEMORY");
  bringUpToDate(*db, 0, {});
  return db;
}

// Unknown texts can only come from outside this program; read them as the cautious answer.
RunState runStateOf(std::string_view text) {
  for (RunState s : {RunState::Running, RunState::Ended, RunState::Stopped})
    if (text == name(s))
      return s;
  return RunState::Interrupted;
}

Status statusOf(std::string_view text) {
  for (Status s : {Status::Pending, Status::Enter, Status::Sent, Status::NotSent})
    if (text == name(s))
      return s;
  return Status::Uncertain;
}

std::optional<RunSummary> summaryOf(sql::Connection& db, sql::Statement& row) {
  if (!row.next())
    return std::nullopt;
  RunSummary s;
  s.id = row.integer(0);
  s.startedAtMs = row.integer(1);
  s.messageTemplate = row.text(2);
  s.state = runStateOf(row.text(3));
  s.pace = {row.integer(4), row.integer(5)};
  s.waitKind = row.text(6);
  s.waitUntilMs = row.integer(7);
  s.seed = static_cast<std::uint64_t>(row.integer(8));
  auto counts = db.prepare("SELECT status, count(*) FROM entries WHERE run_id = ? GROUP BY status");
  counts.bind(1, s.id);
  while (counts.next()) {
    const std::int64_t n = counts.integer(1);
    s.total += n;
    switch (statusOf(counts.text(0))) {
    case Status::Pending:
      s.pending += n;
      break;
    case Status::Sent:
      s.sent += n;
      break;
    case Status::NotSent:
      s.notSent += n;
      break;
    case Status::Enter:
    case Status::Uncertain:
      s.uncertain += n;
      break;
    }
  }
  return s;
}

// Why `path` cannot be opened (with O_NOFOLLOW), in the user's words; the journal's detail names
// the database already, so only its companions are named here.
std::string openFailure(const std::string& path, int error, bool named = true) {
  // A link could lead the journal, and what it tells about the user, anywhere. (A folder opened
  // without following one fails with ENOTDIR.)
  struct stat st {}; // why an open failed, worded as the journal words it
  if (error == ELOOP || (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
    return path + " is a symbolic link";
  return named ? posix::errnoText(error) + ": " + path : posix::errnoText(error);
}

// Why the open `fd` of `path` is not ours alone, or empty once it is: another user's file is
// refused, and one that lets others in is tightened to `mode`.
std::string keepPrivate(int fd, const std::string& path, mode_t mode) {
  // A file's check, on the descriptor the journal goes on to use; core checks folders.
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return openFailure(path, errno);
  if (st.st_uid != geteuid())
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // Whatever the umask made of it.
  if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
    return openFailure(path, errno);
  return {};
}

// Opens `path` without following a link and keeps it private; why not, or empty. A companion of
// the database is named in the reason, and is no failure when missing (SQLite makes it with the
// database's mode).
std::string checkFile(const std::string& path, int flags, mode_t mode, bool companion) {
  // Opened here, not in core: SQLite's companions are missing by right and made with this mode.
  posix::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd)
    return companion && errno == ENOENT ? std::string() : openFailure(path, errno, companion);
  return keepPrivate(fd.get(), path, mode);
}

// Why the journal's folder is not ours alone, or empty once it is (tightened if it let others in).
std::string checkFolder(const std::string& folder) {
  const auto check = posix::privateFolder(folder, posix::Strictness::Tighten);
  switch (check.problem) {
  case posix::FolderCheck::None:
  case posix::FolderCheck::OpenToOthers: // tightened, never reported
    return {};
  case posix::FolderCheck::Failed:
    return posix::errnoText(check.error) + ": " + folder;
  case posix::FolderCheck::Link:
    return folder + " is a symbolic link";
  case posix::FolderCheck::NotFolder: // as making the folders says of a file in the way
    return posix::errnoText(ENOTDIR);
  case posix::FolderCheck::OtherOwner:
    return folder + " belongs to another user (uid " + std::to_string(check.owner) + ")";
  }
  return {};
}

} // namespace

std::string_view name(RunState state) {
  switch (state) {
  case RunState::Running:
    return "running";
  case RunState::Ended:
    return "ended";
  case RunState::Stopped:
    return "stopped";
  case RunState::Interrupted:
    return "interrupted";
  }
  return "interrupted";
}

std::string_view name(Status status) {
  switch (status) {
  case Status::Pending:
    return "pending";
  case Status::Enter:
    return "enter";
  case Status::Sent:
    return "sent";
  case Status::NotSent:
    return "not_sent";
  case Status::Uncertain:
    return "uncertain";
  }
  return "uncertain";
}

struct Journal::Impl {
  Impl(std::string at, posix::FileLock held, std::unique_ptr<sql::Connection> connection, bool disk)
      : path(std::move(at)), lock(std::move(held)), db(std::move(connection)), onDisk(disk) {}

  // Runs `body` on the connection. A failure on disk moves the journal into memory and runs it
  // again there; a failure in memory is noted. Either way the caller gets an answer, not an
  // exception: the run must go on, and its record with it.
  template <class F> auto attempt(F&& body) -> std::invoke_result_t<F&, sql::Connection&> {
    using T = std::invoke_result_t<F&, sql::Connection&>;
    try {
      return body(*db);
    } catch (const sql::Error& error) {
      if (!onDisk) {
        note("Cannot record in the journal: " + error.reason());
        return T();
      }
      moveToMemory(error);
    }
    try {
      return body(*db);
    } catch (const sql::Error& error) {
      note("Cannot record in the journal: " + error.reason());
      return T();
    }
  }

  void note(std::string text) {
    if (problem.empty())
      problem = std::move(text);
  }

  void moveToMemory(const sql::Error& error) {
    onDisk = false;
    note("Cannot write the journal " + path + ": " + error.reason());
    // A failed statement has rolled its transaction back already, unless SQLite kept it open.
    if (db->inTransaction())
      sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    try {
      auto memory = std::make_unique<sql::Connection>(
          ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
      sqlite3_backup* copy = sqlite3_backup_init(memory->get(), "main", db->get(), "main");
      const int rc = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
      if (copy)
        sqlite3_backup_finish(copy);
      if (rc != SQLITE_DONE)
        throw memory->failure();
      memory->exec("PRAGMA temp_store = MEMORY");
      db = std::move(memory);
      return;
    } catch (const sql::Error&) {
    }
    // What the disk held cannot be copied: its connection stays, for what it can still read. An
    // empty journal in memory would forget what the daily limit counts.
  }

  const std::string path;     // empty in memory
  const posix::FileLock lock; // held for the journal's life; declared first, so released last

  // Guards all below: one connection serves every thread in turn, and a failure may replace it.
  std::mutex mutex;
  std::unique_ptr<sql::Connection> db;
  bool onDisk;
  std::string problem;
};

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::~Journal() = default;

std::string Journal::defaultPath() {
  const std::string base = posix::xdgDir(posix::Xdg::State);
  return base.empty() ? std::string() : base + "/morvel/journal.db";
}

Result<std::shared_ptr<Journal>> Journal::open(const std::string& path, std::int64_t nowMs,
                                               const OpenOptions& options) {
  using Opened = Result<std::shared_ptr<Journal>>;
  auto refuse = [&](const char* code, const std::string& why) {
    return Opened::fail({code, "The journal " + path + why});
  };
  auto unwritable = [&](const std::string& reason) {
    return Opened::fail({"unwritable", "Cannot open the journal " + path + ": " + reason});
  };
  if (path.empty())
    return unwritable(posix::errnoText(ENOENT));
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    try {
      posix::makeFolders(folder);
    } catch (const posix::SystemError& error) {
      return unwritable(posix::errnoText(error.error()));
    }
    if (auto why = checkFolder(folder); !why.empty())
      return unwritable(why);
  }

  // Taken before the database is read, so that two Morvels never recover the same run.
  posix::FileLock lock;
  try {
    lock = posix::FileLock::tryLock(path + ".lock", 0600);
  } catch (const posix::SystemError& error) {
    return unwritable(openFailure(path + ".lock", error.error()));
  }
  if (!lock)
    return refuse("in_use", " is in use by another Morvel");
  if (auto why = keepPrivate(lock.fd(), path + ".lock", 0600); !why.empty())
    return unwritable(why);
  // Made here rather than by SQLite so that it is private whatever the umask; SQLite gives its
  // -wal and -shm files the mode of the database file. An existing file must be writable too, or
  // it is refused now rather than at the first write.
  for (const auto& [file, flags] :
       {std::pair{path, O_RDWR | O_CREAT}, {path + "-wal", O_RDWR}, {path + "-shm", O_RDWR}})
    if (auto why = checkFile(file, flags, 0600, file != path); !why.empty())
      return unwritable(why);

  try {
    auto db = std::make_unique<sql::Connection>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                                          SQLITE_OPEN_NOFOLLOW);
    // Until the file is known to be ours and current, closing must not write to it: a newer
    // Morvel's unfinished log stays that Morvel's to finish.
    sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db->get(), kBusyMs);
    // Read before anything is written: the header is all a refused file gives us.
    const std::int64_t version = schemaVersion(*db);
    if (version > kVersion)
      return refuse("newer",
                    " was written by a newer Morvel (version " + std::to_string(version) + ")");
    // A damaged page would otherwise take its runs with it without a word.
    if (auto problem = damage(*db); !problem.empty())
      return refuse("damaged", " is damaged or not a database: " + problem);
    if (version == 0 ? hasTables(*db) : !isOurs(*db, version))
      return refuse("damaged", " is damaged or not a database: it holds another program's tables");
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = FULL");
    // A run of a million contacts grows the log by hundreds of megabytes; it shrinks back at the
    // next checkpoint rather than at close.
    db->exec("PRAGMA journal_size_limit = 4194304");
    db->exec("PRAGMA temp_store = MEMORY");
    bringUpToDate(*db, version, options.normalize);
    recoverAndPrune(*db, nowMs);
    sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return Opened::ok(std::shared_ptr<Journal>(
        new Journal(std::make_unique<Impl>(path, std::move(lock), std::move(db), true))));
  } catch (const sql::Error& error) {
    if (error.code() == SQLITE_CORRUPT || error.code() == SQLITE_NOTADB)
      return refuse("damaged", std::string(" is damaged or not a database: ") + error.what());
    return unwritable(error.reason());
  }
}

std::shared_ptr<Journal> Journal::inMemory() {
  try {
    return std::shared_ptr<Journal>(
        new Journal(std::make_unique<Impl>(std::string(), posix::FileLock(), openMemory(), false)));
  } catch (const sql::Error&) {
    // A database in memory fails to open only for want of memory.
    throw std::bad_alloc();
  }
}

bool Journal::durable() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->onDisk;
}

std::string Journal::takeProblem() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->problem, {});
}

const std::string& Journal::path() const {
  return impl_->path;
}

std::int64_t Journal::beginRun(std::string_view messageTemplate, Pace pace, std::int64_t nowMs,
                               std::size_t count,
                               const std::function<NewEntry(std::size_t)>& entryAt,
                               std::uint64_t seed) {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) -> std::int64_t {
    sql::Transaction tx(db);
    db.prepare("INSERT INTO runs(started_at, template, state, pace_min_ms, pace_max_ms, seed) "
               "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, nowMs)
        .bind(2, messageTemplate)
        .bind(3, name(RunState::Running))
        .bind(4, pace.minMs)
        .bind(5, pace.maxMs)
        .bind(6, static_cast<std::int64_t>(seed))
        .run();
    const std::int64_t run = db.lastInsertId();
    auto insert = db.prepare("INSERT INTO entries(run_id, position, name, phone, normalized, "
                             "message, status, reason, detail, changed_at) "
                             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < count; ++i) {
      const NewEntry entry = entryAt(i);
      const bool skipped = !entry.skipReason.empty();
      insert.bind(1, run)
          .bind(2, static_cast<std::int64_t>(i))
          .bind(3, entry.name)
          .bind(4, entry.phone)
          .bind(5, entry.normalized)
          .bind(6, entry.message)
          .bind(7, name(skipped ? Status::NotSent : Status::Pending))
          .bind(8, entry.skipReason)
          .bind(9, skipped ? entry.skipDetail : std::string_view())
          .bind(10, nowMs)
          .run();
    }
    tx.commit();
    return run;
  });
}

void Journal::setRunState(std::int64_t run, RunState state) {
  std::lock_guard lock(impl_->mutex);
  impl_->attempt([&](sql::Connection& db) {
    db.prepare("UPDATE runs SET state = ? WHERE id = ?").bind(1, name(state)).bind(2, run).run();
  });
}

void Journal::setRunWait(std::int64_t run, std::string_view kind, std::int64_t untilMs) {
  std::lock_guard lock(impl_->mutex);
  impl_->attempt([&](sql::Connection& db) {
    db.prepare("UPDATE runs SET wait_kind = ?, wait_until = ? WHERE id = ?")
        .bind(1, kind)
        .bind(2, kind.empty() ? 0 : untilMs)
        .bind(3, run)
        .run();
  });
}

bool Journal::markEnter(std::int64_t run, std::int64_t position, std::int64_t nowMs) {
  std::lock_guard lock(impl_->mutex);
  Impl& i = *impl_;
  // After a failure on disk nothing is recorded: Enter must not be pressed, so the contact stays
  // pending here as it is on disk.
  if (!i.onDisk && !i.path.empty())
    return false;
  try {
    // One statement outside a transaction commits on its own, and waits for the log's fsync; a
    // failed one is rolled back.
    updateEntry(*i.db, run, position, Status::Enter, {}, {}, nowMs);
    return true;
  } catch (const sql::Error& error) {
    if (i.onDisk)
      i.moveToMemory(error);
    else
      i.note("Cannot record in the journal: " + error.reason());
    return false;
  }
}

void Journal::markOutcome(std::int64_t run, std::int64_t position, Status status,
                          std::string_view reason, std::string_view detail, std::int64_t nowMs) {
  std::lock_guard lock(impl_->mutex);
  // Committed, so it survives the process, but without a wait for the disk: one fsync per
  // contact is what the run can afford. The next Enter's fsync takes this along; a power cut
  // before then leaves this contact Uncertain, as its Enter was.
  impl_->attempt([&](sql::Connection& db) {
    Unsynced unsynced(db);
    updateEntry(db, run, position, status, reason, detail, nowMs);
  });
}

std::int64_t Journal::requeue(std::int64_t run, bool includeUncertain,
                              std::span<const std::string_view> keepReasons, std::int64_t nowMs) {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) -> std::int64_t {
    sql::Transaction tx(db);
    // The reasons go through a table so that every one of them is a bound parameter.
    db.exec("CREATE TEMP TABLE IF NOT EXISTS keep_reasons(reason TEXT PRIMARY KEY);"
            "DELETE FROM temp.keep_reasons");
    for (std::string_view reason : keepReasons)
      db.prepare("INSERT OR IGNORE INTO temp.keep_reasons VALUES(?)").bind(1, reason).run();
    // first_enter_at stays: a retried uncertain contact counted from when it may first have gone.
    db.prepare("UPDATE entries SET status = ?1, reason = '', detail = '', changed_at = ?2, "
               "retried_uncertain = status IN (?6, ?7) "
               "WHERE run_id = ?3 AND ((status = ?4 AND coalesce(reason, '') NOT IN "
               "(SELECT reason FROM temp.keep_reasons)) OR (?5 AND status IN (?6, ?7)))")
        .bind(1, name(Status::Pending))
        .bind(2, nowMs)
        .bind(3, run)
        .bind(4, name(Status::NotSent))
        .bind(5, includeUncertain ? 1 : 0)
        .bind(6, name(Status::Uncertain))
        .bind(7, name(Status::Enter))
        .run();
    const std::int64_t changed = db.changes();
    tx.commit();
    return changed;
  });
}

std::optional<RunSummary> Journal::lastRun() {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) {
    auto row = db.prepare("SELECT id, started_at, template, state, pace_min_ms, pace_max_ms, "
                          "wait_kind, wait_until, seed FROM runs ORDER BY id DESC LIMIT 1");
    return summaryOf(db, row);
  });
}

std::optional<RunSummary> Journal::run(std::int64_t id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) {
    auto row = db.prepare("SELECT id, started_at, template, state, pace_min_ms, pace_max_ms, "
                          "wait_kind, wait_until, seed FROM runs WHERE id = ?");
    row.bind(1, id);
    return summaryOf(db, row);
  });
}

void Journal::forEachEntry(std::int64_t run, std::optional<Status> only,
                           const std::function<void(const EntryView&)>& visit) {
  std::vector<Entry> batch;
  // Copied out a batch at a time and visited without the lock: `visit` may call the journal, and
  // a long walk does not hold up the run that is sending.
  for (std::int64_t after = -1;; after = batch.back().position) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->attempt([&](sql::Connection& db) {
        batch.clear();
        auto q = db.prepare("SELECT position, name, phone, normalized, message, status, reason, "
                            "detail, changed_at FROM entries WHERE run_id = ?1 AND position > ?2 "
                            "AND (?3 = '' OR status = ?3) ORDER BY position LIMIT ?4");
        q.bind(1, run).bind(2, after).bind(3, only ? name(*only) : "").bind(4, kBatch);
        while (q.next())
          batch.push_back({q.integer(0), std::string(q.text(1)), std::string(q.text(2)),
                           std::string(q.text(3)), std::string(q.text(4)), statusOf(q.text(5)),
                           std::string(q.text(6)), std::string(q.text(7)), q.integer(8)});
      });
    }
    for (const Entry& e : batch)
      visit(e.view());
    if (batch.size() < static_cast<std::size_t>(kBatch))
      return;
  }
}

std::int64_t Journal::sentSince(std::int64_t sinceMs) {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) -> std::int64_t {
    auto q = db.prepare("SELECT count(*) FROM entries INDEXED BY entries_by_first_enter "
                        "WHERE first_enter_at >= ?5 AND "
                        "(status IN (?1, ?2, ?3) OR (status = ?4 AND retried_uncertain))");
    bindMaybeSent(q).bind(5, sinceMs);
    return q.next() ? q.integer(0) : 0;
  });
}

std::vector<std::int64_t> Journal::sendTimesSince(std::int64_t sinceMs) {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) {
    std::vector<std::int64_t> times;
    auto q = db.prepare("SELECT first_enter_at FROM entries INDEXED BY entries_by_first_enter "
                        "WHERE first_enter_at >= ?5 AND "
                        "(status IN (?1, ?2, ?3) OR (status = ?4 AND retried_uncertain)) "
                        "ORDER BY first_enter_at");
    bindMaybeSent(q).bind(5, sinceMs);
    while (q.next())
      times.push_back(q.integer(0));
    return times;
  });
}

void Journal::forEachSentSince(std::int64_t sinceMs,
                               const std::function<void(const EntryView&)>& visit) {
  struct Row {
    Entry entry;
    std::int64_t rowid, firstEnterAt;
  };
  std::vector<Row> batch;
  // In batches by (first_enter_at, rowid), visited without the lock as forEachEntry does.
  for (std::int64_t from = sinceMs, after = std::numeric_limits<std::int64_t>::min();;
       from = batch.back().firstEnterAt, after = batch.back().rowid) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->attempt([&](sql::Connection& db) {
        batch.clear();
        auto q = db.prepare(
            "SELECT position, name, phone, normalized, message, status, reason, detail, "
            "changed_at, rowid, first_enter_at FROM entries INDEXED BY entries_by_first_enter "
            "WHERE first_enter_at >= ?5 AND "
            "NOT (first_enter_at = ?5 AND rowid <= ?6) AND "
            "(status IN (?1, ?2, ?3) OR (status = ?4 AND retried_uncertain)) "
            "ORDER BY first_enter_at, rowid LIMIT ?7");
        bindMaybeSent(q).bind(5, from).bind(6, after).bind(7, kBatch);
        while (q.next())
          batch.push_back({{q.integer(0), std::string(q.text(1)), std::string(q.text(2)),
                            std::string(q.text(3)), std::string(q.text(4)), statusOf(q.text(5)),
                            std::string(q.text(6)), std::string(q.text(7)), q.integer(8)},
                           q.integer(9),
                           q.integer(10)});
      });
    }
    for (const Row& row : batch)
      visit(row.entry.view());
    if (batch.size() < static_cast<std::size_t>(kBatch))
      return;
  }
}

std::optional<std::string> Journal::setting(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempt([&](sql::Connection& db) -> std::optional<std::string> {
    auto q = db.prepare("SELECT value FROM settings WHERE key = ?");
    q.bind(1, key);
    if (!q.next())
      return std::nullopt;
    return std::string(q.text(0));
  });
}

void Journal::setSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(impl_->mutex);
  impl_->attempt([&](sql::Connection& db) {
    db.prepare("INSERT INTO settings(key, value) VALUES(?, ?) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, key)
        .bind(2, value)
        .run();
  });
}

} // namespace morvel::journal
