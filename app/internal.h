#pragma once

// Pieces of the app that tests and benchmarks reach directly.

#include "app/results.h"
#include "app/session.h"
#include "browser/browser.h"
#include "contacts/contacts.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::app {

// The in-page function that types one message into the open chat, line by line.
extern const std::string_view kTypingScript;

// Runs the typing script on `page`; returns the error text, empty on success. Never throws.
std::string inputText(browser::Page& page, const std::string& message);
// The same, raising the driver's typed failure instead.
void typeMessage(browser::Page& page, const std::string& message);

// What the typing rules leave in the box for `message`: the typed lines in order, one line break
// between them, a trailing one where a Shift+Enter ends the message; no-break spaces read as
// spaces.
std::string expectedBoxText(std::string_view message);
// Blank for the typing script: empty after JavaScript's trim(), which also takes U+00A0, U+3000
// and the other Unicode spaces.
bool isBlankLine(std::string_view line);

// Bytes below 0x20 and 0x7F as \xHH, so a line on a terminal stays one line of plain text.
std::string escapeControls(std::string_view text);

// Every "{{name}}" replaced by `name`, left to right, the inserted text not searched again.
std::string applyTemplate(std::string_view messageTemplate, std::string_view name);

// The chat address of `phone`: one leading "+" dropped, the rest percent-encoded as a query value.
std::string sendAddress(std::string_view webClientUrl, std::string_view phone);

// A CSS selector for the first link to the web client's send page.
std::string chatLinkSelector(std::string_view webClientUrl);

// Why a contact was not sent; the page builds its results on these codes.
inline constexpr std::string_view kChatFailed = "chat_failed";
inline constexpr std::string_view kTypingFailed = "typing_failed";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kStillInBox = "still_in_box";
inline constexpr std::string_view kBoxMissing = "box_missing";
inline constexpr std::string_view kUnconfirmed = "unconfirmed";
inline constexpr std::string_view kBrowserLost = "browser_lost";

// The user's words for a code.
std::string_view reasonText(std::string_view code);

struct Unsent {
  Contact contact;
  Outcome outcome;
};

struct SendHooks {
  // Sleeps for the drawn pause; benchmarks replace it to account for the pauses.
  std::function<void(std::chrono::milliseconds)> pause;
  // A contact starts (index from 0) and ends; called on the loop's thread.
  std::function<void(std::size_t index, std::size_t total, ContactView)> onContact;
  std::function<void(std::size_t index, std::size_t total, ContactView, const Outcome&)> onResult;
  // Read before each contact starts: a contact in hand is always finished whole.
  const std::atomic<bool>* stop = nullptr;
};

// The per-contact loop. Returns the contacts that were not sent. A contact's failure costs at most
// its bounds and the run goes on; a lost browser ends it, and the contacts after that one are
// returned as not reached (browser_lost, no detail).
std::vector<Unsent> sendMessages(browser::Page page, const ContactList& contacts,
                                 const std::string& messageTemplate, std::string_view webClientUrl,
                                 const SendHooks& hooks = {});

// The run's result text for the page.
std::string summarize(std::size_t total, const std::vector<Unsent>& unsent);

} // namespace morvel::app
