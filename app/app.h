#pragma once

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace morvel {

namespace shell {
class Context;
class Bindings;
} // namespace shell

namespace browser {
class Page;
} // namespace browser

namespace app {
class CurrentSession;
namespace testing {
struct Access;
} // namespace testing
} // namespace app

// Fixed settings; tests construct App with their own stand-ins.
struct AppSettings {
  std::string webClientUrl = "https://web.whatsapp.com"; // scheme and host, no trailing slash
  std::string websiteUrl = "https://morvel.app";
  // The run journal's file; empty keeps it in memory only.
  std::string journalPath{};
  // Where a remembered login's browser profile lives; empty offers none.
  std::string rememberedProfile{};
  // Told of the moments a crash matters most, as they pass: "contact" (before typing), "enter"
  // (Enter is on record, not yet pressed), "outcome" (the result is on record). Tests end the
  // process there.
  std::function<void(std::string_view step)> onStep{};
  // The clock the run's waits follow (sending hours, rests, the limit, the start time), and how
  // it sleeps on them; the wall clock and a real sleep unless a test sets its own.
  struct Clock {
    std::function<std::int64_t()> nowMs{};                          // Unix ms
    std::function<std::int64_t(std::int64_t unixMs)> utcOffsetMs{}; // local time's offset
    // Sleeps up to the duration, less once `stop` is raised.
    std::function<void(const std::atomic<bool>& stop, std::chrono::milliseconds)> sleep{};
  } clock{};
};

// The object the page talks to. One per process in the program; tests make their own. Its state
// (the session, the run in progress, the last run's results) outlives it for as long as a run
// that started under it goes on.
class App {
public:
  explicit App(AppSettings settings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start hook: keeps the shell context for the dialogs.
  void startup(shell::Context* ctx);

  // Makes every method below callable from the page.
  void bind(shell::Bindings& bindings);

  // Methods the page calls. A refusal is the call's failure: an Error whose code the page words,
  // with the data the words need. A run's answer is how it ended: {code, ...the counts}.
  Result<std::string> SelectCSVFile(std::string lang);
  Result<int> LoadContactsOnly(std::string path);
  // The last import's numbers that will be skipped: {count, items: [{line, name, phone, reason,
  // duplicateLine}], more}.
  nlohmann::json ImportProblems();
  // The message contact `index` (from 0) of the last import gets from `messageTemplate`:
  // {code: "preview", index, total, name, phone, text, missing (contacts a field leaves empty),
  // skip and field when this one is skipped for it}; refused as a run would refuse the template,
  // or no_list.
  Result<nlohmann::json> Preview(std::string messageTemplate, int index);
  Result<std::string> LoginWhatsApp();
  bool IsLoggedIn();
  Result<nlohmann::json> Send(std::string path, std::string messageTemplate);
  void Alert(std::string message, std::string lang);
  // True when the user chose to continue.
  bool Confirm(std::string message, std::string lang);
  void OpenWebsite();
  // The run in progress finishes its contact in hand, then ends. Does nothing without a run.
  void StopSending();
  // A run of the last run's contacts not sent or not reached; the second also takes those that
  // may have been sent.
  Result<nlohmann::json> RetryUnsent();
  Result<nlohmann::json> RetryIncludingUncertain();
  // Goes on with the last run's contacts not reached yet, or leaves them.
  Result<nlohmann::json> ResumeRun();
  Result<std::string> DiscardRun();
  // The last run as the journal holds it, and whether the journal is on disk.
  nlohmann::json LastRun();
  // Saves the last run's results as CSV where the user chooses, the reasons in `lang`. Answers
  // the file's path, or "" when the user cancelled.
  Result<std::string> ExportResults(std::string lang);
  // Pace, daily limit and the remembered login: {pace, minSeconds, maxSeconds, dailyLimit,
  // rememberLogin}. Saving checks them and answers "saved", or refuses with the field at fault.
  nlohmann::json Settings();
  Result<std::string> SaveSettings(std::string settingsJson);
  // The regions a number without a country code may belong to, named in `language` ("zh" or
  // "en") and sorted by name: [{code, callingCode, name}].
  nlohmann::json Regions(std::string language);
  // Closes a browser on the remembered profile and removes the profile.
  Result<std::string> ForgetLogin();

  const AppSettings& settings() const;

  // The login's browser and page. The program ends it at quit.
  app::CurrentSession& session();

  struct State;

private:
  friend struct app::testing::Access;
  std::shared_ptr<State> state_;
};

} // namespace morvel
