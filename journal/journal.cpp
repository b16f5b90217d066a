#include "journal/journal.h"

#include "core/posix.h"
#include "journal/sqlite.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <variant>
#include <vector>

namespace morvel::journal {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kRunStates = {"running", "ended", "stopped",
                                                        "interrupted"};
constexpr std::array<std::string_view, 5> kStatuses = {"pending", "enter", "sent", "not_sent",
                                                       "uncertain"};

// "MRVL" in the file's header tells our journal from another program's SQLite database.
constexpr std::int64_t kApplicationId = 0x4d52564c;
constexpr std::int64_t kKeepMs = 90LL * 24 * 60 * 60 * 1000;
constexpr std::int64_t kKeepRuns = 50;

// Each step brings the schema from version i to i + 1; the version is the number of steps taken.
// Statuses and states are stored by name so the file reads plainly in the sqlite3 shell.
constexpr std::array kMigrations = {
    R"(
CREATE TABLE run (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at INTEGER NOT NULL,
  template TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('running', 'ended', 'stopped', 'interrupted')),
  pace_min_ms INTEGER NOT NULL,
  pace_max_ms INTEGER NOT NULL
) STRICT;
CREATE TABLE entry (
  run INTEGER NOT NULL REFERENCES run (id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  phone TEXT NOT NULL,
  normalized TEXT NOT NULL,
  message TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'enter', 'sent', 'not_sent', 'uncertain')),
  reason TEXT NOT NULL,
  detail TEXT NOT NULL,
  changed_at INTEGER NOT NULL,
  PRIMARY KEY (run, position)
) STRICT;
-- A run's counts and its contacts of one status, without reading their messages.
CREATE INDEX entry_by_status ON entry (run, status, position);
CREATE INDEX entry_by_change ON entry (status, changed_at);
CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT, WITHOUT ROWID;
)",
};
constexpr std::int64_t kSchemaVersion = kMigrations.size();

template <class Enum, std::size_t N>
Enum parse(const std::array<std::string_view, N>& names, std::string_view text, Enum otherwise) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text)
      return static_cast<Enum>(i);
  }
  return otherwise;
}

// One connection with the statements the members run on it, prepared once.
struct Connection {
  explicit Connection(sql::Db handle) : db(std::move(handle)) {}

