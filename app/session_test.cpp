#include "app/app.h"
#include "app/session.h"
#include "testsupport/standin.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace morvel::app {
namespace {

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

  ASSERT_EQ(app.LoginWhatsApp(), "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗");
  auto first = app.session().page();
  const int firstPid = app.session().browser()->pid();
  const std::string firstProfile = app.session().browser()->profileDir();
  ASSERT_TRUE(alive(firstPid));

  ASSERT_EQ(app.LoginWhatsApp(), "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗");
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

} // namespace
} // namespace morvel::app
