#include "browser/browser.h"
#include "browser/connection.h"

#include <thread>

namespace morvel::browser {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What an operation gets when its caller set no deadline: nothing on a page waits for ever.
constexpr auto kDefaultLimit = 60s;
Deadline orDefault(Deadline deadline) {
  return deadline ? deadline : Deadline(Clock::now() + kDefaultLimit);
}

void pause(std::chrono::milliseconds length, Deadline deadline) {
  auto until = Clock::now() + length;
  if (deadline && *deadline <= until) {
    std::this_thread::sleep_until(*deadline);
    throw DeadlineExceeded();
  }
  std::this_thread::sleep_until(until);
}

std::string exceptionText(const json& details) {
  const json exception = details.value("exception", json::object());
  if (exception.contains("description"))
    return exception["description"].get<std::string>();
  if (exception.contains("value"))
    return exception["value"].is_string() ? exception["value"].get<std::string>()
                                          : exception["value"].dump();
  return details.value("text", std::string("exception"));
}

struct Backoff {
  std::chrono::milliseconds first, max;
};
constexpr Backoff kScriptBackoff{60ms, 3000ms};
// Waits that must notice a new document quickly poll the new context in short steps.
constexpr Backoff kQuickBackoff{5ms, 40ms};
// How long a call waits for the tab to name its new context before finding the global itself.
constexpr auto kContextWait = 200ms;

// Runs `attempt` again while the page's context is being replaced: at once, then after pauses
// that double up to the backoff's maximum.
// A tab that stays without a page that long is not swapping renderers.
constexpr auto kSwapLimit = 10s;

// The one place that decides whether a failure means "try again": only a context replaced under
// the call, or a tab briefly without a page while it swaps renderers, is retried.
enum class Retry { No, ContextLost, Swapping };
Retry classify(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DetachedForSwap&) {
    return Retry::Swapping;
  } catch (const ContextLost&) {
    return Retry::ContextLost;
  } catch (...) {
    return Retry::No;
  }
}

template <typename F>
auto retryLostContext(TabState& tab, Backoff backoff, Deadline deadline, F attempt) {
  auto wait = backoff.first;
  // Since when the tab has had no page to talk to; min while it has one.
  auto detachedSince = Clock::time_point::min();
  for (int tries = 0;; ++tries) {
    const int context = tab.snapshot().contextId;
    try {
      return attempt();
    } catch (const Error&) {
      const Retry retry = classify(std::current_exception());
      if (retry == Retry::No)
        throw;
      if (retry == Retry::ContextLost)
        detachedSince = Clock::time_point::min();
      else if (detachedSince == Clock::time_point::min())
        detachedSince = Clock::now();
      else if (Clock::now() - detachedSince > kSwapLimit)
        throw;
    }
    if (tries == 0)
      continue;
    // The new document's context ends the pause as soon as it is created.
    const auto until = Clock::now() + wait;
    const bool last = deadline && *deadline <= until;
    if (!tab.waitUntil(
            [&](const TabState::Snapshot& s) { return s.contextId != 0 && s.contextId != context; },
            last ? *deadline : until) &&
        last)
      throw DeadlineExceeded();
    wait = std::min(wait * 2, backoff.max);
  }
}

// The default context's id when the tab's events have named it, else the global object found by
// asking: either binds `this` to the page's global object in Runtime.callFunctionOn.
json globalTarget(Session& session, Deadline deadline) {
  // Between two documents the tab briefly has no context; the new one is usually moments away.
  auto known = [](const TabState::Snapshot& s) { return s.contextId != 0; };
  auto until = Clock::now() + kContextWait;
  if (deadline && *deadline < until)
    until = *deadline;
  if (session.tab().waitUntil(known, until))
    if (int context = session.tab().snapshot().contextId; context != 0)
      return {{"executionContextId", context}};
  json reply = session.call("Runtime.evaluate", {{"expression", "globalThis"}}, deadline);
  std::string objectId = reply["result"].value("objectId", std::string());
  if (objectId.empty())
    throw ContextLost(0, "no global object in the page's context");
  return {{"objectId", objectId}};
}

json callArguments(const json& args) {
  json list = json::array();
  if (args.is_array()) {
    for (const auto& arg : args)
      list.push_back({{"value", arg}});
  } else if (!args.is_null()) {
    list.push_back({{"value", args}});
  }
  return list;
}

