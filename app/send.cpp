#include "app/app.h"
#include "app/internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <utility>

namespace morvel::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kQueryLimit = 10s;  // the link step, and the chat step
constexpr auto kLoadLimit = 30s;   // a navigation with the load of its page
constexpr auto kCheckLimit = 10s;  // each read of the box
constexpr auto kTypingLimit = 10s; // the typing call, plus kTypingPerLine for every line
constexpr auto kTypingPerLine = 300ms;

// Lines go out one at a time and at once, so a user watching the terminal sees each contact as
// it starts even when stdout is a pipe.
void printLine(const std::string& line) {
  const std::string out = escapeControls(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Appends `text` with every byte that `keep` refuses written as `prefix` and two hex digits.
void appendEscaped(std::string& out, std::string_view text, bool (*keep)(unsigned char),
                   std::string_view prefix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

std::string hostOf(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos)
    url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find('/')));
}

// Reads the chat's box as a person reads it: text; a <br> as a line break; a new line where a
// block (p, div) starts after earlier text; an image as its alt text; a final break that only
// holds the caret is not a line. No-break spaces read as spaces. Null when there is no box.
// With `lines`, says instead whether any of them is still in the box: "held", "sent" or "missing".
const std::string kReadBox = withChatBox(R"JS(function (lines) {
  const box = document.querySelector(CHAT_BOX);
  if (!box) {
    return lines ? "missing" : null;
  }
  let text = "";
  let newBlock = false;
  let lastWasBreak = false;
  const put = (s) => {
    if (s === "") return;
    if (newBlock && text !== "" && !text.endsWith("\n")) text += "\n";
    newBlock = false;
    text += s;
  };
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        put(child.data);
        lastWasBreak = lastWasBreak && child.data === "";
      } else if (child.nodeName === "BR") {
        put("\n");
        lastWasBreak = true;
      } else if (child.nodeName === "IMG") {
        put(child.getAttribute("alt") || "");
        lastWasBreak = false;
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const block = child.nodeName === "P" || child.nodeName === "DIV";
        if (block) newBlock = true;
        walk(child);
        if (block) newBlock = true;
      }
    }
  };
  walk(box);
  if (lastWasBreak && text.endsWith("\n")) text = text.slice(0, -1);
  text = text.replace(/\u00a0/g, " ");
  if (!lines) return text;
  return lines.some((line) => text.includes(line.trim())) ? "held" : "sent";
})JS");

// Selects everything inside the box and deletes it, as a user would.
const std::string kEmptyBox = withChatBox(R"JS(function () {
  const box = document.querySelector(CHAT_BOX);
  if (!box) {
    return false;
  }
  box.focus();
  const all = document.createRange();
  all.selectNodeContents(box);
  getSelection().removeAllRanges();
  getSelection().addRange(all);
  document.execCommand("delete", false);
  box.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
})JS");

// Lines the typing script puts into the box, for checking after Enter that they left it.
std::vector<std::string> typedLines(const std::string& message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos)
      end = message.size();
    std::string line = message.substr(start, end - start);
    if (!isBlankLine(line))
      lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

struct Miss {
  std::string_view code;
  std::string detail;
};

// A lost browser ends the run; every other failure of a step concerns this contact only.
template <typename F> std::optional<std::string> contactStep(F&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const browser::ConnectionLost&) {
    throw;
  } catch (const browser::TargetClosed&) {
    throw;
  } catch (const browser::ScriptException&) {
    // A script's error text and stack are the web page's, not words for the user: the reason's
    // code says what failed.
    return std::string();
  } catch (const browser::Error& e) {
    return e.what();
  }
}

// Opens the contact's chat: navigation and load, then "#main", or first the link into it that some
// client versions show on an intermediate page. One query waits for whichever of the two comes
// first, so a chat that is there is used at once and one that never opens costs one limit.
std::optional<Miss> openChat(browser::Page& page, const std::string& address,
                             const std::string& linkSelector) {
  auto failed = contactStep([&] {
    auto loading = page.withTimeout(kLoadLimit);
    loading.navigate(address);
    loading.waitLoad();

    auto limited = page.withTimeout(kQueryLimit);
    if (auto link = limited.findElementUnless(linkSelector, std::string(kChatSelector))) {
      // The chat's document commits a while after the click; waitLoad alone would still see the
      // intermediate page, loaded.
      const browser::DocumentMark intermediate = page.mark();
      limited.clickElement(*link);
      page.withTimeout(kLoadLimit).waitLoadAfter(intermediate);
      page.withTimeout(kQueryLimit).findElement(std::string(kChatSelector));
    }
  });
  if (failed)
    return Miss{kChatFailed, std::move(*failed)};
  return std::nullopt;
}

