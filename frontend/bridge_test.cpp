// The bridge object the page reaches the back end through.

#include "app/methods.h"
#include "frontend/page_driver_testing.h"
#include "shell/bindings.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;

// Keeps the table's order. The tests compare it as an array, so the order of kBoundMethods counts
// as well as the names.
json listedNames() {
  json names = json::array();
  for (const auto& m : app::kBoundMethods)
    names.push_back(std::string(m.name));
  return names;
}

// Tries to replace, add and delete members and then checks that nothing changed. On a frozen
// object such writes are silently ignored in sloppy code and throw a TypeError in strict code, so
// the script tries both ways.
TEST(PageBridge, IsAFrozenModuleLikeObjectOfTheListedMethods) {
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
    EXPECT_EQ(shape.at("keys"), listedNames());
    EXPECT_EQ(shape.at("unchanged"), true);
    EXPECT_EQ(shape.at("inStrict"), "TypeError");
    EXPECT_EQ(shape.at("frozen"), true);
    EXPECT_EQ(shape.at("proto"), true);
    EXPECT_EQ(shape.at("tag"), "[object Module]");
    // Follows from the null prototype: names such as toString, which ordinary objects inherit,
    // must not be found on the bridge.
    EXPECT_EQ(shape.at("inherited"), false);
    // A function's length is its number of declared parameters, so each bridge member must declare
    // as many as the table gives for that method.
    json arity = json::array();
    for (const auto& m : app::kBoundMethods)
      arity.push_back(m.parameters);
    EXPECT_EQ(shape.at("arity"), arity);
    // The outer object is left open; the freeze covers App and Events themselves.
    EXPECT_EQ(shape.at("backendFrozen"), false);
    EXPECT_EQ(shape.at("backendKeys"), json::array({"App", "Events"}));

    // The assignment to On must have no effect. Had it worked, E.On would be null and reading its
    // length would throw.
    auto events = page.eval(R"(
      const E = window.backend.Events;
      E.On = null;
      return {keys: Object.keys(E), frozen: Object.isFrozen(E), tag: Object.prototype.toString.call(E),
              proto: Object.getPrototypeOf(E) === null, arity: E.On.length};)");
    EXPECT_EQ(events,
              json::parse(R"({"keys": ["On", "names"], "frozen": true, "tag": "[object Module]",
                                      "proto": true, "arity": 2})"));
  });
  EXPECT_EQ(err, "");
}

// Puts a recording proxy in place of the real binding, calls the bridge and looks at what was
// passed on. The finally block restores the binding even if a call throws.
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
        A.Alert('one', 'two', 'three');
        A.Send('only');
        A.IsLoggedIn(1, 2);
        A.LoadContactsOnly();
        return {same, got: got.map(([name, args]) => [name, args.length, args.map(String)])};
      } finally {
        bindings.App = real;
      })");
    // If the binding cannot be replaced, the script returns a sentence instead of an object, and
    // this prints it rather than failing on a missing key.
    ASSERT_TRUE(seen.is_object()) << seen;
    // The bridge must return the very promise it got from the binding, not one wrapped around it.
    EXPECT_EQ(seen.at("same"), true);
    // The declared count decides what is passed: Send('a', 'b', 'extra') loses its third argument,
    // and Send('only') still passes two, the second undefined. The script turns arguments into
    // strings because JSON would write undefined in an array as null.
    EXPECT_EQ(seen.at("got"), json::parse(R"([
      ["Send", 2, ["a", "b"]],
      ["Alert", 2, ["one", "two"]],
      ["Send", 2, ["only", "undefined"]],
      ["IsLoggedIn", 0, []],
      ["LoadContactsOnly", 1, ["undefined"]]])"));
  });
  EXPECT_EQ(err, "");
}

