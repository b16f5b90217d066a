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

// The codes a call of the App fails or refuses with, besides its loader's (which the page words as
// a failed load): the page has words for each in both languages (texts.js, `answers`).
inline constexpr auto kFailureCodes = std::to_array<std::string_view>({
    "busy",
    "call_failed",
    "dialog_failed",
    "export_failed",
    "export_symlink",
    "file_changed",
    "file_too_large",
    "forget_failed",
    "hours_equal",
    "hours_invalid",
    "launch_failed",
    "limit_invalid",
    "load_failed",
    "login_during_run",
    "no_journal",
    "no_list",
    "no_session",
    "nothing_to_export",
    "nothing_to_resume",
    "nothing_to_retry",
    "pace_order",
    "pace_range",
    "profile_in_use",
    "region_invalid",
    "rest_invalid",
    "settings_invalid",
    "sheet_damaged",
    "sheet_encrypted",
    "sheet_file_too_large",
    "sheet_too_large",
    "sheet_unknown",
    "start_invalid",
    "template_too_long",
    "unfinished_run",
    "unknown_field",
});

template <class R, class Obj, class... Args> constexpr int parameterCount(R (Obj::*)(Args...)) {
  return static_cast<int>(sizeof...(Args));
}

} // namespace morvel::app
