#include "app/app.h"
#include "app/session.h"
#include "browser/browser.h"
#include "frontend/frontend.h"
#include "journal/journal.h"
#include "shell/shell.h"

#include <cstdio>

int main() {
  // A second start brings the first window forward and leaves, before the journal or a browser is
  // touched.
  morvel::shell::Instance instance("app.morvel.Morvel");
  if (!instance.primary())
    return 0;
  // Never destroyed: the shell does not wait for calls still running when the window closes (a run
  // ends with the process), and those may use the app until the process is gone. A run keeps the
  // app's state itself, so it is the other calls that need this. Held by the process through a
  // static, so that leak checkers see it as kept rather than lost.
  static auto* const theApp = new morvel::App({
      .journalPath = morvel::journal::Journal::defaultPath(),
      .rememberedProfile = morvel::browser::rememberedProfileDir(),
  });
  auto& app = *theApp;
  morvel::shell::Options options;
  options.title = "morvel";
  options.width = 1024;
  options.height = 860;
  options.background = {30, 30, 30, 1};
  options.assets = morvel::frontend::pageTree();
  options.onStartup = [&app](morvel::shell::Context* ctx) { app.startup(ctx); };
  app.bind(options.bindings);

  const auto err = morvel::shell::runApp(std::move(options), &instance);
  // Quitting ends the login's browser; a run still typing into it ends with it.
  app.session().end();
  if (!err.empty()) {
    std::fprintf(stderr, "启动错误: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