// Calls `function` with `this` bound to `target` (an objectId or the global object of an
// executionContextId); throws ScriptException on an exception.
json callOn(Session& session, json target, const std::string& function, const json& args,
            bool byValue, Deadline deadline) {
  target.update({{"functionDeclaration", function},
                 {"arguments", callArguments(args)},
                 {"awaitPromise", true},
                 {"returnByValue", byValue}});
  json reply = session.call("Runtime.callFunctionOn", target, deadline);
  if (reply.contains("exceptionDetails"))
    throw ScriptException(exceptionText(reply["exceptionDetails"]));
  return reply.value("result", json::object());
}

json objectTarget(const std::string& objectId) {
  return {{"objectId", objectId}};
}

// With `otherwise`, a match of it ends the wait with true instead of an element.
constexpr const char* kFindScript = R"js(function(selector, limit, otherwise) {
  const match = () =>
    (otherwise && document.querySelector(otherwise) !== null) || document.querySelector(selector);
  const first = match();
  if (first) return first;
  return new Promise(resolve => {
    let timer = 0, poll = 0;
    const observer = new MutationObserver(() => check());
    const finish = el => {
      observer.disconnect(); clearTimeout(timer); clearInterval(poll); resolve(el);
    };
    const check = () => { const el = match(); if (el) finish(el); };
    observer.observe(document, {childList: true, subtree: true, attributes: true});
    // Some matches change without a mutation (e.g. :checked); a slow poll catches those.
    poll = setInterval(check, 100);
    if (limit >= 0) timer = setTimeout(() => finish(null), limit);
  });
})js";

// The element's tag with its attributes, as errors name it.
constexpr std::string_view kDescribe = R"js((el) => {
  let s = '<' + el.localName;
  for (const a of el.attributes) s += ' ' + a.name + '="' + a.value + '"';
  return s + '>';
})js";

const std::string kDescribeScript = "function() { return (" + std::string(kDescribe) + ")(this); }";

// A state that ends the click carries the element's description for the error.
const std::string kClickPointScript =
    "async function() {\nconst describe = " + std::string(kDescribe) + ";\n" + R"js(
  const el = this;
  if (!el.isConnected) return {state: 'detached', description: describe(el)};
  const frame = () => new Promise(done => {
    // Hidden tabs get no animation frames: there a frame's length stands in for one, and the
    // longer timer keeps a tab hidden mid-check from stalling it.
    let over = false;
    const end = () => { if (!over) { over = true; done(); } };
    requestAnimationFrame(end);
    setTimeout(end, document.hidden ? 16 : 100);
  });
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || el.getClientRects().length === 0) return {state: 'wait'};
  const box = () => JSON.stringify(el.getBoundingClientRect());
  const before = box();
  await frame();
  await frame();
  if (box() !== before) return {state: 'wait'};
  // Not documentElement's client size: in quirks mode that is the whole document's.
  const vw = visualViewport ? visualViewport.width : innerWidth;
  const vh = visualViewport ? visualViewport.height : innerHeight;
  const r = el.getBoundingClientRect();
  if (r.top < 0 || r.left < 0 || r.bottom > vh || r.right > vw)
    el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  let point = null;
  for (const q of el.getClientRects()) {
    const x0 = Math.max(q.left, 0), y0 = Math.max(q.top, 0);
    const x1 = Math.min(q.right, vw), y1 = Math.min(q.bottom, vh);
    if (x1 > x0 && y1 > y0) { point = {x: (x0 + x1) / 2, y: (y0 + y1) / 2}; break; }
  }
  if (!point) return {state: 'noshape', description: describe(el)};
  if (style.pointerEvents === 'none') return {state: 'nopointer', description: describe(el)};
  const hit = document.elementFromPoint(point.x, point.y);
  if (!hit || (hit !== el && !el.contains(hit))) return {state: 'covered'};
  const enabled = !(el.matches && el.matches(':disabled'));
  return {state: 'ok', x: point.x, y: point.y, enabled};
})js";

constexpr const char* kEnabledScript = R"js(function() {
  return !(this.matches && this.matches(':disabled'));
})js";

} // namespace

Page::Page(std::shared_ptr<Session> session, std::optional<Clock::time_point> deadline)
    : session_(std::move(session)), deadline_(deadline) {}