  sql::Db db;
  sql::Stmt insertRun{db.get(), "INSERT INTO run (started_at, template, state, pace_min_ms, "
                                "pace_max_ms) VALUES (?1, ?2, 'running', ?3, ?4)"};
  sql::Stmt insertEntry{db.get(),
                        "INSERT INTO entry (run, position, name, phone, normalized, message, "
                        "status, reason, detail, changed_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"};
  sql::Stmt setRunState{db.get(), "UPDATE run SET state = ?2 WHERE id = ?1"};
  sql::Stmt markEnter{db.get(), "UPDATE entry SET status = 'enter', reason = '', detail = '', "
                                "changed_at = ?3 WHERE run = ?1 AND position = ?2"};
  sql::Stmt markOutcome{db.get(), "UPDATE entry SET status = ?3, reason = ?4, detail = ?5, "
                                  "changed_at = ?6 WHERE run = ?1 AND position = ?2"};
  sql::Stmt lastRun{db.get(), "SELECT id FROM run ORDER BY id DESC LIMIT 1"};
  sql::Stmt runRow{db.get(), "SELECT started_at, template, state, pace_min_ms, pace_max_ms "
                             "FROM run WHERE id = ?1"};
  sql::Stmt counts{db.get(), "SELECT status, count(*) FROM entry WHERE run = ?1 GROUP BY status"};
  sql::Stmt entries{db.get(), "SELECT position, name, phone, normalized, message, status, reason, "
                              "detail, changed_at FROM entry WHERE run = ?1 AND position >= ?2 "
                              "ORDER BY position"};
  sql::Stmt entriesWith{db.get(),
                        "SELECT position, name, phone, normalized, message, status, reason, "
                        "detail, changed_at FROM entry WHERE run = ?1 AND position >= ?2 "
                        "AND status = ?3 ORDER BY position"};
  sql::Stmt sentSince{db.get(), "SELECT count(*) FROM entry WHERE status IN ('sent', "
                                "'uncertain', 'enter') AND changed_at >= ?1"};
  sql::Stmt getSetting{db.get(), "SELECT value FROM setting WHERE key = ?1"};
  sql::Stmt putSetting{db.get(), "INSERT INTO setting (key, value) VALUES (?1, ?2) "
                                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value"};
};

sql::Db openDb(const char* path, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path, &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Db db(raw); // set even when the open failed, and closed all the same
  if (code != SQLITE_OK)
    sql::raise(raw, code);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

sql::Db openMemory() {
  return openDb(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::int64_t pragma(sqlite3* db, const char* sql) {
  sql::Stmt stmt(db, sql);
  auto rows = stmt.query();
  return rows.next() ? rows.integer(0) : 0;
}

// Brings the schema from `version` to the newest, all in one transaction.
void migrate(sqlite3* db, std::int64_t version) {
  sql::Transaction transaction(db);
  for (auto step = static_cast<std::size_t>(version); step < kMigrations.size(); ++step)
    sql::exec(db, kMigrations[step]);
  sql::exec(db, ("PRAGMA application_id = " + std::to_string(kApplicationId) +
                 "; PRAGMA user_version = " + std::to_string(kSchemaVersion))
                    .c_str());
  transaction.commit();
}

// Settles what a crash left unfinished and removes runs too old to keep.
void settle(sqlite3* db, std::int64_t nowMs) {
  sql::Transaction transaction(db);
  sql::exec(db, "UPDATE run SET state = 'interrupted' WHERE state = 'running'");
  // The time stays that of Enter: it is when the message may have gone out.
  sql::exec(db, "UPDATE entry SET status = 'uncertain', reason = 'interrupted', detail = '' "
                "WHERE status = 'enter'");
  constexpr const char* kOld = "(SELECT id FROM run WHERE started_at < ?1 OR id NOT IN "
                               "(SELECT id FROM run ORDER BY id DESC LIMIT ?2))";
  sql::Stmt(db, std::string("DELETE FROM entry WHERE run IN ") + kOld)
      .run(nowMs - kKeepMs, kKeepRuns);
  sql::Stmt(db, std::string("DELETE FROM run WHERE id IN ") + kOld).run(nowMs - kKeepMs, kKeepRuns);
  transaction.commit();
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

constexpr const char* kNotOurs = "不是 Morvel 的发送记录文件";
constexpr const char* kNoAccess = "没有读写此文件的权限";

std::string notWritable(const fs::path& folder) {
  return "文件夹 " + folder.string() + " 不可写";
}

bool deniedWriting(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Creates the missing folders up to `folder`, each open to the user alone. The reason on failure.
std::optional<std::string> makeFolders(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::nullopt
                               : std::optional(posix::errnoText(ENOTDIR) + ": " + folder.string());
  if (errno != ENOENT)
    return posix::errnoText(folder.string());
  if (auto failed = makeFolders(folder.parent_path()))
    return failed;
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
    return std::nullopt;
  return deniedWriting(errno) ? notWritable(folder.parent_path())
                              : posix::errnoText(folder.string());
}

// Creates the file if it is missing, so that it (and the WAL, which SQLite gives the file's
// permissions) is the user's alone: SQLite would create it by the umask.
std::optional<std::string> createFile(const fs::path& path, const fs::path& folder) {
  posix::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) {
    if (errno != EEXIST)
      return deniedWriting(errno) ? notWritable(folder) : posix::errnoText(path.string());
    if (::access(path.c_str(), R_OK | W_OK) != 0 && deniedWriting(errno))
      return kNoAccess;
    return std::nullopt;
  }
  // The file's name must outlast a power loss as surely as what is later written into it.
  posix::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0)
    return posix::errnoText(folder.string());
  return std::nullopt;
}

std::string openFailure(const sql::Error& error) {
  switch (error.primary()) {
  case SQLITE_NOTADB:
    return kNotOurs;
  case SQLITE_CORRUPT:
    return "文件已损坏";
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return "另一个 Morvel 正在使用它";
  case SQLITE_READONLY:
    return kNoAccess;
  default:
    return error.what();
  }
}

// Opens the file as the journal wants it, or says why not.
std::variant<sql::Db, std::string> openFile(const fs::path& path, std::int64_t nowMs) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto failed = makeFolders(folder))
    return *failed;
  // The WAL beside the file needs the folder writable, even when the file exists.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return deniedWriting(errno) ? notWritable(folder) : posix::errnoText(folder.string());
  if (auto failed = createFile(path, folder))
    return *failed;
  try {
    sql::Db db = openDb(path.c_str(), SQLITE_OPEN_READWRITE);
    // Taken by the reads and writes below and kept until the connection closes, this lock keeps
    // out every other connection, in this process or another, and goes with the process however
    // it ends. It also keeps the WAL's index in our memory instead of a shared file.
    sql::exec(db.get(), "PRAGMA locking_mode = EXCLUSIVE");
    const std::int64_t id = pragma(db.get(), "PRAGMA application_id");
    const std::int64_t version = pragma(db.get(), "PRAGMA user_version");
    const bool foreign =
        id != kApplicationId &&
        (id != 0 || version != 0 || pragma(db.get(), "SELECT count(*) FROM sqlite_schema") != 0);
    if (foreign)
      return kNotOurs;
    if (version > kSchemaVersion)
      return "它由更新版本的 Morvel 写入";
    {
      sql::Stmt mode(db.get(), "PRAGMA journal_mode = WAL");
      auto rows = mode.query();
      if (!rows.next() || rows.text(0) != "wal")
        return "无法切换到 WAL 日志模式";
    }
    // With WAL, FULL syncs the log at every commit: a commit survives a power loss. The size
    // limit gives back the room a large run's list took in the log once it is checkpointed.
    sql::exec(db.get(), "PRAGMA synchronous = FULL; PRAGMA journal_size_limit = 4194304");
    if (version < kSchemaVersion)
      migrate(db.get(), version);
    settle(db.get(), nowMs);
    return db;
  } catch (const sql::Error& error) {
    return openFailure(error);
  }
}

} // namespace

std::string_view name(RunState state) {
  return kRunStates[static_cast<std::size_t>(state)];
}

std::string_view name(Status status) {
  return kStatuses[static_cast<std::size_t>(status)];
}

struct Journal::Impl {
  explicit Impl(std::string where) : path(std::move(where)) {}

