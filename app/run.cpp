// A run over a list as the page sees it: one at a time, on record in the journal contact by
// contact, reported as it goes, stoppable, resumable after a crash, and never sending anyone the
// same message twice by accident.

#include "app/app.h"
#include "app/internal.h"
#include "app/state.h"
#include "shell/shell.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace morvel {

using nlohmann::json;

namespace {

constexpr std::size_t kTemplateMaxLines = 100;
constexpr std::size_t kTemplateMaxBytes = 10000;
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

// Reasons that a second try cannot mend: Retry leaves them.
constexpr std::string_view kFinalReasons[] = {app::kDuplicate, app::kEmptyMessage,
                                              app::kInvalidNumber, app::kSpreadsheetNumber,
                                              app::kNotMobile};

json code(std::string_view c) {
  return {{"code", c}};
}

// What every run starts with: the one-run-at-a-time flag, held until the run ends however it
// ends, and the logged-in session's page. `refusal` is the page's answer when it may not start.
class RunStart {
public:
  RunStart(App::State& state) : state_(state), claimed_(!state.running.exchange(true)) {
    if (!claimed_) {
      refusal = code("busy");
      return;
    }
    // A Stop from here on belongs to this run, however early it comes.
    state.stop.store(false);
    if (!(page = state.session.page()))
      refusal = code("no_session");
  }
  ~RunStart() {
    if (claimed_)
      state_.running.store(false);
  }
  RunStart(const RunStart&) = delete;
  RunStart& operator=(const RunStart&) = delete;

  std::shared_ptr<browser::Page> page;
  std::optional<json> refusal;

private:
  App::State& state_;
  const bool claimed_;
};

std::optional<std::pair<off_t, std::int64_t>> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return std::pair{st.st_size,
                   std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A number's problem as the run's reason: the same codes, but for a repeated number, which the
// run decides on by its message.
std::string_view skipCode(phones::Problem p) {
  return p == phones::Problem::Duplicate ? std::string_view() : phones::code(p);
}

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
    break;
  }
  return journal::RunState::Stopped;
}

struct RunSettings {
  app::PaceRange pace;
  std::int64_t dailyLimit = 0;
};

// The saved settings as the run uses them; anything unreadable falls back to the defaults.
json readSettings(journal::Journal& j) {
  json s = {{"pace", "fast"},
            {"minSeconds", 0.8},
            {"maxSeconds", 2.0},
            {"dailyLimit", 0},
            {"rememberLogin", false}};
  if (auto saved = j.setting("settings")) {
    auto parsed = json::parse(*saved, nullptr, false);
    if (parsed.is_object()) {
      for (auto& [k, v] : parsed.items()) {
        const bool sameKind =
            s.contains(k) && (v.type() == s[k].type() || (v.is_number() && s[k].is_number()));
        if (sameKind)
          s[k] = v;
      }
    }
  }
  return s;
}

