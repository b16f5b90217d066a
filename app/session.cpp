#include "app/app.h"
#include "app/internal.h"

#include <atomic>

namespace morvel::app {

namespace {
std::atomic<std::shared_ptr<browser::Page>> gSessionPage;
} // namespace

std::shared_ptr<browser::Page> sessionPage() {
  return gSessionPage.load();
}

void setSessionPage(std::shared_ptr<browser::Page> page) {
  gSessionPage.store(std::move(page));
}

browser::Page initBrowser(const std::string& startUrl) {
  const std::string controlAddress = browser::launchBrowser({.headless = false});
  const auto connected = browser::connectBrowser(controlAddress);
  return browser::openPage(connected, startUrl);
}

} // namespace morvel::app

namespace morvel {

// A failed launch propagates as an exception so the call fails with the driver's text and the
// earlier session, if any, stays current.
std::string App::LoginWhatsApp() {
  auto page = std::make_shared<browser::Page>(app::initBrowser(settings_.webClientUrl));
  app::setSessionPage(std::move(page));
  return "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗";
}

bool App::IsLoggedIn() {
  return app::sessionPage() != nullptr;
}

} // namespace morvel
