#pragma once

#include "core/result.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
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
} // namespace app

// Fixed settings; tests construct App with their own stand-ins.
struct AppSettings {
  std::string webClientUrl = "https://web.whatsapp.com"; // scheme and host, no trailing slash
  std::string websiteUrl = "https://morvel.app";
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

  Result<std::string> SelectCSVFile();
  Result<int> LoadContactsOnly(std::string path);
  std::string LoginWhatsApp();
  bool IsLoggedIn();
  std::string Send(std::string path, std::string messageTemplate);
  void Alert(std::string message);
  bool Confirm(std::string message);
  void OpenWebsite();
  // The run in progress finishes its contact in hand, then ends. Does nothing without a run.
  void StopSending();
  // A run of the last list's contacts not sent or not reached, with that run's template.
  std::string RetryUnsent();
  // Saves the last list's results as CSV where the user chooses; the path, or empty if cancelled.
  Result<std::string> ExportResults();

  const AppSettings& settings() const;

  // The login's browser and page. The program ends it at quit; tests put their own page in place.
  app::CurrentSession& session();

  // Where the runs' events go; the page by default. Tests listen here. A run keeps the sink it
  // started with.
  using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;
  void setEventSink(EventSink sink);
  // Writes the last list's results to `path`; the error text, empty on success.
  std::string exportResultsTo(const std::string& path);

private:
  struct State;
  // Uses only `state`, which it keeps, never the App: the App may be gone before the run ends.
  static std::string runContacts(std::shared_ptr<State> state, const browser::Page& page,
                                 const std::vector<std::size_t>& which,
                                 const std::string& messageTemplate);

  std::shared_ptr<State> state_;
};

} // namespace morvel
