/*
 * Supplies window tests with a small embedded site and the options that serve it. The tree also
 * holds a file outside `dist`, so tests can check it stays out of reach.
 */
#pragma once

// A small page tree for the shell's window tests.

#include "shell/shell.h"

#include <array>

namespace morvel::shell::test {

// The inline script comes before the module, recording whether the bindings already existed when
// the page's first script ran.
inline constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
    "<script>window.firstPageScriptSawBindings = !!(window.morvel && window.morvel.bindings);"
    "</script>"
    "<script type=\"module\" crossorigin src=\"/assets/index-abc.js\"></script></head>"
    "<body><input id=\"box\"><a id=\"out\" href=\"http://127.0.0.1:9/\">out</a></body></html>";

// The blob states its length, 10, because a plain literal would end at its first zero byte.
inline constexpr std::array<EmbeddedFile, 8> kTree = {{
    {"frontend/", ""},
    {"frontend/dist/", ""},
    {"frontend/dist/index.html", kIndex},
    {"frontend/dist/assets/", ""},
    {"frontend/dist/assets/index-abc.js", "window.moduleRan = true;"},
    {"frontend/dist/assets/style.css", "body{}"},
    {"frontend/dist/assets/blob", std::string_view("\x89PNG\r\n\x1A\n\0\0", 10)},
    {"frontend/secret.txt", "outside the root"},
}};

inline Options pageOptions() {
  Options options;
  options.title = "morvel test";
  options.width = 640;
  options.height = 480;
  options.background = {30, 30, 30, 1};
  options.assets = kTree;
  return options;
}

} // namespace morvel::shell::test
