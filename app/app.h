#pragma once

#include "app/results.h"
#include "core/result.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

// Fixed settings; tests construct App with their own stand-ins.
struct AppSettings {
  std::string webClientUrl = "https://web.whatsapp.com"; // scheme and host, no trailing slash
  std::string websiteUrl = "https://morvel.app";
};

// The object the page talks to. One per process; holds the shell context and the runs' state.
class App {
public:
  explicit App(AppSettings settings = {});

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

  const AppSettings& settings() const { return settings_; }

  // Where the run's events go; the page by default. Tests listen here.
  using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;
  void setEventSink(EventSink sink) { sink_ = std::move(sink); }
  // Writes the last list's results to `path`; the error text, empty on success.
  std::string exportResultsTo(const std::string& path);

private:
  std::string runContacts(const browser::Page& page, const std::vector<std::size_t>& which,
                          const std::string& messageTemplate);
  void emit(const std::string& name, const nlohmann::json& data);

  AppSettings settings_;
  shell::Context* ctx = nullptr;
  EventSink sink_;

  std::atomic<bool> running_{false}; // one run at a time
  std::atomic<bool> stop_{false};    // asked of the run in progress
  std::mutex lastMutex_;             // guards last_
  std::optional<app::RunRecord> last_;
};

} // namespace morvel
