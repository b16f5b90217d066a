#include "app/app.h"
#include "app/internal.h"
#include "app/standin.h"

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
  test::StandIn standIn;
  App app({.webClientUrl = standIn.url()});

  ASSERT_EQ(app.LoginWhatsApp(), "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗");
  auto first = sessionPage();
  const int firstPid = sessionBrowser()->pid();
  const std::string firstProfile = sessionBrowser()->profileDir();
  ASSERT_TRUE(alive(firstPid));

  ASSERT_EQ(app.LoginWhatsApp(), "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗");
  auto second = sessionPage();
  ASSERT_NE(first, second);
  const int secondPid = sessionBrowser()->pid();
  const std::string secondProfile = sessionBrowser()->profileDir();
  // The login returns once the previous browser and its profile are gone.
  EXPECT_FALSE(alive(firstPid));
  EXPECT_FALSE(exists(firstProfile));
  EXPECT_TRUE(alive(secondPid));
  EXPECT_THROW(first->evaluateScript("() => 1", nullptr), browser::ConnectionLost);
  EXPECT_EQ(second->evaluateScript("() => 1 + 1", nullptr), 2);

  // Quitting ends the current one; the page stays set and fails on use.
  endSession();
  EXPECT_FALSE(alive(secondPid));
  EXPECT_FALSE(exists(secondProfile));
  EXPECT_TRUE(app.IsLoggedIn());
  EXPECT_THROW(second->evaluateScript("() => 1", nullptr), browser::ConnectionLost);
}

} // namespace
} // namespace morvel::app