// Types the message, then reads the box before Enter; a box that does not hold exactly what the
// typing rules give is emptied and typed once more, and never sent otherwise.
std::optional<Miss> typeAndSend(browser::Page& page, const std::string& message, Pacer& pacer,
                                const std::function<bool()>& beforeEnter, bool& enterPressed) {
  const auto pause = [&] { pacer.inContact(); };
  const std::string expected = expectedBoxText(message);
  const auto lineCount = static_cast<int>(std::count(message.begin(), message.end(), '\n')) + 1;
  const auto typingLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
      kTypingLimit + lineCount * kTypingPerLine);
  const auto emptyBox = [&] {
    // Best effort: what it cannot empty is never sent either.
    contactStep([&] { page.withTimeout(kCheckLimit).evaluateScript(kEmptyBox, nullptr); });
  };

  for (int attempt = 0;; ++attempt) {
    if (attempt > 0)
      emptyBox();
    if (auto failed = contactStep([&] {
          auto typing = page.withTimeout(typingLimit);
          typeMessage(typing, message);
        })) {
      emptyBox();
      pause();
      return Miss{kTypingFailed, std::move(*failed)};
    }
    pause();
    nlohmann::json held;
    if (auto failed = contactStep(
            [&] { held = page.withTimeout(kCheckLimit).evaluateScript(kReadBox, nullptr); })) {
      emptyBox();
      pause();
      return Miss{kIncomplete, std::move(*failed)};
    }
    if (held.is_string() && held.get<std::string>() == expected)
      break;
    if (attempt == 1) {
      emptyBox();
      pause();
      return Miss{kIncomplete, {}};
    }
  }

  if (!beforeEnter()) {
    // Without Enter on record a crash could send this message twice: it is not sent at all.
    emptyBox();
    return Miss{kNotRecorded, {}};
  }
  enterPressed = true;
  pacer.enterPressed();
  // The check below tells whether it left.
  contactStep([&] { page.withTimeout(kCheckLimit).pressKey("Enter"); });
  pacer.afterEnter();

  // After Enter the web client empties the box; text still in it was not sent.
  nlohmann::json state;
  if (auto failed = contactStep([&] {
        state = page.withTimeout(kCheckLimit)
                    .evaluateScript(kReadBox, nlohmann::json::array({typedLines(message)}));
      }))
    return Miss{kUnconfirmed, std::move(*failed)};
  if (state == "missing")
    return Miss{kBoxMissing, {}};
  if (state != "sent")
    return Miss{kStillInBox, {}};
  return std::nullopt;
}

} // namespace

std::string sendAddress(std::string_view webClientUrl, std::string_view phone) {
  if (phone.starts_with('+'))
    phone.remove_prefix(1);
  std::string out(webClientUrl);
  out += "/send?phone=";
  appendEscaped(out, phone, isUnreserved, "%");
  return out;
}

std::string chatLinkSelector(std::string_view webClientUrl) {
  std::string needle = hostOf(webClientUrl) + "/send";
  std::string quoted;
  for (char c : needle) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return "a[href*=\"" + quoted + "\"]";
}

std::chrono::milliseconds drawPause(const PaceRange& pace, std::mt19937& rng) {
  std::uniform_int_distribution<std::int64_t> draw(pace.min.count(),
                                                   std::max(pace.min, pace.max).count());
  return std::chrono::milliseconds(draw(rng));
}

std::chrono::milliseconds pauseAfterEnter(std::chrono::milliseconds interval,
                                          std::chrono::milliseconds openingAndTyping,
                                          std::chrono::milliseconds beforeEnter,
                                          std::chrono::milliseconds afterEnter) {
  return std::max(afterEnter, interval - openingAndTyping - beforeEnter);
}

Pacer::Pacer(PaceRange pace, LoopClock clock, std::uint32_t seed, PaceRange shortPause)
    : pace_(pace), short_(shortPause), clock_(std::move(clock)), rng_(seed) {}

std::chrono::milliseconds Pacer::draw(const PaceRange& range) {
  return drawPause(range, rng_);
}

void Pacer::pause(std::chrono::milliseconds d) {
  clock_.waitUntil(clock_.now() + d, nullptr);
}

