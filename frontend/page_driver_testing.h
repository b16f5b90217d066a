#pragma once

// Opens the real page in the real shell window with a FakeApp bound, and gives the tests short
// words for what they do to it.

#include "frontend/fake_app_testing.h"
#include "frontend/frontend.h"
#include "shell/shell_testing.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace morvel::frontend::testing {

inline std::string jsString(const std::string& s) {
  return nlohmann::json(s).dump();
}

class Page {
public:
  explicit Page(shell::testing::Driver& driver) : d(driver) {}

  nlohmann::json eval(const std::string& js) { return d.eval(js); }
  void waitFor(const std::string& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    d.waitFor(condition, timeout);
  }

  std::string text(const std::string& id) {
    return eval("return document.getElementById(" + jsString(id) + ").textContent;");
  }
  void click(const std::string& id) {
    eval("document.getElementById(" + jsString(id) + ").click();");
  }
  // Clicks a step button and waits until its action has ended.
  void act(const std::string& id) {
    click(id);
    waitIdle(id);
  }
  // The indicator goes in the same step that enables the button again.
  void waitIdle(const std::string& id) {
    waitFor("!document.getElementById(" + jsString(id) + ").disabled");
  }
  void setLang(const std::string& lang) { click(lang == "zh" ? "btnZh" : "btnEn"); }
  void setMessage(const std::string& message) {
    eval("document.getElementById('messageInput').value = " + jsString(message) + ";");
  }

  shell::testing::Driver& d;
};

// Runs `body` against a freshly loaded page whose window content is `width` wide.
inline std::string withPage(FakeApp& app, const std::function<void(Page&)>& body,
                            int width = 1024) {
  shell::Options options;
  options.title = "morvel";
  options.width = width;
  options.height = 860;
  options.background = {30, 30, 30, 1};
  options.assets = pageTree();
  app.bind(options.bindings);
  options.onStartup = [&app](shell::Context* ctx) { app.startup(ctx); };
  return shell::testing::runWithApp(std::move(options), [&](shell::testing::Driver& driver) {
    driver.waitFor("document.readyState === 'complete' && !!window.backend");
    Page page(driver);
    body(page);
  });
}

} // namespace morvel::frontend::testing
