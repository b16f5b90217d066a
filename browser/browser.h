#pragma once

// Drives a Chromium browser over the DevTools protocol. Every operation may be called from any
// thread; a failing operation throws browser::Error whose what() is the text shown to the user.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel::browser {

class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct LaunchOptions {
  bool headless = true;
};

// Starts a browser (CHROME_PATH if set, else the pinned build, downloaded when needed) under a
// guard process, and returns its DevTools WebSocket address. The browser ends with the program.
std::string launchBrowser(const LaunchOptions& options = {});

class Connection;
class Session;

// A connected browser. Shared by the pages opened through it.
class Browser {
public:
  explicit Browser(std::shared_ptr<Connection> connection);
  const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
  std::shared_ptr<Connection> connection_;
};

std::shared_ptr<Browser> connectBrowser(const std::string& controlAddress);

// An element found on a page; valid until that page's document changes.
struct Element {
  std::string objectId;
  std::string description; // e.g. "<a href=\"...\">"
};

// A tab. Copies are cheap and share the tab; a copy made by withTimeout carries a deadline that
// binds only operations done through it.
class Page {
public:
  Page(std::shared_ptr<Session> session, std::optional<std::chrono::steady_clock::time_point> deadline = {});

  Page withTimeout(std::chrono::milliseconds limit) const;

  void navigate(const std::string& url);
  void waitLoad();
  Element findElement(const std::string& selector);
  void clickElement(const Element& element);
  void pressKey(std::string_view key); // "Enter": one key-down, no key-up

  // Calls `functionSource` (a JS function expression) with `args` as its arguments on the page's
  // global object, awaiting its promise. Returns the result's value (null when it has none).
  // A thrown exception gives "eval js error: <description>".
  nlohmann::json evaluateScript(std::string_view functionSource, const nlohmann::json& args);

  const std::shared_ptr<Session>& session() const { return session_; }

private:
  std::shared_ptr<Session> session_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Opens a new tab with the default device emulation and starts loading `url` in it.
Page openPage(const std::shared_ptr<Browser>& browser, const std::string& url);

} // namespace morvel::browser
