#include "app/app.h"
#include "app/app_testing.h"
#include "app/session.h"
#include "shell/shell_testing.h"
#include "testsupport/standin.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace morvel::app {
namespace {

using namespace std::chrono_literals;
using testing::usePage;

template <typename F> bool poll(std::chrono::seconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Quitting does not wait for a run, and in the program the process then ends. Here the process
// goes on, so a run that still used the app it came from would touch freed memory (the address
// sanitizer build shows it).
TEST(Quit, ARunThatIsTypingOutlivesTheApp) {
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  testsupport::StandIn standIn;
  standIn.setLinkFirst(true);
  const auto launched = browser::launchBrowser({.headless = false});
  const auto path = std::filesystem::path(::testing::TempDir()) / "quit_test.csv";
  std::ofstream(path) << "A,+8613800000001\nB,+8613800000002\nC,+8613800000003\n";

  const std::vector<shell::EmbeddedFile> tree = {{"index.html", "<!doctype html><title>t</title>"}};
  auto app = std::make_unique<App>(AppSettings{.webClientUrl = standIn.url()});
  usePage(*app, std::make_shared<browser::Page>(browser::openPage(launched, standIn.url())));
  shell::Options options;
  options.assets = tree;
  options.onStartup = [&app](shell::Context* ctx) { app->startup(ctx); };
  app->bind(options.bindings);
  const auto err = shell::testing::runWithApp(std::move(options), [&](shell::testing::Driver& d) {
    d.eval("window.morvel.bindings.App.Send(" + nlohmann::json(path.string()).dump() +
           ", 'hi {{name}}\\nsecond line'); return 0;");
    // The first chat is open and being typed into.
    ASSERT_TRUE(poll(60s, [&] {
      for (const auto& t : standIn.sendTargets())
        if (t.find("&open=1") != std::string::npos)
          return true;
      return false;
    }));
  });
  ASSERT_EQ(err, "");
  app.reset();

  EXPECT_TRUE(poll(120s, [&] { return standIn.deliveries().size() == 3; }));
  std::filesystem::remove(path);
}

} // namespace
} // namespace morvel::app
