#pragma once

// The methods the page may call, as C++ sees app/methods.def: the list to check bindings against,
// and the parameter count of a member, to check a binding against its line. And the failure codes
// the page words.

#include <algorithm>
#include <array>
#include <string_view>

namespace morvel::app {

struct BoundMethod {
  std::string_view name;
  int parameters;
};

inline constexpr auto kBoundMethods = std::to_array<BoundMethod>({
#define MORVEL_METHOD(name, parameters) {#name, parameters},
#include "app/methods.def"
#undef MORVEL_METHOD
});

// The bridge publishes the members in this order, and a name twice would bind one of them twice.
static_assert(std::ranges::adjacent_find(kBoundMethods, std::ranges::greater_equal{},
                                         &BoundMethod::name) == kBoundMethods.end(),
              "app/methods.def must list each name once, in alphabetical order");

// The codes a call of the App fails with, besides its loader's (which the page words as a failed
// load): the page has words for each in both languages (texts.js, `answers`).
inline constexpr auto kFailureCodes = std::to_array<std::string_view>({
    "busy",
    "call_failed",
    "dialog_failed",
    "export_failed",
    "export_symlink",
    "file_too_large",
    "forget_failed",
    "launch_failed",
    "login_during_run",
    "nothing_to_export",
    "profile_in_use",
    "sheet_damaged",
    "sheet_encrypted",
    "sheet_file_too_large",
    "sheet_too_large",
    "sheet_unknown",
});

template <class R, class Obj, class... Args> constexpr int parameterCount(R (Obj::*)(Args...)) {
  return static_cast<int>(sizeof...(Args));
}

} // namespace morvel::app
