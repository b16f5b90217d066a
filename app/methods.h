#pragma once

// The one list of methods the page may call: App::bind, the page's bridge module and the page
// tests' stand-in are each checked against it.

#include <array>
#include <string_view>

namespace morvel::app {

struct BoundMethod {
  std::string_view name;
  int parameters;
};

// In alphabetical order, as the bridge publishes them.
inline constexpr std::array<BoundMethod, 19> kBoundMethods = {{
    {"Alert", 1},
    {"Confirm", 1},
    {"DiscardRun", 0},
    {"ExportResults", 0},
    {"ForgetLogin", 0},
    {"ImportProblems", 0},
    {"IsLoggedIn", 0},
    {"LastRun", 0},
    {"LoadContactsOnly", 1},
    {"LoginWhatsApp", 0},
    {"OpenWebsite", 0},
    {"ResumeRun", 0},
    {"RetryIncludingUncertain", 0},
    {"RetryUnsent", 0},
    {"SaveSettings", 1},
    {"SelectCSVFile", 0},
    {"Send", 2},
    {"Settings", 0},
    {"StopSending", 0},
}};

} // namespace morvel::app
