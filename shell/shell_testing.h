#pragma once

// Test support: runs the real shell (window, web view, dialogs) on the main thread while a test
// body drives it from a worker thread. Linked only into tests and benchmarks (library
// morvel_shell_testing).
//
// Typical use, in a GoogleTest case (which runs on the main thread):
//
//   morvel::shell::Options options;
//   options.assets = tree;                      // must hold an index.html
//   options.bindings.bind("Echo", std::function<std::string(std::string)>(...));
//   auto err = runWithApp(std::move(options), [](Driver& d) {
//     EXPECT_EQ(d.eval("return window.morvel.bindings.App.Echo('hi')"), "hi");
//   });
//
// The body starts once the page has finished loading, so the shell's binding objects and the
// page's own scripts have run. Every Driver method may be called from the body's thread only;
// each marshals to the main thread and throws std::runtime_error once the app has quit.
//
// Dialogs: a bound call that opens a dialog blocks until the dialog closes, so start such a
// call without awaiting it (`window.p = App.Alert("x"); return 0;`), answer the dialog with
// waitDialog / clickDialogButton / pressDialogKey / chooseFile / cancelDialog, then await it
// (`return await window.p;`). The body may also call showMessageDialog(d.context(), ...)
// directly, from a thread of its own.

#include "shell/context.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace morvel::shell::testing {

using namespace std::chrono_literals;

struct DialogInfo {
  DialogKind kind = DialogKind::message;
  std::string title; // window title / headline
  std::string message;
  std::vector<std::string> buttons; // labels in on-screen order
  std::vector<std::string> filters; // a file chooser's filter names, as offered
};

class Driver {
public:
  virtual ~Driver() = default;
  // Evaluates `js` in the page (a function body; `return` a value or a promise) and returns the
  // settled value as JSON (undefined gives null). Throws std::runtime_error with the page's
  // message when it throws or rejects, or when it has not settled within a minute.
  virtual nlohmann::json eval(const std::string& js) = 0;
  // Polls `jsCondition` (an expression) until it is truthy; throws on timeout.
  virtual void waitFor(const std::string& jsCondition, std::chrono::milliseconds timeout = 10s) = 0;
  // Waits for a native dialog to be open and describes it; throws on timeout.
  virtual DialogInfo waitDialog(std::chrono::milliseconds timeout = 10s) = 0;
  // Answers the open dialog. Each throws std::runtime_error when no dialog is open or the
  // label / key is not there. clickDialogButton clicks the GTK button itself; pressDialogKey
  // sends a real key event to the dialog; chooseFile selects `path` in the file chooser and
  // accepts it; cancelDialog closes a message dialog from its title bar (no label is chosen)
  // or cancels the file chooser.
  virtual void clickDialogButton(const std::string& label) = 0;
  virtual void pressDialogKey(const std::string& key) = 0; // "Return" or "Escape"
  virtual void chooseFile(const std::string& path) = 0;    // the open file dialog
  // Types `path`'s name into the save dialog, in `path`'s folder, and accepts it.
  virtual void saveAs(const std::string& path) = 0;
  virtual void cancelDialog() = 0;
  virtual bool dialogOpen() = 0;
  // Waits until `count` dialogs wait behind the one open; throws after `timeout`.
  virtual void waitDialogsWaiting(std::size_t count, std::chrono::milliseconds timeout = 10s) = 0;
  virtual Context* context() = 0;
  virtual void quit() = 0;
};

// Runs runApp(options) on the calling thread (which must be the main thread) and `body` on a
// worker; quits the app when `body` returns or throws. Rethrows what `body` threw. Returns the
// runApp error text.
std::string runWithApp(Options options, const std::function<void(Driver&)>& body);

} // namespace morvel::shell::testing
