#pragma once

// The run journal: every run and each of its contacts in one SQLite database, so that after a
// crash Morvel knows who got the message, who did not, and whom it cannot be sure of. Every
// member may be called from any thread; one connection serves them in turn.

#include "core/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::journal {

enum class RunState { Running, Ended, Stopped, Interrupted };
// Enter: Enter is about to be pressed; found after a crash, it becomes Uncertain.
enum class Status { Pending, Enter, Sent, NotSent, Uncertain };

// "running", "ended", ... and "pending", "enter", "sent", "not_sent", "uncertain".
std::string_view name(RunState state);
std::string_view name(Status status);

// The pause drawn between messages, in milliseconds.
struct Pace {
  std::int64_t minMs = 800;
  std::int64_t maxMs = 1999;
};

// A contact as a run starts with it. Views are read during the call only.
struct NewEntry {
  std::string_view name;
  std::string_view phone;      // as written in the file
  std::string_view normalized; // E.164 without "+", empty when the number has a problem
  std::string_view message;    // exactly what is typed
  // Set for a contact that is not sent at all (a bad number, a duplicate...): it starts NotSent.
  std::string_view skipReason;
  std::string_view skipDetail;
};

// One contact of a run as the journal holds it. Views are valid during the callback only.
struct EntryView {
  std::int64_t position; // from 0, in file order
  std::string_view name;
  std::string_view phone;
  std::string_view normalized;
  std::string_view message;
  Status status;
  std::string_view reason; // for NotSent and Uncertain; may be empty
  std::string_view detail;
  std::int64_t changedAtMs; // Unix time of the last change
};

// An entry held past the walk that read it.
struct Entry {
  std::int64_t position;
  std::string name, phone, normalized, message;
  Status status;
  std::string reason, detail;
  std::int64_t changedAtMs;

  EntryView view() const {
    return {position, name, phone, normalized, message, status, reason, detail, changedAtMs};
  }
  bool operator==(const Entry&) const = default;
};

struct RunSummary {
  std::int64_t id = 0;
  std::int64_t startedAtMs = 0;
  std::string messageTemplate;
  RunState state = RunState::Running;
  Pace pace;
  std::int64_t total = 0;
  std::int64_t sent = 0;
  std::int64_t notSent = 0;
  std::int64_t uncertain = 0; // Enter counts here too: it may have gone out
  std::int64_t pending = 0;
  // Why the run waits ("start", "hours", "rest", "limit") and until when; empty when it does not.
  std::string waitKind;
  std::int64_t waitUntilMs = 0;
  std::uint64_t seed = 0; // the message variants' draw
};

struct OpenOptions {
  // E.164 digits without "+" for a number as written, empty when it is not one: fills in the
  // numbers of contacts written before the journal kept them.
  std::function<std::string(std::string_view phone)> normalize;
};

class Journal {
public:
  // $XDG_STATE_HOME/morvel/journal.db, or ~/.local/state/morvel/journal.db.
  static std::string defaultPath();

  // Opens or creates the database at `path` (WAL, full sync), brings its schema up to date, and
  // takes a lock that keeps a second Morvel out for as long as this lives. Its folder and files
  // (the database, its -wal and -shm, and the lock) are opened without following links, must be
  // ours, and are made 0700 and 0600 if they let others in. Then, as after a crash: runs still
  // Running become Interrupted, contacts still Enter become Uncertain. Runs past the newest 50, or
  // whose last change is over 90 days old, are removed, except those with contacts left to send or
  // uncertain, or changed in the last day; the age is not judged while the clock is over a day
  // behind the newest record or over 90 days past it. The error's code is damaged (not a database,
  // not this program's, or failing SQLite's quick check), newer (written by a newer Morvel; left as
  // it is), in_use (another Morvel holds it) or unwritable (the folder or a file cannot be
  // created, written or trusted); its detail is the user's text and names the path.
  static Result<std::shared_ptr<Journal>> open(const std::string& path, std::int64_t nowMs,
                                               const OpenOptions& options = {});
  // Keeps everything in memory: the same behaviour, nothing survives the process.
  static std::shared_ptr<Journal> inMemory();

  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // False in memory, and once a write to disk has failed: the journal then carries on in memory
  // with what it held, and records no more Enter.
  bool durable() const;
  // The text of the first failure to write to disk since the last call, or empty.
  std::string takeProblem();
  const std::string& path() const; // empty in memory

  // Records a run of `count` contacts, entryAt(0) .. entryAt(count - 1), all in one transaction.
  std::int64_t beginRun(std::string_view messageTemplate, Pace pace, std::int64_t nowMs,
                        std::size_t count, const std::function<NewEntry(std::size_t)>& entryAt,
                        std::uint64_t seed = 0);
  void setRunState(std::int64_t run, RunState state);
  // The run waits for `kind` until `untilMs`; an empty kind: it waits no more.
  void setRunWait(std::int64_t run, std::string_view kind, std::int64_t untilMs);

  // True once the contact's Enter is on disk (survives SIGKILL and power loss), or recorded when
  // the journal is in memory by choice. False when the write failed, and ever after: nothing is
  // recorded, the contact stays Pending, and Enter must not be pressed.
  [[nodiscard]] bool markEnter(std::int64_t run, std::int64_t position, std::int64_t nowMs);
  // Committed before it returns, so it survives SIGKILL; it reaches the disk with the next
  // markEnter, so a power cut before then leaves this contact Uncertain.
  void markOutcome(std::int64_t run, std::int64_t position, Status status, std::string_view reason,
                   std::string_view detail, std::int64_t nowMs);
  // NotSent contacts whose reason is not in `keepReasons` (and Uncertain ones too when asked)
  // become Pending again; returns how many. A retried Uncertain contact still counts as possibly
  // sent, from its first Enter.
  std::int64_t requeue(std::int64_t run, bool includeUncertain,
                       std::span<const std::string_view> keepReasons, std::int64_t nowMs);

  std::optional<RunSummary> lastRun();
  std::optional<RunSummary> run(std::int64_t id);
  // The run's contacts in order; with `only`, just those of that status. `visit` runs without the
  // journal's lock, so it may call the journal.
  void forEachEntry(std::int64_t run, std::optional<Status> only,
                    const std::function<void(const EntryView&)>& visit);
  // Contacts of all runs that were sent or may have been (Sent, Enter, Uncertain, or retried after
  // Uncertain), whose first Enter was at or after `sinceMs`. Not those that ended NotSent.
  std::int64_t sentSince(std::int64_t sinceMs);
  // When each of them first went to Enter, ascending.
  std::vector<std::int64_t> sendTimesSince(std::int64_t sinceMs);
  // The same contacts, in the order of their first Enter; `visit` runs as for forEachEntry.
  void forEachSentSince(std::int64_t sinceMs, const std::function<void(const EntryView&)>& visit);

  std::optional<std::string> setting(std::string_view key);
  void setSetting(std::string_view key, std::string_view value);

private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace morvel::journal
