#include "app/session.h"

#include "app/state.h"

namespace morvel::app {

Session initBrowser(const std::string& startUrl, const std::string& profileDir) {
  auto launched = browser::launchBrowser({.headless = false, .profileDir = profileDir});
  // The web client as a desktop Mac browser of a usual size gets it, in English.
  const browser::PageOptions page = {
      .userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, "
                   "like Gecko) Chrome/114.0.0.0 Safari/537.36",
      .acceptLanguage = "en",
      .viewport = browser::Viewport{1280, 800},
  };
  return {launched, browser::openPage(launched, startUrl, page)};
}

void CurrentSession::replace(Session session) {
  page_.store(std::make_shared<browser::Page>(std::move(session.page)));
  std::shared_ptr<browser::Browser> previous;
  {
    std::lock_guard lock(browserMutex_);
    previous = std::exchange(browser_, std::move(session.browser));
  }
  // Ended outside the lock: it waits for the browser and its guard to go. A run still typing into
  // it fails with the connection's error.
  previous.reset();
}

std::shared_ptr<browser::Browser> CurrentSession::browser() const {
  std::lock_guard lock(browserMutex_);
  return browser_;
}

void CurrentSession::end() {
  std::shared_ptr<browser::Browser> current;
  {
    std::lock_guard lock(browserMutex_);
    current = std::move(browser_);
  }
}

} // namespace morvel::app

namespace morvel {

// A failed launch leaves the earlier session, if any, current. A new session, once up, ends the
// previous one, so none may start while a run types into it.
Result<std::string> App::LoginWhatsApp() {
  const auto state = state_;
  if (state->running.load())
    return Result<std::string>::fail({"login_during_run", ""});
  const bool remember =
      !state->settings.rememberedProfile.empty() && Settings().value("rememberLogin", false);
  const std::string profile = remember ? state->settings.rememberedProfile : "";
  try {
    state->session.replace(app::initBrowser(state->settings.webClientUrl, profile));
  } catch (const browser::ProfileInUse&) {
    return Result<std::string>::fail({"profile_in_use", profile});
  } catch (const browser::Error& e) {
    return Result<std::string>::fail({"launch_failed", e.what()});
  }
  return Result<std::string>::ok("login_started");
}

Result<std::string> App::ForgetLogin() {
  const auto state = state_;
  const auto& dir = state->settings.rememberedProfile;
  if (dir.empty())
    return Result<std::string>::ok("forgotten");
  if (state->running.load())
    return Result<std::string>::fail({"busy", ""});
  if (auto current = state->session.browser(); current && current->profileDir() == dir)
    state->session.end();
  try {
    browser::forgetProfile(dir);
  } catch (const browser::ProfileInUse&) {
    return Result<std::string>::fail({"profile_in_use", dir});
  } catch (const browser::Error& e) {
    return Result<std::string>::fail({"forget_failed", e.what()});
  }
  return Result<std::string>::ok("forgotten");
}

bool App::IsLoggedIn() {
  return state_->session.page() != nullptr;
}

} // namespace morvel
