#pragma once

// The desktop shell: one native window with an embedded web page, the page's asynchronous calls
// into one bound C++ object, native dialogs and the system browser. The app never sees a
// platform type; backends live under shell/<platform>/.

#include "core/result.h"
#include "shell/bindings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::shell {

// Opaque handle to the running shell, handed to the start hook. Valid until runApp returns.
class Context;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// One entry of the page tree built into the executable. Folders end with "/" and have no data.
struct EmbeddedFile {
  std::string_view path; // e.g. "frontend/dist/index.html"
  std::string_view data;
};
using EmbeddedTree = std::span<const EmbeddedFile>;

// The program that opens an address in the user's default browser.
#ifdef __APPLE__
inline constexpr const char* kSystemBrowserOpener = "open";
#else
inline constexpr const char* kSystemBrowserOpener = "xdg-open";
#endif

struct Options {
  std::string title;
  int width = 0;  // content area
  int height = 0; // content area
  Rgba background;
  EmbeddedTree assets;
  std::function<void(Context*)> onStartup; // run once on a worker thread of its own
  std::string boundName = "App";           // the page reaches methods as <boundName>.<method>
  Bindings bindings;
  // Run by openInSystemBrowser with the address as its one argument; a name without "/" is
  // looked up in PATH.
  std::string systemBrowserOpener = kSystemBrowserOpener;
};

// This program's one instance in the desktop session, claimed through the toolkit's application
// id. Without a session bus every process counts as the first.
class Instance {
public:
  // Claims `applicationId` ("app.morvel.Morvel"). When another process holds it, that one is
  // asked to bring its window to the front, and this one is not primary.
  explicit Instance(const std::string& applicationId);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool primary() const;

  struct native;
  native& platform() const { return *native_; }

private:
  std::unique_ptr<native> native_;
};

// Runs the application until it quits. Returns an error text when it cannot start, else empty.
// With an instance, a second start brings this window to the front.
std::string runApp(Options options, Instance* instance = nullptr);

// Native dialogs. Callable from any thread; they run on the main loop, one at a time (others
// wait), and block the caller until closed. A dialog that cannot be shown fails with
// dialog_failed and says why.
enum class DialogType { Info, Question, Warning, Error };
struct MessageDialogOptions {
  DialogType type = DialogType::Info;
  std::string title;
  std::string message;
  std::vector<std::string> buttons; // at most four; none gives the system's own OK button
  std::string defaultButton;        // label answering Return, or empty
  std::string cancelButton;         // label answering Escape, or empty
};
// The index of the chosen button in `buttons`, or -1 when it is none of them (the system's own
// button, or the dialog closed).
Result<int> showMessageDialog(Context* ctx, const MessageDialogOptions& options);

struct FileFilter {
  std::string displayName;
  std::string pattern; // "*.csv;*.txt"
};
struct OpenDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
  bool resolvesAliases = false;
  bool treatPackagesAsDirectories = false;
};
// The chosen file's absolute path, or empty when cancelled.
Result<std::string> showOpenFileDialog(Context* ctx, const OpenDialogOptions& options);

struct SaveDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
};
// The chosen file's absolute path, or empty when cancelled. Asks before replacing a file.
Result<std::string> showSaveFileDialog(Context* ctx, const SaveDialogOptions& options);

// Delivers event `name` with `data` to the page's listeners (window.morvel.events). Callable
// from any thread; events reach the page in the order emitted, on the main loop, and only while
// the web view shows our own page. A null context or a quit shell drops the event.
void emit(Context* ctx, const std::string& name, const nlohmann::json& data);

// Opens `url` in the user's default browser with the context's opener (the system's own for a
// null context) and waits for it; failures are only logged.
void openInSystemBrowser(Context* ctx, const std::string& url);

} // namespace morvel::shell