Page Page::withTimeout(std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  if (deadline_ && *deadline_ < deadline)
    deadline = *deadline_;
  return Page(session_, deadline);
}

void Page::navigate(const std::string& url) {
  const Deadline deadline = orDefault(deadline_);
  TabState::Snapshot before;
  json reply = retryLostContext(session_->tab(), kQuickBackoff, deadline, [&] {
    // A tab whose frames were all seen to stop loading has nothing to stop.
    if (!session_->tab().snapshot().idle)
      session_->call("Page.stopLoading", json::object(), deadline);
    before = session_->tab().snapshot();
    return session_->call("Page.navigate", {{"url", url}}, deadline);
  });
  std::string errorText = reply.value("errorText", std::string());
  if (!errorText.empty())
    throw Error("navigation failed: " + errorText);
  std::string loaderId = reply.value("loaderId", std::string());
  if (loaderId.empty())
    return; // same document: nothing to commit
  // A response that commits nothing (a download, 204) only stops the loading. The stop must
  // follow a start seen after `before`: the previous page's own stop may still be on its way.
  session_->tab().waitFor(
      [&](const TabState::Snapshot& s) {
        return s.lastLoaderId == loaderId ||
               (s.stops > before.stops && s.startsAtLastStop > before.starts);
      },
      deadline);
}

void Page::waitLoad() {
  const Deadline deadline = orDefault(deadline_);
  TabState& tab = session_->tab();
  // The tab's events tell whether the committed document has fired its load event; asking the
  // page instead would race the document swap right after a navigation.
  const auto now = tab.snapshot();
  if (now.closed)
    now.closed->raise();
  if (!now.lastLoaderId.empty()) {
    tab.waitFor([](const TabState::Snapshot& s) { return s.loadedLoaderId == s.lastLoaderId; },
                deadline);
    return;
  }
  // No commit seen on this tab yet: only the document itself can tell.
  retryLostContext(tab, kQuickBackoff, deadline, [&] {
    // Counted before asking, so a load that fires in between is not missed.
    auto before = tab.snapshot();
    json reply =
        session_->call("Runtime.evaluate",
                       {{"expression", "document.readyState"}, {"returnByValue", true}}, deadline);
    if (reply["result"].value("value", std::string()) == "complete")
      return;
    tab.waitFor([&](const TabState::Snapshot& s) { return s.loads > before.loads; }, deadline);
  });
}

DocumentMark Page::mark() const {
  return {session_->tab().snapshot().commits};
}

void Page::waitLoadAfter(DocumentMark mark) {
  session_->tab().waitFor(
      [&](const TabState::Snapshot& s) {
        return s.commits > mark.commits && s.loadedLoaderId == s.lastLoaderId;
      },
      orDefault(deadline_));
}

namespace {

// The element found, or nullopt when `otherwise` matched first.
std::optional<Element> find(Session& session, const std::string& selector,
                            const std::optional<std::string>& otherwise, Deadline deadline) {
  TabState& tab = session.tab();
  return retryLostContext(tab, kQuickBackoff, deadline, [&]() -> std::optional<Element> {
    long long limit = -1;
    if (deadline)
      limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    json result = callOn(session, globalTarget(session, deadline), kFindScript,
                         json::array({selector, limit, otherwise ? json(*otherwise) : json()}),
                         false, deadline);
    if (otherwise && result.value("type", std::string()) == "boolean")
      return std::nullopt;
    std::string objectId = result.value("objectId", std::string());
    if (objectId.empty())
      throw DeadlineExceeded();
    // The description is asked for only when an error needs it: a round trip less per find.
    return Element{objectId};
  });
}

} // namespace

Element Page::findElement(const std::string& selector) {
  return *find(*session_, selector, std::nullopt, orDefault(deadline_));
}

std::optional<Element> Page::findElementUnless(const std::string& selector,
                                               const std::string& otherwise) {
  return find(*session_, selector, otherwise, orDefault(deadline_));
}

std::string Page::describe(const Element& element) {
  return callOn(*session_, objectTarget(element.objectId), kDescribeScript, nullptr, true,
                orDefault(deadline_))
      .value("value", std::string());
}

