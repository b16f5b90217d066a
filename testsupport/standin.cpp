/*
 * Plays a chat web client over an HttpServer: sendPage picks a behaviour by phone number and
 * chatPage turns it into HTML whose script imitates a rich text editor. The page reports back with
 * beacons, load times to /timing and sent messages to /record, which the routes add to totals that
 * tests read through the getters. Routes run on the server's thread, so state that changes after
 * construction is guarded by mutex_. A separate listening socket that nobody serves provides the
 * address that never answers.
 */
#include "testsupport/standin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace morvel::testsupport {

namespace {

// Turns each %XX into one byte, so "%2B49" becomes "+49". A percent sign without two characters
// after it is copied as it stands, and a plus sign stays a plus sign.
std::string urlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the decoded number, or an empty string when the target has no phone parameter. The value
// is cut at the next ampersand before decoding, so an encoded %26 stays part of it:
// "/send?phone=%2B49&text=x" gives "+49".
std::string phoneOf(const std::string& target) {
  const auto p = target.find("phone=");
  if (p == std::string::npos)
    return {};
  auto value = target.substr(p + 6);
  return urlDecode(value.substr(0, value.find('&')));
}

// The defaults describe a chat that simply works, so each case in sendPage names only the one
// field in which it differs.
struct ChatOptions {
  bool recordsEnter = true;
  bool paragraphs = false;
  bool draft = false;
  // Sets the script's undoNext flag, which the first undone edit clears, so the second edit stays.
  bool undoesFirstEdit = false;
  // Also sets undoNext, but here the flag is set again after each undone edit, so none stays.
  bool refusesText = false;
  // Replaces setTimeout with a function that never calls back. It takes the place of the counting
  // version, so these pauses are not added to timerMs.
  bool stallsTimers = false;
  bool dropsChatOnEnter = false;
  // While this image request hangs, the page's load event cannot fire, so no /timing report is
  // sent either.
  std::string neverLoads = {}; // an address that never answers, loaded by the page
};

// Shift+Enter breaks the line; Enter hands the box's text to /record and empties the box, as the
// real client does when it sends.
std::string chatPage(const ChatOptions& o) {
  // Options are written into the script as JavaScript literals, so a page keeps the behaviour it
  // was served with; a later set() affects only later requests.
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // The script holds the accepted text apart from the DOM, in saved for the plain box and in lines
  // for the paragraph box. An input event that comes without focus, or while undoNext is set, is
  // redrawn from that state and so vanishes. In paragraph mode, typing "a", Shift+Enter and "b"
  // gives lines ["a", "b"] and the sent text "a\nb", while any deletion empties the whole box. On
  // Enter the beacon goes out before the box is cleared or the chat removed, since the text is
  // read from them.
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>chat</title></head>
<body><div id="main"><header>chat</header><div contenteditable="true" id="box"></div></div>
)") + (o.neverLoads.empty() ? "" : "<img src=\"" + o.neverLoads + "\">\n") +
         R"(<script>
const phone = new URLSearchParams(location.search).get("phone");
// The page's own time, from navigation start to its load event.
addEventListener("load", () =>
  navigator.sendBeacon("/timing", JSON.stringify({ phone, ms: performance.now() })));
// The typing script's own pauses, so benchmarks can take them out of the run's time.
let timerMs = 0;
const setTimer = window.setTimeout;
window.setTimeout = (f, ms, ...rest) => { timerMs += ms || 0; return setTimer(f, ms, ...rest); };
if ()" + flag(o.stallsTimers) +
         R"() window.setTimeout = () => 0;
const box = document.getElementById("box");
const recordsEnter = )" +
         flag(o.recordsEnter) + R"(;
const paragraphs = )" +
         flag(o.paragraphs) + R"(;
const refusesText = )" +
         flag(o.refusesText) + R"(;
const dropsChatOnEnter = )" +
         flag(o.dropsChatOnEnter) + R"(;
let undoNext = )" +
         flag(o.undoesFirstEdit || o.refusesText) + R"(;