RunSettings runSettings(journal::Journal& j) {
  const json s = readSettings(j);
  RunSettings out;
  if (s["pace"] == "careful") {
    out.pace = {std::chrono::seconds(15), std::chrono::seconds(45), app::PaceSpan::EnterToEnter};
  } else if (s["pace"] == "custom") {
    const auto ms = [](double seconds) {
      return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
    };
    out.pace = {ms(s["minSeconds"].get<double>()), ms(s["maxSeconds"].get<double>()),
                app::PaceSpan::EnterToEnter};
  }
  out.dailyLimit = s["dailyLimit"].get<std::int64_t>();
  return out;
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

// Drives one run over `total` items on record as `run` in the journal, contact `k` being the
// journal's `positionOf(k)`. Uses only `state`, never the App, which may be gone before the end.
json runItems(const std::shared_ptr<App::State>& state, const browser::Page& page, std::int64_t run,
              std::size_t total, const std::function<app::WorkItem(std::size_t)>& itemAt,
              const std::function<std::int64_t(std::size_t)>& positionOf) {
  auto& journal = *state->journal;
  const RunSettings settings = runSettings(journal);
  const auto emit = [&](const std::string& name, const json& data) {
    app::emit(*state, name, data);
  };
  const auto step = [&](std::string_view name) {
    if (state->settings.onStep)
      state->settings.onStep(name);
  };
  const auto problem = [&] {
    // A journal that stopped writing to disk says so once; the run goes on in memory.
    if (auto text = journal.takeProblem(); !text.empty())
      emit("journal:problem",
           {{"code", "journal_write_failed"}, {"path", journal.path()}, {"detail", text}});
  };

  journal.setRunState(run, journal::RunState::Running);
  emit("run:start", {{"total", total},
                     {"paceMinMs", settings.pace.min.count()},
                     {"paceMaxMs", settings.pace.max.count()},
                     {"paceEnterToEnter", settings.pace.span == app::PaceSpan::EnterToEnter}});

  app::SendHooks hooks;
  hooks.stop = &state->stop;
  hooks.pace = settings.pace;
  hooks.onContact = [&](std::size_t k, std::size_t n, const app::WorkItem& item) {
    emit("run:contact",
         {{"index", k + 1}, {"total", n}, {"name", item.name}, {"phone", item.phone}});
    step("contact");
  };
  hooks.beforeEnter = [&](std::size_t k) {
    journal.markEnter(run, positionOf(k), app::nowMs());
    problem();
    step("enter");
  };
  if (settings.dailyLimit > 0)
    hooks.mayOpen = [&] { return journal.sentSince(app::nowMs() - kDayMs) < settings.dailyLimit; };
  hooks.onResult = [&](std::size_t k, std::size_t n, const app::WorkItem& item,
                       const app::Outcome& outcome) {
    const auto status = outcome.sent()      ? journal::Status::Sent
                        : outcome.uncertain ? journal::Status::Uncertain
                                            : journal::Status::NotSent;
    journal.markOutcome(run, positionOf(k), status, outcome.code, outcome.detail, app::nowMs());
    problem();
    step("outcome");
    emit("run:result", {{"index", k + 1},
                        {"total", n},
                        {"name", item.name},
                        {"phone", item.phone},
                        {"status", statusName(outcome)},
                        {"reason", outcome.code},
                        {"detail", outcome.detail}});
  };

  const auto finish = [&](const app::RunTally& tally) {
    journal.setRunState(run, stateAfter(tally.end));
    problem();
    emit("run:end", {{"total", total},
                     {"sent", tally.sent},
                     {"notSent", tally.notSent},
                     {"uncertain", tally.uncertain},
                     {"notReached", total - tally.reached},
                     {"stopped", tally.end == app::RunEnd::Stopped}});
  };

  app::RunTally tally;
  try {
    tally = sendItems(page, total, itemAt, state->settings.webClientUrl, hooks);
  } catch (...) {
    // The call fails with the driver's text; the journal and the page still learn it is over.
    tally.end = app::RunEnd::Stopped;
    finish(tally);
    throw;
  }
  finish(tally);
  return answerFor(tally, total, settings.dailyLimit);
}

} // namespace

