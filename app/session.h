#pragma once

// The browser session a login leaves: one browser and its tab, replaced by every later login.

#include "browser/browser.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace morvel::app {

namespace testing {
struct Access;
} // namespace testing

// A login's browser and its tab.
struct Session {
  std::shared_ptr<browser::Browser> browser;
  browser::Page page;
};

// Launches a visible browser and opens a tab on `startUrl`. The browser's profile is a fresh
// private one, or the remembered login's folder `profileDir` (see browser::LaunchOptions).
// Throws browser::Error (browser::ProfileInUse while another Morvel uses that folder).
Session initBrowser(const std::string& startUrl, const std::string& profileDir = "");

// The current session of one App: no page until the first login, replaced by every later one,
// never emptied. The page is read and replaced atomically; a run keeps the copy it read.
class CurrentSession {
public:
  CurrentSession() = default;
  CurrentSession(const CurrentSession&) = delete;
  CurrentSession& operator=(const CurrentSession&) = delete;

  std::shared_ptr<browser::Page> page() const { return page_.load(); }
  // Makes `session` the current one: its page becomes page(), and the previous browser ends.
  void replace(Session session);
  // The current browser; empty before the first login.
  std::shared_ptr<browser::Browser> browser() const;
  // Ends the current browser (at quit). The page stays, and fails on use.
  void end();

private:
  friend struct testing::Access;
  std::atomic<std::shared_ptr<browser::Page>> page_;
  mutable std::mutex browserMutex_;
  std::shared_ptr<browser::Browser> browser_;
};

} // namespace morvel::app
