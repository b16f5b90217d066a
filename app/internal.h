#pragma once

// Pieces of the app that tests and benchmarks reach directly.

#include "app/results.h"
#include "app/schedule.h"
#include "app/session.h"
#include "app/template.h"
#include "browser/browser.h"
#include "contacts/contacts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace morvel::journal {
class Journal;
} // namespace morvel::journal

namespace morvel::app {

// The open chat, and its message box: every query and script that looks for them uses these.
inline constexpr std::string_view kChatSelector = "#main";
inline constexpr std::string_view kChatBoxSelector = "#main div[contenteditable='true']";
// `script`, an in-page function, with CHAT_BOX standing for kChatBoxSelector in it.
std::string withChatBox(std::string_view script);

// The in-page function that types one message into the open chat, line by line.
extern const std::string kTypingScript;

// Runs the typing script on `page`, raising the driver's typed failure.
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
// Enter could not be put on record, so it was not pressed; never reported per contact.
inline constexpr std::string_view kNotRecorded = "not_recorded";
// Skipped without opening the chat.
inline constexpr std::string_view kDuplicate = "duplicate";
inline constexpr std::string_view kEmptyMessage = "empty_message";
// The same message went to the same number in the last 24 hours, in any run.
inline constexpr std::string_view kSentRecently = "sent_recently";
inline constexpr std::string_view kInvalidNumber = "invalid";
inline constexpr std::string_view kSpreadsheetNumber = "spreadsheet";
inline constexpr std::string_view kNotMobile = "not_mobile";
inline constexpr std::string_view kAmbiguous = "ambiguous";

// The user's words for a code, as standard output ("zh") and the export write them (app/words.cpp).
std::string_view reasonText(std::string_view code, std::string_view lang = "zh");

struct Unsent {
  Contact contact;
  Outcome outcome;
};

// One contact as the loop sends it.
struct WorkItem {
  std::string_view name;
  std::string_view phone; // as written, for the lines and the page
  std::string number;     // what the chat address carries
  std::string message;    // exactly what is typed
  std::string skip;       // a reason code: reported at once, never opened
  std::string skipDetail; // its data: the field a missing_field leaves empty
};

// What a pace's range measures.
enum class PaceSpan {
  // Fast: each of the two pauses, the one after typing before Enter and the one after Enter, is
  // drawn from the range on its own.
  EachPause,
  // Careful and Custom: one interval drawn from the range per contact is the time from the last
  // Enter to this contact's Enter. Its wait comes after the last Enter, before the chat opens.
  EnterToEnter,
};

// Drawn uniformly between these (both included), as `span` says.
struct PaceRange {
  std::chrono::milliseconds min{800};
  std::chrono::milliseconds max{1999};
  PaceSpan span = PaceSpan::EachPause;
};

// The short pause: before Enter, and after it until the box is checked, at every pace.
inline constexpr PaceRange kShortPause{std::chrono::milliseconds(800),
                                       std::chrono::milliseconds(1999), PaceSpan::EachPause};

// Time as the send loop reads it and waits. Tests and benchmarks give their own.
struct LoopClock {
  using Time = std::chrono::steady_clock::time_point;
  std::function<Time()> now = [] { return std::chrono::steady_clock::now(); };
  // Returns at `until`, true; with a `stop`, also as soon as it is asked, false.
  std::function<bool(Time until, const StopSignal* stop)> waitUntil = [](Time until,
                                                                         const StopSignal* stop) {
    if (stop)
      return stop->waitUntil(until);
    std::this_thread::sleep_until(until);
    return true;
  };
};

// Careful and Custom: the pause after Enter, from Enter until the next chat opens. It is what is
// left of `interval` once the next contact's opening and typing (`openingAndTyping`) and its
// pause before Enter (`beforeEnter`) are done, and never less than `afterEnter`, the short pause
// that the check after Enter waits.
std::chrono::milliseconds pauseAfterEnter(std::chrono::milliseconds interval,
                                          std::chrono::milliseconds openingAndTyping,
                                          std::chrono::milliseconds beforeEnter,
                                          std::chrono::milliseconds afterEnter);

// The run's pauses, on `clock`. Fast: two pauses drawn on their own. Careful and Custom:
// the short pauses inside a contact, and before each chat opens, what is left of the pause after
// the last Enter, its next opening and typing taken to last what the last contact's did.
class Pacer {
public:
  Pacer(PaceRange pace, LoopClock clock, std::uint32_t seed, PaceRange shortPause = kShortPause);
  // Before a chat opens: waits what is left of the pause after the last Enter, ended early by
  // `stop` (false then). At once for the run's first contact, and at the Fast pace.
  bool beforeOpening(const StopSignal* stop);
  // The pause after typing, before the box is read and Enter pressed; also after a failure.
  void inContact();
  // Enter is being pressed now.
  void enterPressed();
  // The pause between Enter and the check that the message left.
  void afterEnter();

private:
  std::chrono::milliseconds draw(const PaceRange& range);
  void pause(std::chrono::milliseconds d);

