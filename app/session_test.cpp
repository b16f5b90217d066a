#include "app/app.h"
#include "app/app_testing.h"
#include "app/session.h"
#include "testsupport/standin.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace morvel::app {
namespace {

using namespace testing;

bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(Session, ANewLoginEndsThePreviousBrowserOnceItsOwnIsUp) {
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  testsupport::StandIn standIn;
  App app({.webClientUrl = standIn.url()});

  ASSERT_EQ(app.LoginWhatsApp().value, "login_started");
  auto first = app.session().page();
  const int firstPid = app.session().browser()->pid();
  const std::string firstProfile = app.session().browser()->profileDir();
  ASSERT_TRUE(alive(firstPid));

  ASSERT_EQ(app.LoginWhatsApp().value, "login_started");
  auto second = app.session().page();
  ASSERT_NE(first, second);
  const int secondPid = app.session().browser()->pid();
  const std::string secondProfile = app.session().browser()->profileDir();
  // The login returns once the previous browser and its profile are gone.
  EXPECT_FALSE(alive(firstPid));
  EXPECT_FALSE(exists(firstProfile));
  EXPECT_TRUE(alive(secondPid));
  EXPECT_THROW(first->evaluateScript("() => 1", nullptr), browser::ConnectionLost);
  EXPECT_EQ(second->evaluateScript("() => 1 + 1", nullptr), 2);

  // Quitting ends the current one; the page stays set and fails on use.
  app.session().end();
  EXPECT_FALSE(alive(secondPid));
  EXPECT_FALSE(exists(secondProfile));
  EXPECT_TRUE(app.IsLoggedIn());
  EXPECT_THROW(second->evaluateScript("() => 1", nullptr), browser::ConnectionLost);
}

// With "remember login" on, the browser's profile outlives it for the next login, until the user
// forgets it; with it off, nothing is kept.
TEST(Session, ARememberedLoginKeepsItsProfileUntilForgotten) {
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
  testsupport::StandIn standIn;
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("remembered_" + std::to_string(getpid()));
  const auto profile = (dir / "morvel" / "profile").string();
  App app({.webClientUrl = standIn.url(),
           .journalPath = (dir / "journal.db").string(),
           .rememberedProfile = profile});

  ASSERT_TRUE(app.LoginWhatsApp());
  EXPECT_NE(app.session().browser()->profileDir(), profile);

  ASSERT_EQ(codeOf(app.SaveSettings(R"({"rememberLogin": true})")), "saved");
  ASSERT_TRUE(app.LoginWhatsApp());
  EXPECT_EQ(app.session().browser()->profileDir(), profile);
  {
    // Another Morvel on the same remembered login: refused with a code and the folder, as data.
    App other({.webClientUrl = standIn.url(),
               .journalPath = (dir / "other.db").string(),
               .rememberedProfile = profile});
    ASSERT_EQ(codeOf(other.SaveSettings(R"({"rememberLogin": true})")), "saved");
    EXPECT_EQ(other.LoginWhatsApp().error, (Error{"profile_in_use", profile}));
    EXPECT_EQ(other.ForgetLogin().error, (Error{"profile_in_use", profile}));
    EXPECT_TRUE(exists(profile));
  }
  app.session().end();
  EXPECT_TRUE(exists(profile));

  ASSERT_TRUE(app.LoginWhatsApp());
  EXPECT_EQ(app.ForgetLogin().value, "forgotten");
  EXPECT_FALSE(exists(profile));
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace morvel::app
