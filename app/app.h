#pragma once

#include "core/result.h"

#include <string>

namespace morvel {

namespace shell {
class Context;
class Bindings;
} // namespace shell

// Fixed settings; tests construct App with their own stand-ins.
struct AppSettings {
  std::string webClientUrl = "https://web.whatsapp.com"; // scheme and host, no trailing slash
  std::string websiteUrl = "https://morvel.app";
};

// The object the page talks to. One per process; holds only the shell context.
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

  const AppSettings& settings() const { return settings_; }

private:
  AppSettings settings_;
  shell::Context* ctx = nullptr;
};

} // namespace morvel