  // Runs `work` on the connection in use. A failure on the disk moves the journal into memory
  // with what the disk held, and `work` runs again there.
  template <class Work> auto use(Work&& work) -> std::invoke_result_t<Work&, Connection&> {
    using Value = std::invoke_result_t<Work&, Connection&>;
    std::lock_guard lock(mutex);
    for (;;) {
      try {
        return work(*active);
      } catch (const sql::Error& error) {
        if (active != disk.get()) {
          note("发送记录出错: " + std::string(error.what()));
          break;
        }
        fallBack(error);
      }
    }
    if constexpr (!std::is_void_v<Value>)
      return Value{};
  }

  void fallBack(const sql::Error& error) {
    sql::Db copy = openMemory();
    bool copied = false;
    if (sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", disk->db.get(), "main")) {
      const int stepped = sqlite3_backup_step(backup, -1);
      copied = sqlite3_backup_finish(backup) == SQLITE_OK && stepped == SQLITE_DONE;
    }
    if (!copied) {
      copy = openMemory();
      migrate(copy.get(), 0);
    }
    std::string text = "无法写入发送记录 " + path + ": " + error.what();
    if (!copied)
      text += "；之前的记录也无法读出";
    note(text + "。此后的记录只保存在内存中，退出后不会保留");
    memory = std::make_unique<Connection>(std::move(copy));
    active = memory.get();
  }

