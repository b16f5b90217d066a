#include "app/app.h"
#include "frontend/frontend.h"
#include "shell/shell.h"

#include <cstdio>

int main() {
  morvel::App app;
  morvel::shell::Options options;
  options.title = "morvel";
  options.width = 1024;
  options.height = 860;
  options.background = {30, 30, 30, 1};
  options.assets = morvel::frontend::pageTree();
  options.onStartup = [&app](morvel::shell::Context* ctx) { app.startup(ctx); };
  app.bind(options.bindings);

  if (auto err = morvel::shell::runApp(std::move(options)); !err.empty())
    std::fprintf(stderr, "启动错误: %s\n", err.c_str());
  return 0;
}
