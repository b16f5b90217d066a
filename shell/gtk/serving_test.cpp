/*
 * Checks, from inside a running page, what the shell's scheme serves. The first test starts the
 * app and fetches paths with the page's own fetch, so status, type and body are what a script
 * would see. It covers the injected scripts, served files, missing paths and refused methods. The
 * second test hands over a tree that cannot start and checks that the error comes back before any
 * page code runs.
 */
#include "shell/gtk/page_testing.h"
#include "shell/shell_testing.h"

#include <gtest/gtest.h>

namespace morvel::shell {
namespace {

using nlohmann::json;
using testing::Driver;

// Paths and methods go through json dump, which quotes and escapes them into valid JavaScript
// string literals. A missing content type comes back as null.
json fetchPath(Driver& d, const std::string& path, const std::string& method = "GET") {
  return d.eval("const r = await fetch(" + json(path).dump() + ", {method: " + json(method).dump() +
                "});"
                "return {status: r.status, type: r.headers.get('content-type'), "
                "body: await r.text()};");
}

TEST(Serving, PageFilesTypesAndRefusals) {
  auto err = testing::runWithApp(test::pageOptions(), [](Driver& d) {
    // Our scripts run first: the page's own first script already sees the bindings, and the
    // page's module script (served from the tree, crossorigin) ran too.
    EXPECT_EQ(d.eval("return location.href;"), "morvel://app/");
    EXPECT_EQ(d.eval("return window.firstPageScriptSawBindings;"), true);
    // The module script may run after the page first answers, so this waits for its flag instead
    // of reading it once.
    d.waitFor("window.moduleRan === true");
    EXPECT_EQ(d.eval("return document.head.firstElementChild.tagName + "
                     "document.head.children[1].tagName;"),
              "SCRIPTSCRIPT");

    for (std::string path : {"/", "/index.html"}) {
      auto page = fetchPath(d, path);
      EXPECT_EQ(page["status"], 200);
      EXPECT_EQ(page["type"], "text/html; charset=utf-8");
      auto body = page["body"].get<std::string>();
      // Adding 6, the length of "<head>", gives the first position inside the head, where the 8
      // characters of "<script>" must follow at once.
      auto head = body.find("<head>") + 6;
      EXPECT_EQ(body.substr(head, 8), "<script>") << body.substr(0, 200);
      EXPECT_LT(body.find("messageHandlers"), body.find("bindings")) << "transport first";
      // The script that holds the bindings must close before the page's own first tag, so both
      // injected scripts come ahead of the page's content.
      EXPECT_LT(body.find("</script>", body.find("bindings")), body.find("<meta charset"));
    }

    struct Case {
      std::string path;
      int status;
      json type;
    };
    // The encoded rows try to climb out of the tree: "%2e%2e" is ".." and "%2f" is "/". For 404
    // rows the status and an empty body are checked, not the type.
    std::vector<Case> cases = {
        {"/assets/index-abc.js", 200, "text/javascript; charset=utf-8"},
        {"/assets/style.css", 200, "text/css; charset=utf-8"},
        {"/assets/blob", 200, "image/png"},
        {"/assets/missing.js", 404, nullptr},
        {"/assets/", 404, nullptr},
        {"/secret.txt", 404, nullptr},
        {"/%2e%2e/secret.txt", 404, nullptr},
        {"/assets/..%2f..%2fsecret.txt", 404, nullptr},
    };
    for (const auto& c : cases) {
      auto r = fetchPath(d, c.path);
      EXPECT_EQ(r["status"], c.status) << c.path;
      if (c.status == 404)
        EXPECT_EQ(r["body"], "") << c.path;
      else
        EXPECT_EQ(r["type"], c.type) << c.path;
    }
    for (std::string method : {"POST", "PUT", "DELETE"})
      EXPECT_EQ(fetchPath(d, "/", method)["status"], 405) << method;
  });
  EXPECT_EQ(err, "");
}

TEST(Serving, TreeWithoutIndexDoesNotStart) {
  std::vector<EmbeddedFile> tree = {{"frontend/", ""}, {"frontend/app.js", "x"}};
  Options options;
  options.assets = tree;
  bool ran = false;
  auto err = testing::runWithApp(std::move(options), [&](Driver&) { ran = true; });
  // The text comes from site creation, which runs before the window is built, so the driver body
  // must not have run.
  EXPECT_EQ(err, "the embedded page tree holds no index.html");
  EXPECT_FALSE(ran);
}

} // namespace
} // namespace morvel::shell