json App::Send(std::string path, std::string messageTemplate) {
  const auto state = state_;
  RunStart start(*state);
  if (start.refusal)
    return *start.refusal;
  const auto lines = std::count(messageTemplate.begin(), messageTemplate.end(), '\n') + 1;
  if (std::size_t(lines) > kTemplateMaxLines || messageTemplate.size() > kTemplateMaxBytes)
    return {{"code", "template_too_long"},
            {"maxLines", kTemplateMaxLines},
            {"maxChars", kTemplateMaxBytes}};

  const auto stamp = stampOf(path);
  std::shared_ptr<const std::vector<phones::Checked>> checked;
  {
    std::lock_guard lock(state->importMutex);
    if (state->import && state->import->path == path) {
      if (stamp && (stamp->first != state->import->size || stamp->second != state->import->mtimeNs))
        return code("file_changed");
      checked = state->import->checks;
    }
  }
  auto loaded = loadContacts(path);
  if (loaded.error)
    return {{"code", "load_failed"}, {"detail", loaded.error->detail}};
  const ContactList& list = loaded.value;
  if (!checked || checked->size() != list.size())
    checked = std::make_shared<const std::vector<phones::Checked>>(phones::checkList(list));
  const auto& checks = *checked;

  // Why each contact is skipped, decided before anything is sent: a bad number, the same message
  // to the same number again, or nothing to send. One byte a contact: an index into kSkips.
  static constexpr std::string_view kSkips[] = {{},
                                                app::kInvalidNumber,
                                                app::kSpreadsheetNumber,
                                                app::kNotMobile,
                                                app::kDuplicate,
                                                app::kEmptyMessage};
  const auto skipIndex = [](std::string_view c) {
    return static_cast<std::uint8_t>(std::find(std::begin(kSkips), std::end(kSkips), c) -
                                     std::begin(kSkips));
  };
  std::vector<std::uint8_t> skips(list.size());
  // Among numbers that repeat, who already gets which message, by number and message hashed
  // together: a list of many names on one number stays linear. Equal hashes are compared in full.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> given;
  std::unordered_set<std::uint32_t> entered; // first contacts of a number already in `given`
  const auto keyOf = [](std::uint64_t e164, const std::string& message) {
    return e164 * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(message);
  };
  const auto e164Of = [&](std::size_t j) {
    return checks[j].ok() ? checks[j].e164 : checks[checks[j].duplicateOf].e164;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = checks[i];
    if (auto p = skipCode(c.problem); !p.empty()) {
      skips[i] = skipIndex(p);
      continue;
    }
    const std::string message = app::applyTemplate(messageTemplate, list[i].Name);
    if (app::expectedBoxText(message).empty()) {
      skips[i] = skipIndex(app::kEmptyMessage);
      continue;
    }
    if (c.problem != phones::Problem::Duplicate)
      continue;
    const std::uint64_t e164 = e164Of(i);
    if (entered.insert(c.duplicateOf).second)
      given[keyOf(e164, app::applyTemplate(messageTemplate, list[c.duplicateOf].Name))].push_back(
          c.duplicateOf);
    auto& same = given[keyOf(e164, message)];
    const bool repeated = std::any_of(same.begin(), same.end(), [&](std::uint32_t j) {
      return e164Of(j) == e164 && app::applyTemplate(messageTemplate, list[j].Name) == message;
    });
    if (repeated)
      skips[i] = skipIndex(app::kDuplicate);
    else
      same.push_back(static_cast<std::uint32_t>(i));
  }
  const auto number = [&](std::size_t i) {
    const auto& c = checks[i];
    if (c.ok())
      return phones::digits(c);
    if (c.problem == phones::Problem::Duplicate)
      return phones::digits(checks[c.duplicateOf]);
    return std::string();
  };

  auto& journal = *state->journal;
  const auto settings = runSettings(journal);
  std::string message, normalized; // each entry's, held while the journal writes it
  const std::int64_t run =
      journal.beginRun(messageTemplate, {settings.pace.min.count(), settings.pace.max.count()},
                       app::nowMs(), list.size(), [&](std::size_t i) {
                         message = app::applyTemplate(messageTemplate, list[i].Name);
                         normalized = number(i);
                         return journal::NewEntry{list[i].Name, list[i].Phone,    normalized,
                                                  message,      kSkips[skips[i]], {}};
                       });
  return runItems(
      state, *start.page, run, list.size(),
      [&](std::size_t i) {
        return app::WorkItem{list[i].Name, list[i].Phone, number(i),
                             app::applyTemplate(messageTemplate, list[i].Name),
                             std::string(kSkips[skips[i]])};
      },
      [](std::size_t i) { return static_cast<std::int64_t>(i); });
}

namespace {

// Runs the last run's pending contacts again, as Resume and Retry do.
json runPending(const std::shared_ptr<App::State>& state, const browser::Page& page,
                std::int64_t run) {
  StoredItems items = pendingOf(*state->journal, run);
  return runItems(
      state, page, run, items.positions.size(),
      [&](std::size_t k) {
        const ContactView who = items.people[k];
        const ContactView what = items.texts[k];
        return app::WorkItem{
            who.Name, who.Phone, std::string(what.Phone), std::string(what.Name), {}};
      },
      [&](std::size_t k) { return items.positions[k]; });
}

bool resumable(const journal::RunSummary& run) {
  return run.state != journal::RunState::Ended && run.pending > 0;
}

json retry(const std::shared_ptr<App::State>& state, bool includeUncertain) {
  RunStart start(*state);
  if (start.refusal)
    return *start.refusal;
  auto& journal = *state->journal;
  const auto last = journal.lastRun();
  if (!last)
    return code("nothing_to_retry");
  const auto requeued = journal.requeue(last->id, includeUncertain, kFinalReasons, app::nowMs());
  if (requeued == 0 && last->pending == 0)
    return code("nothing_to_retry");
  return runPending(state, *start.page, last->id);
}

} // namespace

json App::RetryUnsent() {
  return retry(state_, false);
}

json App::RetryIncludingUncertain() {
  return retry(state_, true);
}

json App::ResumeRun() {
  const auto state = state_;
  RunStart start(*state);
  if (start.refusal)
    return *start.refusal;
  const auto last = state->journal->lastRun();
  if (!last || !resumable(*last))
    return code("nothing_to_resume");
  return runPending(state, *start.page, last->id);
}

json App::DiscardRun() {
  const auto state = state_;
  if (state->running.load())
    return code("busy");
  const auto last = state->journal->lastRun();
  if (last && resumable(*last))
    state->journal->setRunState(last->id, journal::RunState::Ended);
  return code("discarded");
}

