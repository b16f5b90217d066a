#include "app/app.h"
#include "app/internal.h"

#include <atomic>
#include <mutex>

namespace morvel::app {

namespace {
std::atomic<std::shared_ptr<browser::Page>> gSessionPage;
// The browser of the current session; the program runs one at a time. Destroyed at exit, which
// ends it; a killed program leaves that to the browser's guard.
std::mutex gBrowserMutex;
std::shared_ptr<browser::Browser> gBrowser;
} // namespace

std::shared_ptr<browser::Page> sessionPage() {
  return gSessionPage.load();
}

void setSessionPage(std::shared_ptr<browser::Page> page) {
  gSessionPage.store(std::move(page));
}

Session initBrowser(const std::string& startUrl) {
  auto launched = browser::launchBrowser({.headless = false});
  return {launched, browser::openPage(launched, startUrl)};
}

void setSession(Session session) {
  setSessionPage(std::make_shared<browser::Page>(std::move(session.page)));
  std::shared_ptr<browser::Browser> previous;
  {
    std::lock_guard lock(gBrowserMutex);
    previous = std::exchange(gBrowser, std::move(session.browser));
  }
  // Ended outside the lock: it waits for the browser and its guard to go. A run still typing into
  // it fails with the connection's error.
  previous.reset();
}

std::shared_ptr<browser::Browser> sessionBrowser() {
  std::lock_guard lock(gBrowserMutex);
  return gBrowser;
}

void endSession() {
  std::shared_ptr<browser::Browser> current;
  {
    std::lock_guard lock(gBrowserMutex);
    current = std::move(gBrowser);
  }
}

} // namespace morvel::app

namespace morvel {

// A failed launch propagates as an exception so the call fails with the driver's text and the
// earlier session, if any, stays current. A new session, once up, ends the previous one.
std::string App::LoginWhatsApp() {
  app::setSession(app::initBrowser(settings_.webClientUrl));
  return "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗";
}

bool App::IsLoggedIn() {
  return app::sessionPage() != nullptr;
}

} // namespace morvel
