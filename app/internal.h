#pragma once

// Pieces of the app that tests and benchmarks reach directly.

#include "browser/browser.h"
#include "contacts/contacts.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::app {

// The page of the current browser session: empty until the first login, replaced by every later
// one, never emptied. Read and replaced atomically; a run keeps the copy it read.
std::shared_ptr<browser::Page> sessionPage();
void setSessionPage(std::shared_ptr<browser::Page> page);

// A login's browser and its tab.
struct Session {
  std::shared_ptr<browser::Browser> browser;
  browser::Page page;
};

// Launches a visible browser and opens a tab on `startUrl`. Throws browser::Error.
Session initBrowser(const std::string& startUrl);

// Makes `session` the current one: its page becomes sessionPage, and the previous browser ends.
void setSession(Session session);
// The current session's browser; empty before the first login.
std::shared_ptr<browser::Browser> sessionBrowser();
// Ends the current browser (at quit). sessionPage stays, and fails on use.
void endSession();

// The in-page function that types one message into the open chat, line by line.
extern const std::string_view kTypingScript;

// Runs the typing script on `page`; returns the error text, empty on success. Never throws.
std::string inputText(browser::Page& page, const std::string& message);

// Every "{{name}}" replaced by `name`, left to right, the inserted text not searched again.
std::string applyTemplate(std::string_view messageTemplate, std::string_view name);

// The chat address of `phone`: one leading "+" dropped, the rest percent-encoded as a query value.
std::string sendAddress(std::string_view webClientUrl, std::string_view phone);

// A CSS selector for the first link to the web client's send page.
std::string chatLinkSelector(std::string_view webClientUrl);

struct Unsent {
  Contact contact;
  std::string reason;
};

struct SendHooks {
  // Sleeps for the drawn pause; benchmarks replace it to account for the pauses.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The per-contact loop. Returns the contacts that were not sent; browser::Error from navigation,
// page loads or a failed click ends the run.
std::vector<Unsent> sendMessages(browser::Page page, const std::vector<Contact>& contacts,
                                 const std::string& messageTemplate, std::string_view webClientUrl,
                                 const SendHooks& hooks = {});

// The run's result text for the page.
std::string summarize(std::size_t total, const std::vector<Unsent>& unsent);

} // namespace morvel::app
