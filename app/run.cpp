// A run over a list as the page sees it: one at a time, on record in the journal contact by
// contact, reported as it goes, stoppable, resumable after a crash, and never sending anyone the
// same message twice by accident.

#include "app/app.h"
#include "app/internal.h"
#include "app/plan.h"
#include "app/settings.h"
#include "app/state.h"
#include "core/posix.h"
#include "shell/shell.h"

#include <algorithm>
#include <chrono>

namespace morvel {

using nlohmann::json;

namespace {

// Reasons that a second try cannot mend: Retry leaves them.
constexpr std::string_view kFinalReasons[] = {
    app::kDuplicate, app::kEmptyMessage, app::kInvalidNumber, app::kSpreadsheetNumber,
    app::kNotMobile, app::kAmbiguous,    app::kMissingField};

Error refused(std::string code, json data = nullptr) {
  return Error{std::move(code), {}, std::move(data)};
}

// Nothing is sent without its record on disk: after a crash, or beside a second Morvel, a run
// without one could send the same people again. A journal kept in memory by the program's own
// settings (tests) is its choice, not a fault.
std::optional<Error> journalRefusal(App::State& state) {
  std::lock_guard lock(state.journalMutex);
  if (!state.journalTrouble.is_null())
    return Error{
        "no_journal", state.journalTrouble["detail"].get<std::string>(),
        json{{"path", state.journalTrouble["path"]}, {"reason", state.journalTrouble["kind"]}}};
  return std::nullopt;
}

// What every run starts with: the one-run-at-a-time flag, held until the run ends however it
// ends, and the logged-in session's page. `refusal` is the page's answer when it may not start.
class RunStart {
public:
  RunStart(App::State& state) : state_(state), claimed_(!state.running.exchange(true)) {
    if (!claimed_) {
      refusal = refused("busy");
      return;
    }
    // A Stop from here on belongs to this run, however early it comes.
    state.stop.reset();
    if ((refusal = journalRefusal(state)))
      return;
    if (!(page = state.session.page()))
      refusal = refused("no_session");
  }
  ~RunStart() {
    if (claimed_)
      state_.running.store(false);
  }
  RunStart(const RunStart&) = delete;
  RunStart& operator=(const RunStart&) = delete;

