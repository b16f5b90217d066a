#pragma once

// Small platform-neutral rules the backends share: the page's preferred language and the open
// dialog's file patterns.

#include "shell/shell.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::shell {

// "zh_CN.UTF-8" -> "zh-CN"; "C" and "POSIX" -> "en-US"; empty for an empty locale.
std::string languageTag(std::string_view locale);

// From LANGUAGE (a ":" list), LC_ALL, LC_MESSAGES, LANG: the first that is set and non-empty.
// Never empty: falls back to "en-US".
std::vector<std::string> preferredLanguages(const std::function<const char*(const char*)>& getenv);

// Patterns of one filter after splitting at ";", trimming, and dropping empty pieces and pieces
// an earlier filter already had.
struct FilterPatterns {
  std::string displayName;
  std::vector<std::string> patterns;
};
std::vector<FilterPatterns> filterPatterns(const std::vector<FileFilter>& filters);

// A glob that matches regardless of letter case: "*.csv" -> "*.[cC][sS][vV]".
std::string caseInsensitiveGlob(std::string_view pattern);

} // namespace morvel::shell
