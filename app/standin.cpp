/*
 * Serves test pages in place of the web client and records what the browser does with them. A
 * request to /send gets a page chosen by the behaviour set for its phone, or by the usual one. The
 * scripts in those pages report back with beacons: /timing adds up load times and /record stores
 * each text sent with Enter. One mutex guards the behaviours, the deliveries and the time total,
 * which the handlers and the test's own calls share.
 */
#include "app/standin.h"

#include <nlohmann/json.hpp>

namespace morvel::app::test {

namespace {

// A '%' without two characters after it is copied as it is, and '+' is not turned into a space.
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

std::string phoneOf(const std::string& target) {
  const auto p = target.find("phone=");
  if (p == std::string::npos)
    return {};
  auto value = target.substr(p + 6);
  // Cut at '&' before decoding, so an encoded %26 stays part of the value: `phone=1%262&text=hi`
  // gives "1&2".
  return urlDecode(value.substr(0, value.find('&')));
}

// Shift+Enter breaks the line; Enter hands the box's text to /record and empties the box, as the
// real client does when it sends.
std::string chatPage(bool recordsEnter) {
  // `recordsEnter` is spliced in as a JavaScript literal. When it is false, Enter is still
  // swallowed but the text stays in the box and nothing is reported. `timerMs` adds up the delays
  // asked for, not the time that really passed.
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>chat</title></head>
<body><div id="main"><header>chat</header><div contenteditable="true" id="box"></div></div>
<script>
const phone = new URLSearchParams(location.search).get("phone");
navigator.sendBeacon("/timing", JSON.stringify({ phone, ms: performance.now() }));
// The typing script's own pauses, so benchmarks can take them out of the run's time.
let timerMs = 0;
const setTimer = window.setTimeout;
window.setTimeout = (f, ms, ...rest) => { timerMs += ms || 0; return setTimer(f, ms, ...rest); };
const box = document.getElementById("box");
// A line break at the very end is held by a placeholder <br> that innerText counts as a line.
window.boxText = () => {
  const t = box.innerText.replace(/\u00a0/g, " ");
  return box.lastChild && box.lastChild.nodeName === "BR" && t.endsWith("\n") ? t.slice(0, -1) : t;
};
const recordsEnter = )") +
         (recordsEnter ? "true" : "false") + R"(;
box.addEventListener("keydown", (e) => {
  if (e.key !== "Enter") return;
  e.preventDefault();
  if (e.shiftKey) { document.execCommand("insertLineBreak"); return; }
  if (!recordsEnter) return;
  navigator.sendBeacon("/record", JSON.stringify({ phone, text: boxText(), timerMs }));
  box.innerHTML = "";
});
</script></body></html>)";
}

} // namespace

// The handlers capture `this`, so the object must stay at its address while the server can call
// them.
StandIn::StandIn(std::string publicUrl, Chat usual) : publicUrl_(std::move(publicUrl)), usual_(usual) {
  server_.route("/", [](const testsupport::Request&) {
    return testsupport::Response{200, "text/html; charset=utf-8",
                                 "<!doctype html><title>login</title><p>scan the code</p>"};
  });
  server_.route("/send", [this](const testsupport::Request& r) { return sendPage(r); });
  server_.route("/timing", [this](const testsupport::Request& r) {
    auto j = nlohmann::json::parse(r.body);
    std::lock_guard lock(mutex_);
    // Reads only `ms`, because the page with the link sends no phone.
    pageMs_ += j["ms"].get<double>();
    return testsupport::Response{204, "text/plain", ""};
  });
  server_.route("/record", [this](const testsupport::Request& r) {
    auto j = nlohmann::json::parse(r.body);
    std::lock_guard lock(mutex_);
    deliveries_.push_back(
        {j["phone"].get<std::string>(), j["text"].get<std::string>(), j["timerMs"].get<double>()});
    return testsupport::Response{204, "text/plain", ""};
  });
}

// `phone` must be in decoded form, as phoneOf returns it. A later call for the same phone replaces
// the earlier behaviour, from the next /send request on.
void StandIn::set(const std::string& phone, Chat behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_[phone] = behaviour;
}

std::vector<Delivery> StandIn::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

// A sum over the pages that reported, so a chat opened through the link counts twice, once for
// each page.
double StandIn::pageMs() const {
  std::lock_guard lock(mutex_);
  return pageMs_;
}

// Targets are returned still encoded, and following the link adds a second one ending in
// "&open=1".
std::vector<std::string> StandIn::sendTargets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests())
    if (r.path() == "/send")
      out.push_back(r.target);
  return out;
}

testsupport::Response StandIn::sendPage(const testsupport::Request& r) {
  const std::string phone = phoneOf(r.target);
  // Copied out under the lock, so the page is built without holding it.
  Chat behaviour = usual_;
  {
    std::lock_guard lock(mutex_);
    if (auto it = behaviour_.find(phone); it != behaviour_.end())
      behaviour = it->second;
  }
  // The link repeats the request's own target with this marker added, which is how the second
  // visit gets the chat instead of the link again.
  const bool linkFollowed = r.target.find("&open=1") != std::string::npos;
  switch (behaviour) {
  case Chat::ViaLink:
    if (!linkFollowed)
      return {200, "text/html; charset=utf-8",
              "<!doctype html><p>Continue to chat</p><a href=\"" +
                  (publicUrl_.empty() ? url() : publicUrl_) + r.target +
                  "&open=1\">open chat</a><script>navigator.sendBeacon('/timing', "
                  "JSON.stringify({ ms: performance.now() }));</script>"};
    return {200, "text/html; charset=utf-8", chatPage(true)};
  case Chat::Never:
    return {200, "text/html; charset=utf-8",
            "<!doctype html><p>Phone number shared via url is invalid.</p>"};
  case Chat::IgnoresEnter:
    return {200, "text/html; charset=utf-8", chatPage(false)};
  case Chat::Opens:
    break;
  }
  return {200, "text/html; charset=utf-8", chatPage(true)};
}

} // namespace morvel::app::test