  std::shared_ptr<browser::Page> page;
  std::optional<Error> refusal;

private:
  App::State& state_;
  const bool claimed_;
};

std::string_view statusName(const app::Outcome& o) {
  return o.sent() ? "sent" : o.uncertain ? "uncertain" : "not_sent";
}

json listed(const app::RunTally& tally) {
  json out = json::array();
  for (const auto& u : tally.unsent)
    out.push_back({{"name", u.contact.Name},
                   {"phone", u.contact.Phone},
                   {"reason", u.outcome.code},
                   {"detail", u.outcome.detail},
                   {"uncertain", u.outcome.uncertain}});
  return out;
}

// The run's answer: a code and what the page needs to word it.
json answerFor(const app::RunTally& t, std::size_t total, std::int64_t limit) {
  const std::size_t failed = t.notSent + t.uncertain;
  const std::size_t left = total - t.reached;
  json out = {
      {"total", total},       {"sent", t.sent},
      {"notSent", t.notSent}, {"uncertain", t.uncertain},
      {"left", left},         {"failed", failed},
      {"listed", listed(t)},  {"more", failed > t.unsent.size() ? failed - t.unsent.size() : 0}};
  switch (t.end) {
  case app::RunEnd::Done:
    out["code"] = failed == 0 ? "all_sent" : "some_not_sent";
    break;
  case app::RunEnd::Stopped:
    out["code"] = "stopped";
    break;
  case app::RunEnd::BrowserLost:
    out["code"] = "browser_lost";
    out["detail"] = t.lostDetail;
    break;
  case app::RunEnd::DailyLimit:
    out["code"] = "daily_limit";
    out["limit"] = limit;
    break;
  case app::RunEnd::FailureStreak:
    out["code"] = "failure_streak";
    break;
  case app::RunEnd::JournalFailed:
    out["code"] = "journal_write_failed";
    out["detail"] = t.lostDetail;
    break;
  }
  return out;
}

journal::RunState stateAfter(app::RunEnd end) {
  switch (end) {
  case app::RunEnd::Done:
    return journal::RunState::Ended;
  case app::RunEnd::BrowserLost:
    return journal::RunState::Interrupted;
  case app::RunEnd::Stopped:
  case app::RunEnd::DailyLimit:
  case app::RunEnd::FailureStreak:
  case app::RunEnd::JournalFailed:
    break;
  }
  return journal::RunState::Stopped;
}

// The saved settings; whatever is missing or unreadable is its default, the region's being the
// system locale's.
app::Settings savedSettings(journal::Journal& j) {
  app::Settings defaults;
  defaults.region = phones::systemRegion();
  const auto saved = j.setting("settings");
  return app::fromJson(saved ? json::parse(*saved, nullptr, false) : json(), defaults);
}

struct RunSettings {
  app::PaceRange pace;
  std::int64_t dailyLimit = 0;
};

RunSettings runSettings(journal::Journal& j) {
  const app::Settings s = savedSettings(j);
  const app::PaceMs pace = s.paceMs();
  // Fast's range is each pause's; Careful's and Custom's is the time from Enter to Enter.
  const auto span =
      s.pace == app::Pace::Fast ? app::PaceSpan::EachPause : app::PaceSpan::EnterToEnter;
  return {{std::chrono::milliseconds(pace.min), std::chrono::milliseconds(pace.max), span},
          s.dailyLimit};
}

// A run's contacts as the journal gave them back, held compactly: one list for names and numbers,
// one for messages and normalised numbers.
struct StoredItems {
  std::vector<std::int64_t> positions;
  ContactList people;
  ContactList texts;
};

StoredItems pendingOf(journal::Journal& j, std::int64_t run) {
  StoredItems out;
  j.forEachEntry(run, journal::Status::Pending, [&](const journal::EntryView& e) {
    out.positions.push_back(e.position);
    out.people.add(e.name, e.phone);
    out.texts.add(e.message, e.normalized);
  });
  return out;
}

std::string_view waitName(app::Wait::Kind kind) {
  switch (kind) {
  case app::Wait::StartAt:
    return "start";
  case app::Wait::Hours:
    return "hours";
  case app::Wait::Rest:
    return "rest";
  case app::Wait::DailyLimit:
    return "limit";
  case app::Wait::None:
    break;
  }
  return {};
}

bool resumable(const journal::RunSummary& run) {
  return run.state != journal::RunState::Ended && run.pending > 0;
}

// What a resumed run had dealt with before: its answer and the page's results cover them too.
struct Earlier {
  std::size_t total = 0; // the whole run's contacts
  app::RunTally tally;   // those dealt with before
  std::vector<json> results;
};

// The run's contacts that are no longer pending, as their results.
Earlier earlierOf(journal::Journal& j, const journal::RunSummary& run) {
  Earlier out;
  out.total = static_cast<std::size_t>(run.total);
  j.forEachEntry(run.id, std::nullopt, [&](const journal::EntryView& e) {
    if (e.status == journal::Status::Pending)
      return;
    const bool sent = e.status == journal::Status::Sent;
    const bool uncertain =
        e.status == journal::Status::Uncertain || e.status == journal::Status::Enter;
    // A contact left at Enter by a crash has no reason on record: it could not be confirmed.
    std::string reason(e.reason);
    if (uncertain && reason.empty())
      reason = app::kUnconfirmed;
    const app::Outcome outcome{sent ? "" : std::move(reason), std::string(e.detail), uncertain};
    ++out.tally.reached;
    ++(sent ? out.tally.sent : uncertain ? out.tally.uncertain : out.tally.notSent);
    if (!sent && out.tally.unsent.size() < app::kListedUnsent)
      out.tally.unsent.push_back({Contact{std::string(e.name), std::string(e.phone)}, outcome});
    out.results.push_back({{"index", e.position + 1},
                           {"total", run.total},
                           {"name", e.name},
                           {"phone", e.phone},
                           {"status", statusName(outcome)},
                           {"reason", outcome.code},
                           {"detail", outcome.detail},
                           {"earlier", true}});
  });
  return out;
}

// This call's tally on top of what the run had done before it.
app::RunTally combined(const app::RunTally& before, app::RunTally now) {
  now.sent += before.sent;
  now.notSent += before.notSent;
  now.uncertain += before.uncertain;
  now.reached += before.reached;
  std::vector<app::Unsent> unsent = before.unsent;
  for (auto& u : now.unsent)
    if (unsent.size() < app::kListedUnsent)
      unsent.push_back(std::move(u));
  now.unsent = std::move(unsent);
  return now;
}

// Drives one run over `count` items on record as `run` in the journal, contact `k` being the
// journal's `positionOf(k)`; a resumed run first shows what it had done `before`. Uses only
// `state`, never the App, which may be gone before the end.
json runItems(const std::shared_ptr<App::State>& state, const browser::Page& page, std::int64_t run,
              std::size_t count, const std::function<app::WorkItem(std::size_t)>& itemAt,
              const std::function<std::int64_t(std::size_t)>& positionOf,
              const Earlier& before = {}) {
  const bool resumed = before.total > 0;
  const std::size_t total = resumed ? before.total : count;
  // A resumed run numbers its contacts within the whole run, as its earlier results are.
  const auto indexOf = [&](std::size_t k) -> std::int64_t {
    return resumed ? positionOf(k) + 1 : static_cast<std::int64_t>(k) + 1;
  };
  auto& journal = *state->journal;
  const RunSettings settings = runSettings(journal);
  const auto emit = [&](app::Event event, const json& data) { app::emit(*state, event, data); };
  const auto step = [&](std::string_view name) {
    if (state->settings.onStep)
      state->settings.onStep(name);
  };
  // The first write that failed. From then on no Enter can be on record, so sending stops, in this
  // run and the next ones, until the record is fixed and Morvel started again.
  std::string writeFailure;
  const auto problem = [&] {
    if (auto text = journal.takeProblem(); !text.empty() && writeFailure.empty())
      writeFailure = std::move(text);
  };

  journal.setRunState(run, journal::RunState::Running);
  emit(app::Event::RunStart,
       {{"total", total},
        {"paceMinMs", settings.pace.min.count()},
        {"paceMaxMs", settings.pace.max.count()},
        {"paceEnterToEnter", settings.pace.span == app::PaceSpan::EnterToEnter}});
  for (const auto& r : before.results)
    emit(app::Event::RunResult, r);

  // When a chat may open: the start time, rests, the daily limit and the sending hours. The
  // journal's messages of the last day count toward the limit, this run's added as they go out.
  const app::Settings rules = savedSettings(journal);
  std::vector<std::int64_t> sends = journal.sendTimesSince(state->now() - app::kDayMs);
  app::Streak streak;
  const auto offset = [&](std::int64_t at) { return state->utcOffsetMs(at); };
  const auto rule = [&](std::int64_t now) {
    return app::nextWait(rules, {now, streak, sends}, offset);
  };
  const auto recordWait = [&](const app::Wait& w) {
    const std::string_view kind = waitName(w.kind);
    journal.setRunWait(run, kind, w.untilMs);
    emit(app::Event::RunWait, {{"kind", kind}, {"until", w.untilMs}, {"cap", rules.dailyLimit}});
  };
  std::size_t opened = 0;
  const auto startedAt = state->now();
  const auto estimate = [&](std::size_t left) {
    // What the run's own contacts took so far, else the pace's figure.
    const std::int64_t perMessage =
        opened > 0 ? (state->now() - startedAt) / std::int64_t(opened) : app::paceEstimateMs(rules);
    const std::int64_t ms =
        app::estimateMs(rules, left, {state->now(), streak, sends}, offset, perMessage);
    emit(app::Event::RunEta,
         {{"ms", ms}, {"waits", ms > std::int64_t(left) * perMessage + 60'000}});
  };
  app::SendHooks hooks;
  hooks.stop = &state->stop;
  hooks.pace = settings.pace;
  hooks.onContact = [&](std::size_t k, std::size_t, const app::WorkItem& item) {
    emit(app::Event::RunContact,
         {{"index", indexOf(k)}, {"total", total}, {"name", item.name}, {"phone", item.phone}});
    if (rules.hours.enabled || rules.rest.afterMessages > 0 || rules.waitAtLimit)
      estimate(count - k);
    step("contact");
  };
  hooks.beforeEnter = [&](std::size_t k) {
    const std::int64_t now = state->now();
    if (!journal.markEnter(run, positionOf(k), now)) {
      problem();
      return false;
    }
    sends.push_back(now);
    streak.sent(now, rules);
    step("enter");
    return true;
  };
  hooks.beforeOpen = [&](std::size_t k) -> std::optional<app::RunEnd> {
    const app::Wait w = rule(state->now());
    if (w.kind == app::Wait::None) {
      ++opened;
      return std::nullopt;
    }
    if (w.kind == app::Wait::DailyLimit && !rules.waitAtLimit)
      return app::RunEnd::DailyLimit;
    estimate(count - k);
    app::WaitOptions options;
    options.now = [&] { return state->now(); };
    if (state->settings.clock.sleep)
      options.sleep = [&](app::StopSignal& stop, std::chrono::milliseconds d) {
        state->settings.clock.sleep(stop.flag(), d);
      };
    options.onWait = recordWait;
    const bool go = app::waitUntil(state->stop, rule, options);
    journal.setRunWait(run, {}, 0);
    if (!go)
      return app::RunEnd::Stopped;
    ++opened;
    return std::nullopt;
  };
  hooks.onResult = [&](std::size_t k, std::size_t, const app::WorkItem& item,
                       const app::Outcome& outcome) {
    const auto status = outcome.sent()      ? journal::Status::Sent
                        : outcome.uncertain ? journal::Status::Uncertain
                                            : journal::Status::NotSent;
    journal.markOutcome(run, positionOf(k), status, outcome.code, outcome.detail, state->now());
    problem();
    step("outcome");
    emit(app::Event::RunResult, {{"index", indexOf(k)},
                                 {"total", total},
                                 {"name", item.name},
                                 {"phone", item.phone},
                                 {"status", statusName(outcome)},
                                 {"reason", outcome.code},
                                 {"detail", outcome.detail}});
  };

  const auto finish = [&](app::RunTally& ours) {
    journal.setRunState(run, stateAfter(ours.end));
    problem();
    if (!writeFailure.empty()) {
      std::lock_guard lock(state->journalMutex);
      if (state->journalTrouble.is_null())
        state->journalTrouble = {{"code", "journal_unavailable"},
                                 {"kind", "write_failed"},
                                 {"path", journal.path()},
                                 {"detail", writeFailure}};
    }
    if (ours.end == app::RunEnd::JournalFailed)
      ours.lostDetail = writeFailure;
    const app::RunTally tally = combined(before.tally, ours);
    emit(app::Event::RunEnd, {{"total", total},
                              {"sent", tally.sent},
                              {"notSent", tally.notSent},
                              {"uncertain", tally.uncertain},
                              {"notReached", total - tally.reached},
                              {"stopped", tally.end == app::RunEnd::Stopped}});
  };

  app::RunTally tally;
  try {
    tally = sendItems(page, count, itemAt, state->settings.webClientUrl, hooks);
  } catch (...) {
    // The call fails with the driver's text; the journal and the page still learn it is over.
    tally.end = app::RunEnd::Stopped;
    finish(tally);
    throw;
  }
  finish(tally);
  return answerFor(combined(before.tally, tally), total, settings.dailyLimit);
}

} // namespace

Result<json> App::Send(std::string path, std::string messageTemplate) {
  const auto state = state_;
  RunStart start(*state);
  if (start.refusal)
    return Result<json>::fail(*start.refusal);
  // A new run over an unfinished one would send its contacts again and leave it unresumable.
  if (const auto last = state->journal->lastRun(); last && resumable(*last))
    return Result<json>::fail(refused("unfinished_run", {{"left", last->pending}}));
  const auto stamp = posix::fileStamp(path);
  std::shared_ptr<const std::vector<phones::Checked>> checked;
  std::uint64_t importedNumbers = 0;
  std::optional<std::uint64_t> seed;
  const std::string region = app::regionSetting(*state);
  {
    std::lock_guard lock(state->importMutex);
    // Checks made under another region read the numbers otherwise: they are made again.
    if (state->import && state->import->path == path && state->import->region == region) {
      if (stamp && (stamp->size != state->import->size || stamp->mtimeNs != state->import->mtimeNs))
        return Result<json>::fail(refused("file_changed"));
      checked = state->import->checks;
      importedNumbers = state->import->numbersHash;
    }
    // The variants the preview showed for this list.
    if (state->import && state->import->path == path)
      seed = state->import->seed;
  }
  if (!seed)
    seed = app::newSeed();
  auto loaded = loadContacts(path);
  if (loaded.error)
    return Result<json>::fail(Error{"load_failed", loaded.error->detail});
  const app::People people = app::peopleOf(std::move(loaded.value));
  const ContactList& list = people.list;
  // Size and time can be kept by a copy (cp -p): the checks are this file's only if its numbers
  // are the ones checked.
  if (checked && (checked->size() != list.size() || app::numbersHash(list) != importedNumbers))
    return Result<json>::fail(refused("file_changed"));
  auto made = app::templateFor(messageTemplate, people.columns);
  if (made.error)
    return Result<json>::fail(std::move(*made.error));
  const app::Template& tmpl = made.value;
  const auto messageOf = [&](std::size_t i) { return tmpl.render(list, i, *seed); };
  if (!checked)
    checked = std::make_shared<const std::vector<phones::Checked>>(phones::checkList(list, region));
  const auto& checks = *checked;

  const app::RecentlySent recent(*state->journal, state->now() - app::kDayMs);
  const app::Plan plan = app::planRun(list, checks, tmpl, messageOf, recent);

  auto& journal = *state->journal;
  const auto settings = runSettings(journal);
  std::string message, normalized; // each entry's, held while the journal writes it
  const std::int64_t run = journal.beginRun(
      messageTemplate, {settings.pace.min.count(), settings.pace.max.count()}, state->now(),
      list.size(),
      [&](std::size_t i) {
        message = messageOf(i);
        normalized = app::numberOf(checks, i);
        return journal::NewEntry{list[i].Name, list[i].Phone, normalized,
                                 message,      plan.skip(i),  plan.detail(i)};
      },
      *seed);
  return Result<json>::ok(runItems(
      state, *start.page, run, list.size(),
      [&](std::size_t i) {
        return app::WorkItem{list[i].Name,
                             list[i].Phone,
                             app::numberOf(checks, i),
                             messageOf(i),
                             std::string(plan.skip(i)),
                             std::string(plan.detail(i))};
      },
      [](std::size_t i) { return static_cast<std::int64_t>(i); }));
}

namespace {

// Runs the last run's pending contacts again, as Resume and Retry do. Unless `anyway`, a contact
// whose number got the same message in the last 24 hours is skipped.
json runPending(const std::shared_ptr<App::State>& state, const browser::Page& page,
                std::int64_t run, bool anyway, const Earlier& before = {}) {
  StoredItems items = pendingOf(*state->journal, run);
  const app::RecentlySent recent =
      anyway ? app::RecentlySent() : app::RecentlySent(*state->journal, state->now() - app::kDayMs);
  return runItems(
      state, page, run, items.positions.size(),
      [&](std::size_t k) {
        const ContactView who = items.people[k];
        const ContactView what = items.texts[k];
        const bool again = recent.contains(what.Phone, what.Name);
        return app::WorkItem{who.Name,
                             who.Phone,
                             std::string(what.Phone),
                             std::string(what.Name),
                             again ? std::string(app::kSentRecently) : std::string(),
                             {}};
      },
      [&](std::size_t k) { return items.positions[k]; }, before);
}

Result<json> retry(const std::shared_ptr<App::State>& state, bool includeUncertain) {
  RunStart start(*state);
  if (start.refusal)
    return Result<json>::fail(*start.refusal);
  auto& journal = *state->journal;
  const auto last = journal.lastRun();
  if (!last)
    return Result<json>::fail(refused("nothing_to_retry"));
  const auto requeued = journal.requeue(last->id, includeUncertain, kFinalReasons, state->now());
  if (requeued == 0 && last->pending == 0)
    return Result<json>::fail(refused("nothing_to_retry"));
  return Result<json>::ok(runPending(state, *start.page, last->id, includeUncertain));
}

} // namespace

Result<json> App::RetryUnsent() {
  return retry(state_, false);
}

Result<json> App::RetryIncludingUncertain() {
  return retry(state_, true);
}

Result<json> App::ResumeRun() {
  const auto state = state_;
  RunStart start(*state);
  if (start.refusal)
    return Result<json>::fail(*start.refusal);
  const auto last = state->journal->lastRun();
  if (!last || !resumable(*last))
    return Result<json>::fail(refused("nothing_to_resume"));
  return Result<json>::ok(
      runPending(state, *start.page, last->id, false, earlierOf(*state->journal, *last)));
}

Result<std::string> App::DiscardRun() {
  const auto state = state_;
  if (state->running.load())
    return Result<std::string>::fail(refused("busy"));
  const auto last = state->journal->lastRun();
  if (last && resumable(*last))
    state->journal->setRunState(last->id, journal::RunState::Ended);
  return Result<std::string>::ok("discarded");
}

json App::LastRun() {
  const auto state = state_;
  json out = {{"run", nullptr}, {"running", state->running.load()}};
  {
    std::lock_guard lock(state->journalMutex);
    if (!state->journalTrouble.is_null())
      out["journal"] = state->journalTrouble;
  }
  if (auto last = state->journal->lastRun()) {
    out["run"] = {
        {"total", last->total},     {"sent", last->sent},
        {"notSent", last->notSent}, {"uncertain", last->uncertain},
        {"left", last->pending},    {"resumable", !state->running.load() && resumable(*last)}};
    if (!last->waitKind.empty())
      out["run"]["waiting"] = {{"kind", last->waitKind}, {"until", last->waitUntilMs}};
  }
  return out;
}

void App::StopSending() {
  if (state_->running.load())
    state_->stop.request();
}

json App::Settings() {
  return app::toJson(savedSettings(*state_->journal));
}

std::string app::regionSetting(App::State& state) {
  const std::string region = savedSettings(*state.journal).region;
  return phones::knownRegion(region) ? region : std::string();
}

json App::Regions(std::string language) {
  json out = json::array();
  for (const auto& r : phones::regions(language == "zh" ? "zh" : "en"))
    out.push_back({{"code", r.code}, {"callingCode", r.callingCode}, {"name", r.name}});
  return out;
}

Result<std::string> App::SaveSettings(std::string settingsJson) {
  const auto checked =
      app::check(savedSettings(*state_->journal), json::parse(settingsJson, nullptr, false));
  if (checked.refusal)
    return Result<std::string>::fail(app::refusalOf(*checked.refusal));
  // The library knows which regions it can read numbers in; the rules only know the form.
  if (!phones::knownRegion(checked.settings.region))
    return Result<std::string>::fail(refused("region_invalid", {{"field", "region"}}));
  state_->journal->setSetting("settings", app::toJson(checked.settings).dump());
  return Result<std::string>::ok("saved");
}

} // namespace morvel