// A line break at the very end is held by a placeholder <br> that innerText counts as a line.
window.boxText = () => {
  if (paragraphs) return lines.join("\n");
  const t = box.innerText.replace(/\u00a0/g, " ");
  return box.lastChild && box.lastChild.nodeName === "BR" && t.endsWith("\n") ? t.slice(0, -1) : t;
};
// The editor's own state: the paragraph box keeps lines, the plain box its last accepted content.
let lines = [""];
let saved = )" +
         (o.draft ? "\"unsent draft \"" : "\"\"") + R"(;
const esc = (t) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/ /g, "&nbsp;");
const redraw = () => {
  if (!paragraphs) { box.innerHTML = saved; return; }
  box.innerHTML = lines.map((l) => "<p>" + (l === "" ? "<br>" :
      esc(l).replace(/😀/g, '<img alt="😀" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">')) +
      "</p>").join("");
  const caret = document.createRange();
  caret.selectNodeContents(box.lastChild);
  caret.collapse(false);
  getSelection().removeAllRanges();
  getSelection().addRange(caret);
};
let focused = false;
box.addEventListener("focus", () => { focused = true; });
box.addEventListener("blur", () => { focused = false; });
redraw();
box.addEventListener("input", (e) => {
  if (!focused || (undoNext && e.inputType)) {
    if (e.inputType) undoNext = refusesText;
    redraw();
    return;
  }
  if (!paragraphs) { saved = box.innerHTML; return; }
  if (e.inputType === "insertText") lines[lines.length - 1] += e.data;
  else if (e.inputType && e.inputType.startsWith("delete")) lines = [""];
  if (e.inputType) redraw();
});
box.addEventListener("keydown", (e) => {
  if (e.key !== "Enter") return;
  e.preventDefault();
  if (e.shiftKey) {
    if (!focused) return;
    if (paragraphs) { lines.push(""); redraw(); } else document.execCommand("insertLineBreak");
    return;
  }
  if (!recordsEnter) return;
  navigator.sendBeacon("/record", JSON.stringify({ phone, text: boxText(), timerMs }));
  if (dropsChatOnEnter) { document.getElementById("main").remove(); return; }
  lines = [""];
  saved = "";
  redraw();
});
</script></body></html>)";
}

} // namespace

StandIn::StandIn(std::string publicUrl, Chat usual)
    : publicUrl_(std::move(publicUrl)), usual_(usual) {
  // The socket listens but accept() is never called on it: the kernel completes connections into
  // the backlog, and the client then waits for a reply that does not come.
  silentSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port asks the system for a free one, and getsockname overwrites address with the
  // port chosen. Each call runs only if those before it succeeded.
  if (silentSocket_ < 0 || ::bind(silentSocket_, reinterpret_cast<sockaddr*>(&address), length) ||
      ::listen(silentSocket_, 64) ||
      ::getsockname(silentSocket_, reinterpret_cast<sockaddr*>(&address), &length)) {
    // Saved first because close() may change errno. The socket is closed here because a throwing
    // constructor never reaches the destructor.
    const int error = errno;
    if (silentSocket_ >= 0)
      ::close(silentSocket_);
    throw std::system_error(error, std::generic_category(), "silent listener");
  }
  silentPort_ = ntohs(address.sin_port);
  server_.route("/", [](const Request&) {
    return Response{200, "text/html; charset=utf-8",
                    "<!doctype html><title>login</title><p>scan the code</p>"};
  });
  server_.route("/send", [this](const Request& r) { return sendPage(r); });
  // Reads only ms, so it serves both the chat page, which also sends its phone, and the link page,
  // which does not. A chat reached through the link therefore adds two load times.
  server_.route("/timing", [this](const Request& r) {
    auto j = nlohmann::json::parse(r.body);
    std::lock_guard lock(mutex_);
    pageMs_ += j["ms"].get<double>();
    return Response{204, "text/plain", ""};
  });
  server_.route("/record", [this](const Request& r) {
    auto j = nlohmann::json::parse(r.body);
    std::lock_guard lock(mutex_);
    deliveries_.push_back(
        {j["phone"].get<std::string>(), j["text"].get<std::string>(), j["timerMs"].get<double>()});
    return Response{204, "text/plain", ""};
  });
}