  void note(std::string text) {
    if (problem.empty())
      problem = std::move(text);
  }

  const std::string path;
  std::mutex mutex; // guards the members below, and every use of a connection
  // Stays open after a failure: its lock still keeps a second Morvel away from the file.
  std::unique_ptr<Connection> disk;
  std::unique_ptr<Connection> memory;
  Connection* active = nullptr;
  std::string problem;
};

namespace {

std::optional<RunSummary> summaryOf(Connection& c, std::int64_t id) {
  RunSummary summary;
  summary.id = id;
  {
    auto rows = c.runRow.query(id);
    if (!rows.next())
      return std::nullopt;
    summary.startedAtMs = rows.integer(0);
    summary.messageTemplate = rows.text(1);
    summary.state = parse(kRunStates, rows.text(2), RunState::Interrupted);
    summary.pace = {rows.integer(3), rows.integer(4)};
  }
  auto rows = c.counts.query(id);
  while (rows.next()) {
    const std::int64_t n = rows.integer(1);
    summary.total += n;
    switch (parse(kStatuses, rows.text(0), Status::Uncertain)) {
    case Status::Pending:
      summary.pending += n;
      break;
    case Status::Sent:
      summary.sent += n;
      break;
    case Status::NotSent:
      summary.notSent += n;
      break;
    case Status::Enter:
    case Status::Uncertain:
      summary.uncertain += n;
      break;
    }
  }
  return summary;
}

} // namespace

std::string Journal::defaultPath() {
  // A relative XDG_STATE_HOME is to be ignored, as the base directory rules say.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
    return std::string(state) + "/morvel/journal.db";
  const std::string home = homeFolder();
  return home.empty() ? std::string() : home + "/.local/state/morvel/journal.db";
}

Result<std::shared_ptr<Journal>> Journal::open(const std::string& path, std::int64_t nowMs) {
  using Opened = Result<std::shared_ptr<Journal>>;
  if (path.empty())
    return Opened::fail("无法打开发送记录: 找不到存放它的文件夹（HOME 未设置）");
  auto opened = openFile(path, nowMs);
  if (auto* why = std::get_if<std::string>(&opened))
    return Opened::fail("无法打开发送记录 " + path + ": " + *why);
  auto impl = std::make_unique<Impl>(path);
  try {
    impl->disk = std::make_unique<Connection>(std::get<sql::Db>(std::move(opened)));
  } catch (const sql::Error& error) {
    return Opened::fail("无法打开发送记录 " + path + ": " + openFailure(error));
  }
  impl->active = impl->disk.get();
  return Opened::ok(std::shared_ptr<Journal>(new Journal(std::move(impl))));
}

std::shared_ptr<Journal> Journal::inMemory() {
  sql::Db db = openMemory();
  migrate(db.get(), 0);
  auto impl = std::make_unique<Impl>(std::string());
  impl->memory = std::make_unique<Connection>(std::move(db));
  impl->active = impl->memory.get();
  return std::shared_ptr<Journal>(new Journal(std::move(impl)));
}

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::~Journal() = default;

bool Journal::durable() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->disk && impl_->active == impl_->disk.get();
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
                               const std::function<NewEntry(std::size_t)>& entryAt) {
  return impl_->use([&](Connection& c) {
    sql::Transaction transaction(c.db.get());
    c.insertRun.run(nowMs, messageTemplate, pace.minMs, pace.maxMs);
    const std::int64_t run = sqlite3_last_insert_rowid(c.db.get());
    for (std::size_t i = 0; i < count; ++i) {
      const NewEntry e = entryAt(i);
      const Status status = e.skipReason.empty() ? Status::Pending : Status::NotSent;
      c.insertEntry.run(run, i, e.name, e.phone, e.normalized, e.message, name(status),
                        e.skipReason, e.skipDetail, nowMs);
    }
    transaction.commit();
    return run;
  });
}

