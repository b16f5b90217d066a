/*
 * Turns the locale variables into language tags for the page; the first variable that yields at
 * least one tag wins.
 */
#include "shell/rules.h"

namespace morvel::shell {

std::string languageTag(std::string_view locale) {
  // With neither mark present, find_first_of gives npos and the whole name is kept.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX")
    return "en-US";
  std::string tag(locale);
  for (auto& c : tag)
    if (c == '_')
      c = '-';
  return tag;
}

std::vector<std::string> preferredLanguages(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (!value || !*value)
      continue;
    std::vector<std::string> tags;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto tag = languageTag(rest.substr(0, colon));
      if (!tag.empty())
        tags.push_back(std::move(tag));
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
    // A value such as ":" is set but yields no tags, so the next variable is tried.
    if (!tags.empty())
      return tags;
  }
  return {"en-US"};
}

} // namespace morvel::shell
