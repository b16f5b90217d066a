/*
 * Table-driven checks of the locale-to-language mapping and of the file-dialog filter parsing,
 * with the environment supplied by a lookup function so the process's real variables play no part.
 */
#include "shell/rules.h"

#include <gtest/gtest.h>
#include <map>

namespace morvel::shell {
namespace {

TEST(Rules, LanguageFollowsTheLocaleVariablesInOrder) {
  using Env = std::map<std::string, std::string>;
  std::vector<std::pair<Env, std::vector<std::string>>> cases = {
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANG", "zh_TW.UTF-8@latin"}}, {"zh-TW"}},
      {{{"LANG", "C"}}, {"en-US"}},
      {{{"LANG", "POSIX"}}, {"en-US"}},
      {{{"LANG", "C.UTF-8"}}, {"en-US"}},
      {{}, {"en-US"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "de_DE.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"de-DE"}},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "zh_CN"}}, {"fr-FR"}},
      {{{"LANGUAGE", "zh_CN:en_US"}, {"LC_ALL", "de_DE"}}, {"zh-CN", "en-US"}},
  };
  for (const auto& [env, want] : cases) {
    // An unset variable gives null while a set but empty one gives "", and the LANGUAGE "" row
    // expects both to fall through to the next variable.
    auto got = preferredLanguages([&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, want) << (env.empty() ? "" : env.begin()->second);
  }
}

TEST(Rules, FilterPatternsAreSplitTrimmedAndDeduplicated) {
  auto got = filterPatterns(
      {{"CSV 文件", " *.csv ; *.txt;;*.csv"}, {"Again", "*.txt; *.tsv "}, {"Empty", " ; "}});
  // Duplicates are dropped across filters too, so "*.txt" stays with the first and the third, left
  // with no pattern, disappears.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].displayName, "CSV 文件");
  EXPECT_EQ(got[0].patterns, (std::vector<std::string>{"*.csv", "*.txt"}));
  EXPECT_EQ(got[1].patterns, (std::vector<std::string>{"*.tsv"}));
  EXPECT_EQ(caseInsensitiveGlob("*.csv"), "*.[cC][sS][vV]");
  EXPECT_EQ(caseInsensitiveGlob("*.7z"), "*.7[zZ]");
}

} // namespace
} // namespace morvel::shell
