#pragma once

// Test support: runs the real shell (window, web view, dialogs) on the main thread while a test
// body drives it from a worker thread. Linked only into tests.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace morvel::shell::testing {

using namespace std::chrono_literals;

struct DialogInfo {
  std::string kind;  // "message" or "file"
  std::string title; // window title / headline
  std::string message;
  std::vector<std::string> buttons; // labels in on-screen order
};

class Driver {
public:
  virtual ~Driver() = default;
  // Evaluates `js` in the page (a function body; `return` a value or a promise) and returns the
  // settled value as JSON. Throws std::runtime_error with the page's message when it throws.
  virtual nlohmann::json eval(const std::string& js) = 0;
  // Polls `jsCondition` (an expression) until it is truthy; throws on timeout.
  virtual void waitFor(const std::string& jsCondition, std::chrono::milliseconds timeout = 10s) = 0;
  // Waits for a native dialog to be open and describes it; throws on timeout.
  virtual DialogInfo waitDialog(std::chrono::milliseconds timeout = 10s) = 0;
  // Answers the open dialog.
  virtual void clickDialogButton(const std::string& label) = 0;
  virtual void pressDialogKey(const std::string& key) = 0; // "Return" or "Escape"
  virtual void chooseFile(const std::string& path) = 0;    // the open file dialog
  virtual void cancelDialog() = 0;
  virtual bool dialogOpen() = 0;
  virtual Context* context() = 0;
  virtual void quit() = 0;
};

// Runs runApp(options) on the calling thread (which must be the main thread) and `body` on a
// worker; quits the app when `body` returns or throws. Rethrows what `body` threw. Returns the
// runApp error text.
std::string runWithApp(Options options, const std::function<void(Driver&)>& body);

} // namespace morvel::shell::testing