// Read afresh for each /send request, so it can be switched between messages.
void StandIn::setLinkFirst(bool linkFirst) {
  std::lock_guard lock(mutex_);
  linkFirst_ = linkFirst;
}

StandIn::~StandIn() {
  ::close(silentSocket_);
}

// The key must be the decoded number, such as "+49" rather than "%2B49", because sendPage looks up
// what phoneOf returns. Setting a number again replaces its behaviour.
void StandIn::set(const std::string& phone, Chat behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_[phone] = behaviour;
}

// Beacons arrive asynchronously, so a message may show up here shortly after the Enter that sent
// it.
std::vector<Delivery> StandIn::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

// Grows only when a load report arrives; the login page and the Never page send none.
double StandIn::pageMs() const {
  std::lock_guard lock(mutex_);
  return pageMs_;
}

// Taken from the server's log, so a chat opened through the link appears twice, the second time
// with "&open=1".
std::vector<std::string> StandIn::sendTargets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests())
    if (r.path() == "/send")
      out.push_back(r.target);
  return out;
}

// Runs on the server's thread. The behaviour map and linkFirst_ are read under the lock, while
// usual_ and publicUrl_ stay as constructed and need none.
Response StandIn::sendPage(const Request& r) {
  const std::string phone = phoneOf(r.target);
  Chat behaviour = usual_;
  {
    std::lock_guard lock(mutex_);
    if (auto it = behaviour_.find(phone); it != behaviour_.end())
      behaviour = it->second;
  }
  // The marker tells the second visit from the first: "/send?phone=49" gets the link page, whose
  // link leads to "/send?phone=49&open=1", and that request goes on to the chat.
  const bool linkFollowed = r.target.find("&open=1") != std::string::npos;
  bool viaLink = behaviour == Chat::ViaLink;
  {
    std::lock_guard lock(mutex_);
    // Never and NeverLoads are left out so that their own page is what the first request meets.
    viaLink = viaLink || (linkFirst_ && behaviour != Chat::Never && behaviour != Chat::NeverLoads);
  }
  if (viaLink && !linkFollowed)
    return {200, "text/html; charset=utf-8",
            "<!doctype html><p>Continue to chat</p><a href=\"" +
                (publicUrl_.empty() ? url() : publicUrl_) + r.target +
                "&open=1\">open chat</a><script>addEventListener('load', () => "
                "navigator.sendBeacon('/timing', JSON.stringify({ ms: performance.now() })));"
                "</script>"};
  const auto page = [](const ChatOptions& o) {
    return Response{200, "text/html; charset=utf-8", chatPage(o)};
  };
  switch (behaviour) {
  // Reached only once the link has been followed; from there the chat is an ordinary one.
  case Chat::ViaLink:
    return page({});
  case Chat::Never:
    return {200, "text/html; charset=utf-8",
            "<!doctype html><p>Phone number shared via url is invalid.</p>"};
  case Chat::IgnoresEnter:
    return page({.recordsEnter = false});
  case Chat::Paragraphs:
    return page({.paragraphs = true});
  case Chat::Draft:
    return page({.draft = true});
  case Chat::UndoesFirstEdit:
    return page({.undoesFirstEdit = true});
  case Chat::RefusesText:
    return page({.refusesText = true});
  case Chat::StallsTyping:
    return page({.stallsTimers = true});
  case Chat::DropsChatOnEnter:
    return page({.dropsChatOnEnter = true});
  case Chat::NeverLoads:
    return page({.neverLoads = "http://127.0.0.1:" + std::to_string(silentPort_) + "/never"});
  case Chat::Opens:
    break;
  }
  return page({});
}

} // namespace morvel::testsupport