void Journal::setRunState(std::int64_t run, RunState state) {
  impl_->use([&](Connection& c) { c.setRunState.run(run, name(state)); });
}

void Journal::markEnter(std::int64_t run, std::int64_t position, std::int64_t nowMs) {
  impl_->use([&](Connection& c) { c.markEnter.run(run, position, nowMs); });
}

void Journal::markOutcome(std::int64_t run, std::int64_t position, Status status,
                          std::string_view reason, std::string_view detail, std::int64_t nowMs) {
  impl_->use([&](Connection& c) {
    c.markOutcome.run(run, position, name(status), reason, detail, nowMs);
  });
}

std::int64_t Journal::requeue(std::int64_t run, bool includeUncertain,
                              std::span<const std::string_view> keepReasons, std::int64_t nowMs) {
  std::string sql = "UPDATE entry SET status = 'pending', reason = '', detail = '', "
                    "changed_at = ?2 WHERE run = ?1 AND (status = 'not_sent' AND reason NOT IN (";
  for (std::size_t i = 0; i < keepReasons.size(); ++i)
    sql += (i ? ", ?" : "?") + std::to_string(i + 4);
  sql += ") OR ?3 AND status = 'uncertain')";
  return impl_->use([&](Connection& c) {
    sql::Stmt stmt(c.db.get(), sql);
    for (std::size_t i = 0; i < keepReasons.size(); ++i)
      stmt.bind(static_cast<int>(i + 4), keepReasons[i]);
    return stmt.run(run, nowMs, includeUncertain);
  });
}

std::optional<RunSummary> Journal::lastRun() {
  return impl_->use([&](Connection& c) -> std::optional<RunSummary> {
    std::int64_t id = 0;
    {
      auto rows = c.lastRun.query();
      if (!rows.next())
        return std::nullopt;
      id = rows.integer(0);
    }
    return summaryOf(c, id);
  });
}

std::optional<RunSummary> Journal::run(std::int64_t id) {
  return impl_->use([&](Connection& c) { return summaryOf(c, id); });
}

void Journal::forEachEntry(std::int64_t run, std::optional<Status> only,
                           const std::function<void(const EntryView&)>& visit) {
  // Where a second attempt, after the disk failed, picks up: nobody is visited twice.
  std::int64_t next = 0;
  impl_->use([&](Connection& c) {
    auto rows = only ? c.entriesWith.query(run, next, name(*only)) : c.entries.query(run, next);
    while (rows.next()) {
      const EntryView entry{
          rows.integer(0), rows.text(1), rows.text(2),
          rows.text(3),    rows.text(4), parse(kStatuses, rows.text(5), Status::Uncertain),
          rows.text(6),    rows.text(7), rows.integer(8)};
      visit(entry);
      next = entry.position + 1;
    }
  });
}

std::int64_t Journal::sentSince(std::int64_t sinceMs) {
  return impl_->use([&](Connection& c) {
    auto rows = c.sentSince.query(sinceMs);
    return rows.next() ? rows.integer(0) : 0;
  });
}

std::optional<std::string> Journal::setting(std::string_view key) {
  return impl_->use([&](Connection& c) -> std::optional<std::string> {
    auto rows = c.getSetting.query(key);
    if (!rows.next())
      return std::nullopt;
    return std::string(rows.text(0));
  });
}

void Journal::setSetting(std::string_view key, std::string_view value) {
  impl_->use([&](Connection& c) { c.putSetting.run(key, value); });
}

} // namespace morvel::journal