void Page::clickElement(const Element& element) {
  const Deadline deadline = orDefault(deadline_);
  const json self = objectTarget(element.objectId);
  json point;
  while (true) {
    point = callOn(*session_, self, kClickPointScript, nullptr, true, deadline)
                .value("value", json::object());
    std::string state = point.value("state", std::string());
    if (state == "ok")
      break;
    const std::string description = point.value("description", std::string());
    if (state == "noshape")
      throw Error("element has no visible shape or outside the viewport: " + description);
    if (state == "nopointer")
      throw Error("element's pointer-events is none: " + description);
    if (state == "detached")
      throw Error("element is no longer in the document: " + description);
    if (state == "covered")
      pause(10ms, deadline);
  }
  const auto mouse = [&](const char* type) {
    json params = {{"type", type}, {"x", point["x"]}, {"y", point["y"]}};
    if (type != std::string_view("mouseMoved"))
      params.update({{"button", "left"}, {"clickCount", 1}});
    session_->call("Input.dispatchMouseEvent", params, deadline);
  };
  // One at a time: sent together, a click under load was now and then lost on a fresh page.
  mouse("mouseMoved");
  // Enabled when checked is the common case: only a disabled element is asked again.
  if (!point.value("enabled", false))
    while (!callOn(*session_, self, kEnabledScript, nullptr, true, deadline).value("value", false))
      pause(10ms, deadline);
  mouse("mousePressed");
  mouse("mouseReleased");
}

void Page::pressKey(std::string_view key) {
  const Deadline deadline = orDefault(deadline_);
  json params = {{"type", "keyDown"}};
  if (key == "Enter") {
    params.update({{"windowsVirtualKeyCode", 13},
                   {"nativeVirtualKeyCode", 13},
                   {"code", "Enter"},
                   {"key", "\r"},
                   {"text", "\r"}});
  } else if (key.size() == 1) {
    params.update({{"key", std::string(key)}, {"text", std::string(key)}});
  } else {
    throw Error("unsupported key: " + std::string(key));
  }
  session_->call("Input.dispatchKeyEvent", params, deadline);
}

json Page::evaluateScript(std::string_view functionSource, const json& args) {
  const Deadline deadline = orDefault(deadline_);
  try {
    return retryLostContext(session_->tab(), kScriptBackoff, deadline, [&] {
      json result = callOn(*session_, globalTarget(*session_, deadline),
                           std::string(functionSource), args, false, deadline);
      return result.value("value", json());
    });
  } catch (const ScriptException& e) {
    throw ScriptException(std::string("eval js error: ") + e.what());
  }
}

Page openPage(const std::shared_ptr<Browser>& browser, const std::string& url,
              const PageOptions& options) {
  const auto& connection = browser->connection();
  std::string targetId =
      connection->call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  try {
    std::string sessionId = connection->call(
        "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}})["sessionId"];
    auto session = std::make_shared<Session>(connection, targetId, sessionId);
    // Sent together: the browser applies them in order before the navigation below.
    std::vector<Connection::Command> setup;
    if (options.viewport)
      setup.insert(
          setup.end(),
          {{"Emulation.setDeviceMetricsOverride",
            {{"width", options.viewport->width},
             {"height", options.viewport->height},
             {"deviceScaleFactor", 1},
             {"mobile", false},
             {"screenOrientation", {{"type", "landscapePrimary"}, {"angle", 90}}}}},
           {"Emulation.setTouchEmulationEnabled", {{"enabled", false}, {"maxTouchPoints", 5}}}});
    if (options.userAgent) {
      json agent = {{"userAgent", *options.userAgent}};
      if (!options.acceptLanguage.empty())
        agent["acceptLanguage"] = options.acceptLanguage;
      setup.push_back({"Network.setUserAgentOverride", agent});
    }
    setup.insert(setup.end(),
                 {// The page behaves as focused whichever window the user works in: a box that
                  // sets up its caret on the focus event would otherwise undo every insert made
                  // while another window is active.
                  {"Emulation.setFocusEmulationEnabled", {{"enabled", true}}},
                  {"Page.enable", json::object()},
                  {"Runtime.enable", json::object()}});
    session->callEach(setup, {});
    Page page(session);
    page.navigate(url);
    return page;
  } catch (...) {
    try {
      connection->call("Target.closeTarget", {{"targetId", targetId}});
    } catch (const Error&) {
      // The original failure is the one worth reporting.
    }
    throw;
  }
}

} // namespace morvel::browser