TEST(PageBridge, CallsReachTheBoundObjectAndFailWithItsCode) {
  FakeApp app;
  // Assigned directly because no page is running yet; answers changed while a page is live go
  // through set.
  app.loadContactsOnly = [](const std::string& p) {
    return Result<int>::fail({"read_failed", "cannot read " + p});
  };
  app.confirm = [](const std::string&) { return true; };
  auto err = withPage(app, [&](Page& page) {
    // The rejected load is turned into a value by its second handler. Otherwise Promise.all would
    // reject as a whole and the other three answers would be lost.
    auto r = page.eval(R"(
      const A = window.backend.App;
      return Promise.all([
        A.Alert('hi', 'en', 'dropped'),
        A.Confirm('sure?', 'zh'),
        A.Send('only'),
        A.LoadContactsOnly('/x.csv').then(() => 'resolved', (e) => [typeof e, e]),
      ]);)");
    // Alert has no result and arrives as null. The failure arrives as a plain object with code and
    // detail, not as an Error or a string.
    EXPECT_EQ(r, json::parse(R"([null, true, "",
                                 ["object", {"code": "read_failed", "detail": "cannot read /x.csv"}]])"));
    // Each call runs on a worker of its own, so they arrive in any order.
    auto calls = app.takeCalls();
    std::sort(calls.begin(), calls.end());
    // In sorted order to match the line above. "Send(only|)" shows that the missing second
    // argument reached the bound object as empty text.
    EXPECT_EQ(calls, (std::vector<std::string>{"Alert(hi|en)", "Confirm(sure?|zh)",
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
    // The binding must stay away until the action has ended. The old value is kept on window
    // because variables of one evaluation are not visible in the next.
    page.waitIdle("btnImport");
    page.eval("window.morvel = window.savedMorvel;");
    EXPECT_EQ(page.eval("return document.querySelectorAll('.spinner-wrapper').length;"), 0);
    EXPECT_EQ(page.eval("return window.filePath === undefined && contactsCount === 0;"), true);
  });
  EXPECT_EQ(err, "");
}

// Needs no page: it binds the fake and compares the names. It keeps FakeApp in step with the real
// table, so the other tests cannot pass against a different set of methods.
TEST(PageBridge, TheTestStandInBindsTheListedMethods) {
  FakeApp app;
  shell::Bindings bindings;
  app.bind(bindings);
  EXPECT_EQ(json(bindings.names()), listedNames());
}

// Every code a call of the App fails with has the page's words, in both languages.
TEST(PageBridge, ThePageWordsEveryFailureCode) {
  // Built with parentheses so that the vector becomes one flat array; with braces the JSON library
  // could take it as a single element of an outer array.
  const json codes(std::vector<std::string>(app::kFailureCodes.begin(), app::kFailureCodes.end()));
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Returns, for each language, the codes without a wording function. Both lists must be empty,
    // and when one is not, the failure message names the codes that still need words.
    auto missing = page.eval("const codes = " + codes.dump() +
                             "; return ['zh', 'en'].map((l) => codes.filter((c) => "
                             "typeof actionText[l].answers[c] !== 'function'));");
    EXPECT_EQ(missing, json::array({json::array(), json::array()}));
  });
  EXPECT_EQ(err, "");
}

// The bridge names the events the App sends, and the page handles each of them and no other.
TEST(PageBridge, ThePageHandlesEveryListedEvent) {
  // events.def is expanded with a macro that keeps just the wire name and a comma, so a new entry
  // there is covered without a change here.
  const json listed = json::array({
#define MORVEL_EVENT(name, wire, fields) wire,
#include "app/events.def"
#undef MORVEL_EVENT
  });
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    EXPECT_EQ(page.eval("return window.backend.Events.names;"), listed);
    // The handler names are sorted before the comparison but the listed ones are not, so
    // events.def has to keep its entries sorted by wire name.
    EXPECT_EQ(page.eval("return Object.keys(eventHandlers).sort();"), listed);
  });
  EXPECT_EQ(err, "");
}

TEST(PageBridge, EventsReachListenersInOrderOnlyThroughOn) {
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // The middle listener of t:a throws on purpose: the one registered after it must still be
    // called, and later events must still arrive.
    page.eval(R"(
      window.heard = [];
      window.backend.Events.On('t:a', (d) => window.heard.push(['first', d]));
      window.backend.Events.On('t:a', () => { throw new Error('a listener fails'); });
      window.backend.Events.On('t:a', (d) => window.heard.push(['second', d.n]));
      window.backend.Events.On('t:b', (d) => window.heard.push(['b', d]));)");
    // Odd numbers go to t:a, where two listeners record, and even ones to t:b, where one does: 25
    // * 2 + 25 = 75 entries.
    for (int i = 0; i < 50; ++i)
      app.emit(i % 2 ? "t:a" : "t:b", {{"n", i}});
    // An event without a listener must add nothing and cause no failure.
    app.emit("t:none", nullptr);
    page.waitFor("window.heard.length === 75");
    auto heard = page.eval("return window.heard;");
    // Counts events while k counts entries, as an odd event fills two entries and an even one
    // fills one. Entry 0 belongs to event 0, entries 1 and 2 to event 1, entry 3 to event 2. A
    // lost, repeated or reordered event breaks the match from there on.
    int next = 0;
    for (std::size_t k = 0; k < heard.size();) {
      if (next % 2) {
        EXPECT_EQ(heard[k], json::array({"first", {{"n", next}}}));
        EXPECT_EQ(heard[k + 1], json::array({"second", next}));
        k += 2;
      } else {
        EXPECT_EQ(heard[k], json::array({"b", {{"n", next}}}));
        k += 1;
      }
      ++next;
    }
  });
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace morvel::frontend::testing