  PaceRange pace_;
  PaceRange short_;
  LoopClock clock_;
  std::mt19937 rng_;
  std::optional<LoopClock::Time> lastEnter_;
  std::chrono::milliseconds afterEnter_{0};              // the short pause after the last Enter
  std::chrono::milliseconds openingAndTyping_{0};        // the last contact that reached Enter's
  LoopClock::Time opened_{};                             // when this contact's chat started opening
  std::chrono::milliseconds paused_{0};                  // this contact's pauses so far
  std::optional<std::chrono::milliseconds> beforeEnter_; // drawn with the wait before opening
};

enum class RunEnd { Done, Stopped, BrowserLost, DailyLimit, FailureStreak, JournalFailed };

struct SendHooks {
  // A contact starts (index from 0) and ends; called on the loop's thread.
  std::function<void(std::size_t index, std::size_t total, const WorkItem&)> onContact;
  std::function<void(std::size_t index, std::size_t total, const WorkItem&, const Outcome&)>
      onResult;
  // Enter is about to be pressed: true once that is on record for good. False leaves the contact
  // unsent and ends the run.
  std::function<bool(std::size_t index)> beforeEnter;
  // Asked before chat `index` is opened; it may wait (sending hours, rests, the limit). An answer
  // ends the run there, that contact not reached.
  std::function<std::optional<RunEnd>(std::size_t index)> beforeOpen;
  // Read before each contact starts: a contact in hand is always finished whole. It also ends
  // the wait before a chat opens at the Careful and Custom paces.
  const StopSignal* stop = nullptr;
  PaceRange pace;
  // The clock the pauses are measured and waited on.
  LoopClock clock;
  // This many chats in a row that do not open end the run: the rest would each cost the deadline.
  std::size_t failureStreak = 5;
};

struct RunTally {
  RunEnd end = RunEnd::Done;
  std::size_t sent = 0;
  std::size_t notSent = 0;
  std::size_t uncertain = 0;
  std::size_t reached = 0;    // contacts dealt with, sent or not
  std::vector<Unsent> unsent; // the first kListedUnsent not sent, uncertain ones included
  std::string lostDetail;     // the driver's text when the browser went away
};

// Summaries name this many contacts at most; the results list and the export carry all.
inline constexpr std::size_t kListedUnsent = 200;

// The per-contact loop over itemAt(0) .. itemAt(total - 1). A contact's failure costs at most its
// bounds and the run goes on; a lost browser ends it, leaving the rest unreached.
RunTally sendItems(browser::Page page, std::size_t total,
                   const std::function<WorkItem(std::size_t)>& itemAt,
                   std::string_view webClientUrl, const SendHooks& hooks = {});

// Writes the journal's last run to `path` as CSV, its reasons in `lang`; the path written. A
// failure's detail: the path for a symlink, "<path>: <system's text>" else.
Result<std::string> writeExport(journal::Journal& j, const std::string& path,
                                const std::string& lang);

// The template as a run over `columns` uses it, or why a run refuses it: template_too_long (data
// maxLines, maxChars) or unknown_field (data field). The preview refuses the same.
Result<Template> templateFor(std::string_view text, const Columns& columns);

// A draw of the pause, uniform over the range; exposed so its spread can be checked.
std::chrono::milliseconds drawPause(const PaceRange& pace, std::mt19937& rng);

} // namespace morvel::app
