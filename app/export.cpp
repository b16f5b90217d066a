// The last run's results as a CSV file where the user chooses: each contact's latest outcome, as
// the journal holds it.

#include "app/app.h"
#include "app/internal.h"
#include "app/state.h"
#include "app/words.h"
#include "shell/shell.h"

#include <ctime>

namespace morvel {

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
std::optional<std::string> lastRunCsv(journal::Journal& j, const std::string& lang) {
  const auto last = j.lastRun();
  if (!last)
    return std::nullopt;
  std::string csv = app::resultsCsvHeader();
  j.forEachEntry(last->id, std::nullopt, [&](const journal::EntryView& e) {
    std::string reason;
    if (e.status == journal::Status::NotSent || e.status == journal::Status::Uncertain)
      reason = app::reasonLine({std::string(e.reason), std::string(e.detail)}, lang);
    const std::string time =
        e.status == journal::Status::Pending ? "" : app::isoLocalTime(e.changedAtMs / 1000);
    const std::string normalized = e.normalized.empty() ? "" : "+" + std::string(e.normalized);
    app::appendResultsRow(csv, {e.name, e.phone, normalized, statusOf(e.status), reason, time});
  });
  return csv;
}

Result<std::string> nothingToExport() {
  return Result<std::string>::fail({"nothing_to_export", ""});
}

} // namespace

Result<std::string> app::writeExport(journal::Journal& j, const std::string& path,
                                     const std::string& lang) {
  const auto csv = lastRunCsv(j, lang);
  if (!csv)
    return nothingToExport();
  if (auto failed = app::writeFileWhole(path, *csv)) {
    if (failed->kind == app::WriteFailure::Symlink)
      return Result<std::string>::fail({"export_symlink", path});
    return Result<std::string>::fail({"export_failed", path + ": " + failed->detail});
  }
  return Result<std::string>::ok(path);
}

Result<std::string> App::ExportResults(std::string lang) {
  // The dialog waits for the user; what it leads to uses the state, not the App.
  const auto state = state_;
  if (!state->journal->lastRun())
    return nothingToExport();
  shell::SaveDialogOptions options;
  const auto& words = app::dialogWords(lang);
  options.title = words.saveTitle;
  options.defaultFilename = app::exportFileName(std::time(nullptr));
  options.filters = {{std::string(words.csvFiles), "*.csv"}};
  auto chosen = shell::showSaveFileDialog(state->ctx, options);
  if (chosen.error || chosen.value.empty())
    return chosen;
  return app::writeExport(*state->journal, chosen.value, lang);
}

} // namespace morvel