bool Pacer::beforeOpening(const StopSignal* stop) {
  beforeEnter_.reset();
  if (pace_.span == PaceSpan::EnterToEnter && lastEnter_) {
    const auto interval = draw(pace_);
    beforeEnter_ = draw(short_);
    const auto wait = app::pauseAfterEnter(interval, openingAndTyping_, *beforeEnter_, afterEnter_);
    if (!clock_.waitUntil(*lastEnter_ + wait, stop))
      return false;
  }
  opened_ = clock_.now();
  paused_ = std::chrono::milliseconds(0);
  return true;
}

void Pacer::inContact() {
  std::chrono::milliseconds d;
  if (pace_.span == PaceSpan::EachPause)
    d = draw(pace_);
  else if (beforeEnter_)
    d = *std::exchange(beforeEnter_, std::nullopt);
  else
    d = draw(short_);
  paused_ += d;
  pause(d);
}

void Pacer::enterPressed() {
  lastEnter_ = clock_.now();
  openingAndTyping_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(*lastEnter_ - opened_) - paused_;
}

void Pacer::afterEnter() {
  afterEnter_ = draw(pace_.span == PaceSpan::EachPause ? pace_ : short_);
  pause(afterEnter_);
}

RunTally sendItems(browser::Page page, std::size_t total,
                   const std::function<WorkItem(std::size_t)>& itemAt,
                   std::string_view webClientUrl, const SendHooks& hooks) {
  // The run's own generator, for its pauses.
  Pacer pacer(hooks.pace, hooks.clock, std::random_device{}());
  const std::string linkSelector = chatLinkSelector(webClientUrl);
  RunTally tally;
  std::size_t failuresInARow = 0;

  for (std::size_t index = 0; index < total; ++index) {
    if (hooks.stop && hooks.stop->requested()) {
      tally.end = RunEnd::Stopped;
      break;
    }
    const WorkItem item = itemAt(index);
    if (item.skip.empty() && !pacer.beforeOpening(hooks.stop)) {
      tally.end = RunEnd::Stopped;
      break;
    }
    if (item.skip.empty() && hooks.beforeOpen) {
      if (const auto end = hooks.beforeOpen(index)) {
        tally.end = *end;
        break;
      }
    }
    if (hooks.onContact)
      hooks.onContact(index, total, item);
    printLine("📨 发送给 " + std::string(item.name) + " (" + std::string(item.phone) + ")");
    std::optional<Miss> miss;
    bool enterPressed = false;
    if (!item.skip.empty()) {
      miss = Miss{item.skip, item.skipDetail};
    } else {
      try {
        miss = openChat(page, sendAddress(webClientUrl, item.number), linkSelector);
        if (!miss)
          miss = typeAndSend(
              page, item.message, pacer,
              [&] { return !hooks.beforeEnter || hooks.beforeEnter(index); }, enterPressed);
      } catch (const browser::ConnectionLost& e) {
        miss = Miss{kBrowserLost, e.what()};
      } catch (const browser::TargetClosed& e) {
        miss = Miss{kBrowserLost, e.what()};
      }
    }
    if (miss && miss->code == kNotRecorded) {
      // The contact stays as the journal has it, not reached; nothing after it is either.
      tally.end = RunEnd::JournalFailed;
      break;
    }
    Outcome outcome;
    ++tally.reached;
    if (miss) {
      // Any failure after Enter may have sent it: even text still in the box, which the web client
      // may clear only late.
      const bool uncertain = enterPressed;
      outcome = {std::string(miss->code), std::move(miss->detail), uncertain};
      printLine("❌ " + reasonLine(outcome));
      (outcome.uncertain ? tally.uncertain : tally.notSent)++;
      if (tally.unsent.size() < kListedUnsent)
        tally.unsent.push_back({Contact{std::string(item.name), std::string(item.phone)}, outcome});
    } else {
      ++tally.sent;
    }
    if (hooks.onResult)
      hooks.onResult(index, total, item, outcome);
    if (outcome.code == kBrowserLost) {
      tally.end = RunEnd::BrowserLost;
      tally.lostDetail = outcome.detail;
      break;
    }
    if (item.skip.empty())
      failuresInARow = outcome.code == kChatFailed ? failuresInARow + 1 : 0;
    if (hooks.failureStreak > 0 && failuresInARow >= hooks.failureStreak && index + 1 < total) {
      tally.end = RunEnd::FailureStreak;
      break;
    }
  }
  return tally;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(
      out, text, [](unsigned char c) { return c >= 0x20 && c != 0x7F; }, "\\x");
  return out;
}

} // namespace morvel::app
