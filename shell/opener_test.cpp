/*
 * Checks how the shell starts the program that opens addresses. Each test writes a small shell
 * script, opens an address through a running app with that script as its opener, and looks at what
 * the script recorded or what the shell logged.
 */
#include "shell/gtk/page_testing.h"
#include "shell/shell_testing.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace morvel::shell {
namespace {

// Each case runs the shell with an opener of its own, as the options give it.
class Opener : public ::testing::Test {
protected:
  // The process id in the name keeps test processes running side by side out of each other's
  // folder.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("morvel-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // Opens `url` through a running shell whose opener is `program`; what it logged meanwhile.
  std::string open(const std::string& program, const std::string& url) {
    auto options = test::pageOptions();
    options.systemBrowserOpener = program;
    std::string log;
    auto err = testing::runWithApp(std::move(options), [&](testing::Driver& d) {
      ::testing::internal::CaptureStderr();
      // Returns only after the opener has exited, so the log is complete and any file the script
      // wrote is ready to read.
      openInSystemBrowser(d.context(), url);
      log = ::testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(err, "");
    return log;
  }
  std::filesystem::path dir;
};

TEST_F(Opener, RunsTheOpenerWithTheAddressAsItsOnlyArgument) {
  auto seen = dir / "seen";
  // The script records its argument count and first argument. The space, "&" and quotes in the
  // address must arrive unchanged as one argument, giving "1|" and then the address.
  auto log = open(script("ok", "printf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'"),
                  "https://example.com/a b?x=1&y='2'");
  EXPECT_EQ(log.find("ERR |"), std::string::npos) << log;
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1|https://example.com/a b?x=1&y='2'");
}

TEST_F(Opener, TheOpenerGetsNoDescriptorOfOurs) {
  auto seen = dir / "fds";
  // One left open without close-on-exec, as a library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A lower number would be a standard descriptor and could not show a leak.
  ASSERT_GE(leaked, 3);
  open(script("fds", "ls /proc/self/fd > '" + seen.string() + "'"), "https://example.com");
  ::close(leaked);
  std::ifstream in(seen);
  std::vector<std::string> fds;
  for (std::string fd; in >> fd;)
    fds.push_back(fd);
  // 3 is ls's own, reading the folder.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(Opener, FailuresAreOnlyLogged) {
  // A non-zero exit and a program that cannot be started end in the same log line, and the app
  // still finishes without error.
  for (std::string program : {script("fails", "exit 3"), (dir / "missing").string()}) {
    auto log = open(program, "https://example.com");
    EXPECT_NE(log.find("ERR | Unable to open default system browser\n"), std::string::npos)
        << program << ": " << log;
  }
}

} // namespace
} // namespace morvel::shell