json App::LastRun() {
  const auto state = state_;
  json out = {{"run", nullptr}, {"running", state->running.load()}};
  if (!state->journalTrouble.is_null())
    out["journal"] = state->journalTrouble;
  if (auto last = state->journal->lastRun())
    out["run"] = {
        {"total", last->total},     {"sent", last->sent},
        {"notSent", last->notSent}, {"uncertain", last->uncertain},
        {"left", last->pending},    {"resumable", !state->running.load() && resumable(*last)}};
  return out;
}

void App::StopSending() {
  if (state_->running.load())
    state_->stop.store(true);
}

json App::Settings() {
  return readSettings(*state_->journal);
}

json App::SaveSettings(std::string settingsJson) {
  const json s = json::parse(settingsJson, nullptr, false);
  if (!s.is_object())
    return code("settings_invalid");
  json saved = readSettings(*state_->journal);
  if (s.contains("pace")) {
    if (!s["pace"].is_string() ||
        (s["pace"] != "fast" && s["pace"] != "careful" && s["pace"] != "custom"))
      return code("settings_invalid");
    saved["pace"] = s["pace"];
  }
  for (const char* key : {"minSeconds", "maxSeconds"})
    if (s.contains(key)) {
      if (!s[key].is_number() || s[key].get<double>() < 0.5 || s[key].get<double>() > 3600)
        return {{"code", "pace_range"}, {"min", 0.5}, {"max", 3600}};
      saved[key] = s[key].get<double>();
    }
  if (saved["pace"] == "custom" &&
      saved["minSeconds"].get<double>() > saved["maxSeconds"].get<double>())
    return code("pace_order");
  if (s.contains("dailyLimit")) {
    if (!s["dailyLimit"].is_number_integer() || s["dailyLimit"].get<std::int64_t>() < 0 ||
        s["dailyLimit"].get<std::int64_t>() > 1'000'000)
      return code("limit_invalid");
    saved["dailyLimit"] = s["dailyLimit"];
  }
  if (s.contains("rememberLogin")) {
    if (!s["rememberLogin"].is_boolean())
      return code("settings_invalid");
    saved["rememberLogin"] = s["rememberLogin"];
  }
  state_->journal->setSetting("settings", saved.dump());
  return code("saved");
}

namespace {

std::string statusOf(journal::Status s) {
  switch (s) {
  case journal::Status::Sent:
    return "sent";
  case journal::Status::NotSent:
    return "not_sent";
  case journal::Status::Enter:
  case journal::Status::Uncertain:
    return "uncertain";
  case journal::Status::Pending:
    break;
  }
  return "not_reached";
}

// The last run's results as the journal holds them; nullopt when there is none.
std::optional<std::string> lastRunCsv(journal::Journal& j) {
  const auto last = j.lastRun();
  if (!last)
    return std::nullopt;
  std::string csv = app::resultsCsvHeader();
  j.forEachEntry(last->id, std::nullopt, [&](const journal::EntryView& e) {
    std::string reason;
    if (e.status == journal::Status::NotSent || e.status == journal::Status::Uncertain)
      reason = app::reasonLine({std::string(e.reason), std::string(e.detail)});
    const std::string time =
        e.status == journal::Status::Pending ? "" : app::isoLocalTime(e.changedAtMs / 1000);
    const std::string normalized = e.normalized.empty() ? "" : "+" + std::string(e.normalized);
    app::appendResultsRow(csv, {e.name, e.phone, normalized, statusOf(e.status), reason, time});
  });
  return csv;
}

json writeExport(journal::Journal& j, const std::string& path) {
  const auto csv = lastRunCsv(j);
  if (!csv)
    return code("nothing_to_export");
  if (auto failed = app::writeFileWhole(path, *csv)) {
    if (failed->kind == app::WriteFailure::Symlink)
      return {{"code", "export_symlink"}, {"path", path}};
    return {{"code", "export_failed"}, {"path", path}, {"detail", failed->detail}};
  }
  return {{"code", "exported"}, {"path", path}};
}

} // namespace

json App::ExportResults() {
  // The dialog waits for the user; what it leads to uses the state, not the App.
  const auto state = state_;
  if (!state->journal->lastRun())
    return code("nothing_to_export");
  shell::SaveDialogOptions options;
  options.title = "导出发送结果";
  options.defaultFilename = app::exportFileName(std::time(nullptr));
  options.filters = {{"CSV 文件", "*.csv"}};
  auto chosen = shell::showSaveFileDialog(state->ctx, options);
  if (chosen.error)
    return {{"code", "dialog_failed"}, {"detail", chosen.error->detail}};
  if (chosen.value.empty())
    return code("cancelled");
  return writeExport(*state->journal, chosen.value);
}

json App::exportResultsTo(const std::string& path) {
  return writeExport(*state_->journal, path);
}

} // namespace morvel
