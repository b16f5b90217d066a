#include "shell/rules.h"
#include "shell/shell_testing.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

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
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].displayName, "CSV 文件");
  EXPECT_EQ(got[0].patterns, (std::vector<std::string>{"*.csv", "*.txt"}));
  EXPECT_EQ(got[1].patterns, (std::vector<std::string>{"*.tsv"}));
  EXPECT_EQ(caseInsensitiveGlob("*.csv"), "*.[cC][sS][vV]");
  EXPECT_EQ(caseInsensitiveGlob("*.7z"), "*.7[zZ]");
}

class Opener : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("morvel-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    testing::setSystemBrowserOpener("xdg-open");
    std::filesystem::remove_all(dir);
  }
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::filesystem::path dir;
};

TEST_F(Opener, RunsTheOpenerWithTheAddressAsItsOnlyArgument) {
  auto seen = dir / "seen";
  testing::setSystemBrowserOpener(
      script("ok", "printf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'"));
  ::testing::internal::CaptureStderr();
  openInSystemBrowser(nullptr, "https://example.com/a b?x=1&y='2'");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1|https://example.com/a b?x=1&y='2'");
}

TEST_F(Opener, TheOpenerGetsNoDescriptorOfOurs) {
  auto seen = dir / "fds";
  testing::setSystemBrowserOpener(script("fds", "ls /proc/self/fd > '" + seen.string() + "'"));
  // One left open without close-on-exec, as a library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  openInSystemBrowser(nullptr, "https://example.com");
  ::close(leaked);
  std::ifstream in(seen);
  std::vector<std::string> fds;
  for (std::string fd; in >> fd;)
    fds.push_back(fd);
  // 3 is ls's own, reading the folder.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(Opener, FailuresAreOnlyLogged) {
  for (std::string program : {script("fails", "exit 3"), (dir / "missing").string()}) {
    testing::setSystemBrowserOpener(program);
    ::testing::internal::CaptureStderr();
    openInSystemBrowser(nullptr, "https://example.com");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERR | Unable to open default system browser\n")
        << program;
  }
}

} // namespace
} // namespace morvel::shell
