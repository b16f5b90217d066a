#pragma once

// Drives a Chromium browser over the DevTools protocol. Every operation may be called from any
// thread; a failing operation throws browser::Error whose what() is the text shown to the user.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel::browser {

// what() is always the text shown to the user; the type says what went wrong, so callers catch
// only what they mean.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// The operation's deadline passed.
class DeadlineExceeded : public Error {
public:
  DeadlineExceeded() : Error(kDeadlineExceeded) {}
};

// The tab was closed or crashed; the browser may still run.
class TargetClosed : public Error {
public:
  using Error::Error;
};

// The browser is gone or the connection to it broke: nothing on it can be reached any more.
class ConnectionLost : public Error {
public:
  using Error::Error;
};

// The page's script threw; what() holds the exception's description.
class ScriptException : public Error {
public:
  using Error::Error;
};

// The browser answered a command with an error.
class ProtocolError : public Error {
public:
  ProtocolError(int code, const std::string& text) : Error(text), code_(code) {}
  int code() const { return code_; }

private:
  int code_;
};

// The page's execution context went away under the call (a navigation); worth trying again.
class ContextLost : public ProtocolError {
public:
  using ProtocolError::ProtocolError;
};

// Another Morvel's browser runs on the remembered profile, or has not yet ended.
class ProfileInUse : public Error {
public:
  explicit ProfileInUse(const std::string& profileDir)
      : Error("the remembered login in " + profileDir +
              " is in use by another Morvel; quit that one first") {}
};

struct LaunchOptions {
  bool headless = true;
  // How long the started browser may take to answer its first command.
  std::chrono::milliseconds readyWithin = std::chrono::seconds(60);
  // Empty: a fresh private profile, removed when the browser ends. Otherwise the folder of a
  // remembered login, kept when the browser ends: made 0700 when missing, refused unless it and
  // its parent are folders of ours that no one else may enter, and locked until the browser on
  // it is gone, also when the program is killed (ProfileInUse meanwhile).
  std::string profileDir{};
  // How long the browser on a remembered profile may take to end by itself once it is closed,
  // saving what it holds, before it is killed.
  std::chrono::milliseconds closeWithin = std::chrono::seconds(10);
  // A download of the pinned build that stays below 1 KiB/s this long is given up, and the next
  // mirror tried.
  std::chrono::seconds downloadStallLimit = std::chrono::seconds(30);
};

class Connection;
class Session;

// One launched browser: its guard process, its profile folder and the DevTools connection to it,
// all ended by the destructor (a remembered profile's folder is kept). The browser also ends with
// the program, however the program ends. Pages opened through it keep working until it is
// destroyed, then fail with ConnectionLost.
class Browser {
public:
  struct Process; // the guard, its link and the profile folder; private to the library

  Browser(std::shared_ptr<Connection> connection, std::unique_ptr<Process> process);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  int pid() const;                       // the browser's main process, leader of its own group
  const std::string& profileDir() const; // absolute

private:
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<Process> process_;
};

// Starts a browser (CHROME_PATH if set, else the pinned build, downloaded when needed) under a
// guard process and connects to it over a pipe. No port is opened.
//
// The pinned build is cached under $XDG_CACHE_HOME (else ~/.cache) in morvel/chromium/<revision>.
// MORVEL_BROWSER_MIRRORS, a space-separated list of base addresses, replaces the download mirrors;
// the archive is fetched from <base>/Linux_x64/<revision>/chrome-linux.zip.
std::shared_ptr<Browser> launchBrowser(const LaunchOptions& options = {});

// Where the remembered login lives: $XDG_DATA_HOME/morvel/profile, or
// ~/.local/share/morvel/profile when that is unset. Throws Error when neither it nor HOME is set.
std::string rememberedProfileDir();

// Removes a remembered profile folder and everything in it; links in it are removed, never
// followed. Close the browser on it first: ProfileInUse while one runs. Nothing to do for a
// folder that is not there.
void forgetProfile(const std::string& profileDir);

// An element found on a page; valid until that page's document changes.
struct Element {
  std::string objectId;
};

// Stands for the document a tab shows at one moment; see Page::waitLoadAfter.
struct DocumentMark {
  uint64_t commits = 0;
};

// A tab. Copies are cheap and share the tab; a copy made by withTimeout carries a deadline that
// binds only operations done through it. Without one, each operation fails with "context deadline
// exceeded" after 60 s: nothing waits for ever.
class Page {
public:
  Page(std::shared_ptr<Session> session,
       std::optional<std::chrono::steady_clock::time_point> deadline = {});

  // A copy whose operations fail with "context deadline exceeded" once `limit` has passed (or the
  // copied page's own deadline, whichever comes first).
  Page withTimeout(std::chrono::milliseconds limit) const;

  // Stops any loading, then loads `url`; returns once the new document has been committed.
  // Fails with "navigation failed: <net error>".
  void navigate(const std::string& url);
  // Returns once the document's ready state is "complete".
  void waitLoad();
  // For a document the page moves to by itself, as after a click on a link: take a mark before
  // the click, and waitLoadAfter returns once a document committed after the mark has loaded.
  DocumentMark mark() const;
  void waitLoadAfter(DocumentMark mark);
  // The first match of document.querySelector, waiting while there is none.
  Element findElement(const std::string& selector);
  // One wait for whichever comes first: the first match of `selector`, or nullopt once
  // `otherwise` matches (it wins when both do).
  std::optional<Element> findElementUnless(const std::string& selector,
                                           const std::string& otherwise);
  // The element's tag and attributes as they stand now, e.g. `<a href="...">`.
  std::string describe(const Element& element);
  // Waits until the element is visible, steady, uncovered and enabled, then clicks its middle.
  void clickElement(const Element& element);
  void pressKey(std::string_view key); // "Enter": one key-down, no key-up

  // Calls `functionSource` (a JS function expression) on the page's global object, awaiting its
  // promise. A JSON array in `args` is the argument list, null means none, any other value is the
  // one argument. Returns the result's value (null when it has none, e.g. for objects).
  // A thrown exception gives "eval js error: <description>".
  nlohmann::json evaluateScript(std::string_view functionSource, const nlohmann::json& args);

  const std::shared_ptr<Session>& session() const { return session_; }

private:
  std::shared_ptr<Session> session_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

struct Viewport {
  int width = 0;
  int height = 0;
};

// What a new tab shows itself as. Unset, the browser's own.
struct PageOptions {
  // The user agent the page sees and its requests carry, and the languages they ask for (e.g.
  // "en"; empty keeps the browser's).
  std::optional<std::string> userAgent{};
  std::string acceptLanguage{};
  // A desktop screen of this size: scale 1, landscape, no touch.
  std::optional<Viewport> viewport{};
};

// Opens a new tab with focus emulation (the page behaves as focused whichever window is active)
// and `options`, and starts loading `url` in it. The tab is closed again when any step fails.
Page openPage(const std::shared_ptr<Browser>& browser, const std::string& url,
              const PageOptions& options = {});

} // namespace morvel::browser
