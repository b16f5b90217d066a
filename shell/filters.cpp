/*
 * Prepares file dialog filters: filterPatterns splits semicolon-separated patterns into trimmed
 * lists, and caseInsensitiveGlob rewrites a pattern so that its ASCII letters match in either
 * case.
 */
#include "shell/rules.h"

#include <cctype>
#include <set>

namespace morvel::shell {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

} // namespace

std::vector<FilterPatterns> filterPatterns(const std::vector<FileFilter>& filters) {
  // Shared by all filters, so a pattern stays with the first one that names it. After
  // "*.csv;*.txt", a second filter with just "*.csv" has nothing left and is dropped.
  std::set<std::string, std::less<>> seen;
  std::vector<FilterPatterns> out;
  for (const auto& filter : filters) {
    FilterPatterns entry{filter.displayName, {}};
    std::string_view rest = filter.pattern;
    while (true) {
      auto semi = rest.find(';');
      auto piece = trim(rest.substr(0, semi));
      if (!piece.empty() && seen.emplace(piece).second)
        entry.patterns.emplace_back(piece);
      if (semi == std::string_view::npos)
        break;
      rest.remove_prefix(semi + 1);
    }
    if (!entry.patterns.empty())
      out.push_back(std::move(entry));
  }
  return out;
}

std::string caseInsensitiveGlob(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are copied unchanged, which keeps UTF-8 sequences whole. "*.csv" becomes
    // "*.[cC][sS][vV]".
    if (!std::isalpha(u) || u >= 0x80) {
      out.push_back(c);
      continue;
    }
    out += '[';
    out += static_cast<char>(std::tolower(u));
    out += static_cast<char>(std::toupper(u));
    out += ']';
  }
  return out;
}

} // namespace morvel::shell
