// The bridge object the page reaches the back end through.

#include "frontend/page_driver.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;

TEST(PageBridge, IsAFrozenModuleLikeObjectOfEightMembers) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    auto shape = page.eval(R"(
      const App = window.backend.App;
      const before = Object.keys(App);
      App.Send = () => 'replaced';
      App.Extra = 1;
      delete App.Alert;
      const inStrict = (() => {
        'use strict';
        try { App.Alert = null; return 'assigned'; } catch (e) { return e.constructor.name; }
      })();
      return {
        keys: Object.keys(App),
        unchanged: JSON.stringify(before) === JSON.stringify(Object.keys(App)) &&
                   App.Send.name === 'Send' && !('Extra' in App) && typeof App.Alert === 'function',
        inStrict,
        frozen: Object.isFrozen(App),
        proto: Object.getPrototypeOf(App) === null,
        tag: Object.prototype.toString.call(App),
        inherited: 'toString' in App || 'hasOwnProperty' in App,
        arity: Object.keys(App).map((k) => App[k].length),
        backendFrozen: Object.isFrozen(window.backend),
        backendKeys: Object.keys(window.backend),
      };)");
    EXPECT_EQ(shape.at("keys"),
              json::array({"Alert", "Confirm", "IsLoggedIn", "LoadContactsOnly", "LoginWhatsApp",
                           "OpenWebsite", "SelectCSVFile", "Send"}));
    EXPECT_EQ(shape.at("unchanged"), true);
    EXPECT_EQ(shape.at("inStrict"), "TypeError");
    EXPECT_EQ(shape.at("frozen"), true);
    EXPECT_EQ(shape.at("proto"), true);
    EXPECT_EQ(shape.at("tag"), "[object Module]");
    EXPECT_EQ(shape.at("inherited"), false);
    EXPECT_EQ(shape.at("arity"), json::array({1, 1, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(shape.at("backendFrozen"), false);
    EXPECT_EQ(shape.at("backendKeys"), json::array({"App"}));
  });
  EXPECT_EQ(err, "");
}

TEST(PageBridge, ForwardsDeclaredArgumentsToTheBindingFoundAtCallTime) {
  FakeApp app;
  auto err = withPage(app, [](Page& page) {
    // Swapped in after load: a member that captured the binding early would miss it.
    auto seen = page.eval(R"(
      const bindings = window.morvel.bindings;
      const real = bindings.App;
      const pending = Promise.resolve('pending');
      const got = [];
      const stub = new Proxy({}, {get: (_, name) => (...args) => { got.push([name, args]); return pending; }});
      bindings.App = stub;
      try {
        if (bindings.App !== stub) return 'binding object is not replaceable';
        const A = window.backend.App;
        const same = A.Send('a', 'b', 'extra') === pending;
        A.Alert('one', 'two');
        A.Send('only');
        A.IsLoggedIn(1, 2);
        A.LoadContactsOnly();
        return {same, got: got.map(([name, args]) => [name, args.length, args.map(String)])};
      } finally {
        bindings.App = real;
      })");
    ASSERT_TRUE(seen.is_object()) << seen;
    EXPECT_EQ(seen.at("same"), true);
    EXPECT_EQ(seen.at("got"), json::parse(R"([
      ["Send", 2, ["a", "b"]],
      ["Alert", 1, ["one"]],
      ["Send", 2, ["only", "undefined"]],
      ["IsLoggedIn", 0, []],
      ["LoadContactsOnly", 1, ["undefined"]]])"));
  });
  EXPECT_EQ(err, "");
}

TEST(PageBridge, CallsReachTheBoundObjectAndFailWithItsText) {
  FakeApp app;
  app.loadContactsOnly = [](const std::string& p) { return Result<int>::fail("cannot read " + p); };
  app.confirm = [](const std::string&) { return true; };
  auto err = withPage(app, [&](Page& page) {
    auto r = page.eval(R"(
      const A = window.backend.App;
      return Promise.all([
        A.Alert('hi', 'dropped'),
        A.Confirm('sure?'),
        A.Send('only'),
        A.LoadContactsOnly('/x.csv').then(() => 'resolved', (e) => [typeof e, e]),
      ]);)");
    EXPECT_EQ(r, json::parse(R"([null, true, "", ["string", "cannot read /x.csv"]])"));
    // Each call runs on a worker of its own, so they arrive in any order.
    auto calls = app.takeCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"Alert(hi)", "Confirm(sure?)",
                                               "LoadContactsOnly(/x.csv)", "Send(only|)"}));

    // Without the shell's binding a member throws when called, not when loaded.
    auto missing = page.eval(R"(
      const saved = window.morvel;
      window.morvel = undefined;
      try { window.backend.App.IsLoggedIn(); return 'no error'; }
      catch (e) { return e.constructor.name; }
      finally { window.morvel = saved; })");
    EXPECT_EQ(missing, "TypeError");

    // Outside the shell an action fails at its first call and leaves the page as it was.
    page.eval("window.savedMorvel = window.morvel; window.morvel = undefined;"
              "document.getElementById('btnImport').click();");
    page.waitIdle("btnImport");
    page.eval("window.morvel = window.savedMorvel;");
    EXPECT_EQ(page.eval("return document.querySelectorAll('.spinner-wrapper').length;"), 0);
    EXPECT_EQ(page.eval("return window.filePath === undefined && contactsCount === 0;"), true);
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::frontend::testing
