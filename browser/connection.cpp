/*
 * Matches DevTools replies to the calls that wait for them and passes events on to the state kept
 * for each tab. callEach registers a Reply under a fresh id, sends the command and sleeps; the
 * transport's callbacks later take the entry out and settle it. Events go by session id to a sink,
 * for a Session its TabState, which folds them into counters and flags that waitFor and waitUntil
 * watch. Errors pass between threads as Failure values and become exceptions in the thread that
 * waits. A lost connection or a detached tab wakes its waiters with the reason.
 */
#include "browser/connection.h"

#include "browser/transport.h"
#include "core/log.h"

#include <set>
#include <thread>

namespace morvel::browser {

using nlohmann::json;

namespace {

bool mentions(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos)
      return true;
  return false;
}

} // namespace

// The kind is picked by searching the finished text, data included, and not by the code. Code
// -32000 with "Cannot find context with specified id" gives that message followed by " (-32000)"
// and the kind ContextLost; an error with neither message nor code reads "unknown error (0)" and
// stays Protocol.
Failure Failure::fromProtocol(const json& error) {
  Failure f{Kind::Protocol, {}, 0};
  const std::string message = error.contains("message") && error["message"].is_string()
                                  ? error["message"].get<std::string>()
                                  : std::string("unknown error");
  if (error.contains("code") && error["code"].is_number_integer())
    f.code = error["code"].get<int>();
  f.text = message + " (" + std::to_string(f.code) + ")";
  if (error.contains("data"))
    f.text += ": " +
              (error["data"].is_string() ? error["data"].get<std::string>() : error["data"].dump());
  if (mentions(f.text, {"Cannot find context with specified id",
                        "Could not find object with given id", "Execution context was destroyed",
                        // An awaited promise whose document went away.
                        "Inspected target navigated or closed"}))
    f.kind = Kind::ContextLost;
  else if (mentions(f.text, {"Not attached to an active page"}))
    f.kind = Kind::DetachedForSwap;
  return f;
}

// Throws on every path. Timeout drops the stored text for the fixed one of DeadlineExceeded;
// ConnectionLost leaves the switch for the throw below it.
void Failure::raise() const {
  switch (kind) {
  case Kind::Protocol:
    throw ProtocolError(code, text);
  case Kind::ContextLost:
    throw ContextLost(code, text);
  case Kind::DetachedForSwap:
    throw DetachedForSwap(code, text);
  case Kind::TargetClosed:
    throw TargetClosed(text);
  case Kind::Timeout:
    throw DeadlineExceeded();
  case Kind::ConnectionLost:
    break;
  }
  throw ConnectionLost(text);
}

// One awaited reply. Not a std::promise: an exception_ptr shared between threads is refcounted
// inside libstdc++, where the thread sanitizer cannot see it.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  json result;
  std::optional<Failure> error;

  void settle(json value, std::optional<Failure> failure) {
    std::lock_guard lock(mu);
    result = std::move(value);
    error = std::move(failure);
    done = true;
    cv.notify_all();
  }
};

namespace {

// Typed views of the fields the reader uses: a field of the wrong type counts as missing.
const json* field(const json& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string stringField(const json& object, const char* name) {
  const json* f = field(object, name);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

const json& objectField(const json& object, const char* name) {
  // Static, because callers keep the reference after the return.
  static const json empty = json::object();
  const json* f = field(object, name);
  return f && f->is_object() ? *f : empty;
}

void logDropped(const std::string& why, const std::string& message) {
  logError("browser: dropped a message (" + why + "): " + message.substr(0, 200));
}

} // namespace

struct Connection::Impl : Transport::Receiver {
  std::unique_ptr<Transport> transport;

  // Guards the fields below. A tab's own lock is taken while this one is held, in detached and
  // fail, so code that holds a tab's lock must not call into the connection.
  std::mutex mu;
  int64_t nextId = 0;
  struct Pending {
    std::shared_ptr<Reply> reply;
    // Lets detached find the calls of the tab that went away; empty for calls to the browser
    // itself.
    std::string sessionId;
  };
  std::map<int64_t, Pending> pending;
  std::map<std::string, std::shared_ptr<EventSink>> sinks;
  // Remembered so that a later call on such a tab fails at once instead of waiting for its
  // deadline.
  std::set<std::string> detachedSessions;
  bool closed = false;
  Failure closeError;

  void onMessage(std::string text) override {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
      return logDropped("not a JSON object", text);
    try {
      dispatch(message, text);
    } catch (const std::exception& e) {
      // The reader thread must outlive any message; what the checks above missed ends here.
      logDropped(e.what(), text);
    }
  }

  void onRefused(std::optional<int64_t> id, const std::string& text) override {
    logDropped(text, "");
    if (!id)
      return;
    // When the id is known a caller may still be waiting for this message; it fails now rather
    // than at its deadline.
    std::shared_ptr<Reply> waiting = take(*id);
    if (waiting)
      waiting->settle(nullptr, Failure{Failure::Kind::Protocol, text});
  }

  void onClosed(const std::string& reason) override {
    fail({Failure::Kind::ConnectionLost, "browser connection lost: " + reason});
  }

  // Removing the entry gives the right to settle the reply. Entries are removed only under mu, so
  // a reply is settled at most once, and a late answer to a call that was given up finds nothing.
  std::shared_ptr<Reply> take(int64_t id) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end())
      return nullptr;
    auto waiting = it->second.reply;
    pending.erase(it);
    return waiting;
  }

  void dispatch(const json& message, const std::string& text) {
    if (const json* id = field(message, "id")) {
      if (!id->is_number_integer())
        return logDropped("id is not an integer", text);
      return reply(id->get<int64_t>(), message, text);
    }
    const json* methodField = field(message, "method");
    if (!methodField || !methodField->is_string())
      return logDropped("no method", text);
    const std::string method = methodField->get<std::string>();
    const json* paramsField = field(message, "params");
    if (paramsField && !paramsField->is_object())
      return logDropped("params is not an object", text);
    const json& params = objectField(message, "params");
    const json* sessionField = field(message, "sessionId");
    if (sessionField && !sessionField->is_string())
      return logDropped("sessionId is not a string", text);
    std::string sessionId = sessionField ? sessionField->get<std::string>() : std::string();
    // The browser reports a detached tab outside any session: the tab's id stands in the params
    // and not on the message.
    if (sessionId.empty() && method == "Target.detachedFromTarget") {
      const json* detachedId = field(params, "sessionId");
      if (!detachedId || !detachedId->is_string())
        return logDropped("no sessionId to detach", text);
      return detached(detachedId->get<std::string>());
    }
    if (sessionId.empty())
      return;
    // The copied pointer keeps the sink alive if removeSink runs meanwhile. The event is delivered
    // without the lock, so handling it holds up no other user of the connection.
    std::shared_ptr<EventSink> sink;
    {
      std::lock_guard lock(mu);
      auto it = sinks.find(sessionId);
      if (it == sinks.end())
        return;
      sink = it->second;
    }
    sink->onEvent(method, params);
  }

  // A closed tab answers nothing more: its calls and waits end here.
  void detached(const std::string& sessionId) {
    if (sessionId.empty())
      return;
    const Failure gone{Failure::Kind::TargetClosed, "target closed"};
    std::vector<std::shared_ptr<Reply>> calls;
    {
      std::lock_guard lock(mu);
      detachedSessions.insert(sessionId);
      if (auto it = sinks.find(sessionId); it != sinks.end()) {
        // Under the lock: a call that finds the tab detached must also find its state closed.
        it->second->onClosed(gone);
        sinks.erase(it);
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.sessionId == sessionId) {
          calls.push_back(it->second.reply);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& call : calls)
      call->settle(nullptr, gone);
  }

  void reply(int64_t id, const json& message, const std::string& text) {
    const json* error = field(message, "error");
    const json* result = field(message, "result");
    if (error && !error->is_object())
      return logDropped("error is not an object", text);
    if (!error && result && !result->is_object())
      return logDropped("result is not an object", text);
    std::shared_ptr<Reply> waiting = take(id);
    if (!waiting)
      return;
    // An error decides even when a result is present; a reply with neither counts as success with
    // an empty object.
    if (error)
      waiting->settle(nullptr, Failure::fromProtocol(*error));
    else
      waiting->settle(result ? *result : json::object(), std::nullopt);
  }

  void fail(const Failure& error) {
    std::map<int64_t, Pending> calls;
    std::map<std::string, std::shared_ptr<EventSink>> closedSinks;
    {
      std::lock_guard lock(mu);
      // Only the first failure counts: an end reported by the transport after close() must not
      // replace the reason already given.
      if (closed)
        return;
      closed = true;
      closeError = error;
      calls.swap(pending);
      closedSinks.swap(sinks);
      // Under the lock: a call that finds the connection closed must also find the tabs closed.
      for (auto& [id, sink] : closedSinks)
        sink->onClosed(error);
    }
    for (auto& [id, call] : calls)
      call.reply->settle(nullptr, error);
  }
};

Connection::Connection(std::unique_ptr<Transport> transport) : impl_(std::make_shared<Impl>()) {
  // Set before start, since from then on messages may arrive and calls may need it.
  impl_->transport = std::move(transport);
  impl_->transport->start(*impl_);
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Failed first, so the waiting calls learn that we closed it rather than that it broke.
  impl_->fail({Failure::Kind::ConnectionLost, "browser connection closed"});
  impl_->transport->close();
}

json Connection::call(const std::string& method, const json& params, const std::string& sessionId,
                      Deadline deadline) {
  return std::move(callEach({{method, params}}, sessionId, deadline).front());
}

std::vector<json> Connection::callEach(const std::vector<Command>& commands,
                                       const std::string& sessionId, Deadline deadline) {
  // No command waits for ever: a browser that stops answering fails the call.
  if (!deadline)
    deadline = Clock::now() + std::chrono::seconds(60);
  std::vector<std::pair<int64_t, std::shared_ptr<Reply>>> sent;
  {
    std::lock_guard lock(impl_->mu);
    // These checks and the registration below happen under one lock, the same that fail and
    // detached take. A call is thus either refused here or already in the map when they clear it,
    // and cannot slip in between and wait for nothing.
    if (impl_->closed)
      impl_->closeError.raise();
    if (!sessionId.empty() && impl_->detachedSessions.count(sessionId))
      throw TargetClosed("target closed");
    if (deadline && Clock::now() >= *deadline)
      throw DeadlineExceeded();
    // Registered before anything is sent, as a reply may arrive before send returns. With nextId
    // at 7, three commands get 8, 9 and 10, and their results are returned in that order even when
    // 10 is answered first.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      sent.emplace_back(++impl_->nextId, std::make_shared<Reply>());
      impl_->pending[sent.back().first] = {sent.back().second, sessionId};
    }
  }
  // Sent without mu, which the reader needs to hand out replies. The commands go out before the
  // first wait, so one does not wait for the answer to another.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    json message = {
        {"id", sent[i].first}, {"method", commands[i].method}, {"params", commands[i].params}};
    if (!sessionId.empty())
      message["sessionId"] = sessionId;
    if (!impl_->transport->send(message.dump())) {
      // The reader sees the same end and fails every call with its reason.
      impl_->transport->close();
      break;
    }
  }
  // Replies not waited for (after a failure) are dropped from the registry.
  auto forget = [&](std::size_t from) {
    std::lock_guard registry(impl_->mu);
    for (std::size_t i = from; i < sent.size(); ++i)
      impl_->pending.erase(sent[i].first);
  };
  std::vector<json> results;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto& [id, reply] = sent[i];
    std::unique_lock lock(reply->mu);
    auto settled = [&] { return reply->done; };
    if (deadline && !reply->cv.wait_until(lock, *deadline, settled)) {
      // The reply's lock is let go before mu is taken, so the two are not held together here.
      lock.unlock();
      bool expired;
      {
        std::lock_guard registry(impl_->mu);
        // The erase decides the race with the reader: if the entry was still there, no reply can
        // reach the call any more and it has expired; if it was gone, another thread has taken it
        // and is about to settle it.
        expired = impl_->pending.erase(id) > 0;
      }
      if (expired) {
        forget(i + 1);
        throw DeadlineExceeded();
      }
      lock.lock(); // the reply won the race and is being settled
    }
    reply->cv.wait(lock, settled);
    // The first failure in command order ends the call, and the results collected so far are lost
    // with it. Later commands may already have been sent and can still take effect in the browser.
    if (reply->error) {
      lock.unlock();
      forget(i + 1);
      reply->error->raise();
    }
    results.push_back(std::move(reply->result));
  }
  return results;
}

void Connection::addSink(const std::string& sessionId, std::shared_ptr<EventSink> sink) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      impl_->sinks[sessionId] = std::move(sink);
      return;
    }
  }
  // fail has already run and will not visit this sink, so it is told directly. closeError no
  // longer changes once closed is set, which is why it can be read without the lock.
  sink->onClosed(impl_->closeError);
}

void Connection::removeSink(const std::string& sessionId) {
  std::lock_guard lock(impl_->mu);
  impl_->sinks.erase(sessionId);
}

// --- TabState

namespace {

int intField(const json& object, const char* name, int otherwise) {
  const json* f = field(object, name);
  return f && f->is_number_integer() ? f->get<int>() : otherwise;
}

} // namespace

void TabState::onEvent(const std::string& method, const json& params) {
  std::lock_guard lock(mu_);
  if (method == "Page.loadEventFired") {
    // The event names no document: it is the one committed last, since a document that is
    // replaced fires no load after its successor commits.
    ++state_.loads;
    state_.loadedLoaderId = state_.lastLoaderId;
  } else if (method == "Page.frameNavigated") {
    const json& frame = objectField(params, "frame");
    // A frame with a parent is an embedded one; only a commit of the main frame gives the tab a
    // new document.
    if (frame.contains("parentId") || stringField(frame, "id").empty())
      return;
    ++state_.commits;
    state_.lastLoaderId = stringField(frame, "loaderId");
    // The old document's frames went with it.
    std::erase_if(loadingFrames_, [&](const std::string& id) { return id != mainFrameId_; });
    state_.idle = state_.idle && loadingFrames_.empty();
  } else if (method == "Page.frameStartedLoading") {
    const std::string frameId = stringField(params, "frameId");
    loadingFrames_.insert(frameId);
    state_.idle = false;
    if (frameId == mainFrameId_)
      ++state_.starts;
  } else if (method == "Page.frameStoppedLoading" || method == "Page.frameDetached") {
    const std::string frameId = stringField(params, "frameId");
    loadingFrames_.erase(frameId);
    // Only a stop tells that nothing is loading; a tab never seen to stop is not idle.
    if (method == "Page.frameStoppedLoading")
      state_.idle = loadingFrames_.empty();
    if (method != "Page.frameStoppedLoading" || frameId != mainFrameId_)
      return;
    ++state_.stops;
    // Records which starts this stop covers. After two starts and one stop both numbers are 2; a
    // third start makes starts 3, which shows that a load has begun since.
    state_.startsAtLastStop = state_.starts;
  } else if (method == "Page.navigatedWithinDocument") {
    if (stringField(params, "frameId") != mainFrameId_)
      return;
    ++state_.sameDocs;
  } else if (method == "Runtime.executionContextCreated") {
    const json& context = objectField(params, "context");
    const json& aux = objectField(context, "auxData");
    const json* isDefault = field(aux, "isDefault");
    // Only the main frame's default context is kept; those of embedded frames and isolated worlds
    // are passed over.
    if (!isDefault || !isDefault->is_boolean() || !isDefault->get<bool>() ||
        stringField(aux, "frameId") != mainFrameId_)
      return;
    state_.contextId = intField(context, "id", 0);
  } else if (method == "Runtime.executionContextDestroyed") {
    // 0 stands for no context. The end of some other context leaves the current id alone, and a
    // missing id reads as -1, which does not match 0.
    if (intField(params, "executionContextId", -1) == state_.contextId)
      state_.contextId = 0;
  } else if (method == "Runtime.executionContextsCleared") {
    state_.contextId = 0;
  } else if (method == "Inspector.detached" || method == "Inspector.targetCrashed") {
    state_.closed = Failure{Failure::Kind::TargetClosed,
                            method == "Inspector.detached" ? "target closed" : "target crashed"};
  } else {
    return;
  }
  cv_.notify_all();
}

void TabState::onClosed(const Failure& failure) {
  std::lock_guard lock(mu_);
  // The first reason stays, so a crashed tab still reads "target crashed" when it is detached
  // afterwards.
  if (!state_.closed)
    state_.closed = failure;
  cv_.notify_all();
}

TabState::Snapshot TabState::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

TabState::Snapshot TabState::waitFor(const std::function<bool(const Snapshot&)>& done,
                                     Deadline deadline) {
  std::unique_lock lock(mu_);
  // The condition is looked at before the closed state, so something that has already happened
  // succeeds even on a closed tab. `done` runs with mu_ held and must not call back into this
  // object.
  while (!done(state_)) {
    if (state_.closed)
      state_.closed->raise();
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !done(state_)) {
      throw DeadlineExceeded();
    }
  }
  return state_;
}

bool TabState::waitUntil(const std::function<bool(const Snapshot&)>& done,
                         Clock::time_point until) {
  std::unique_lock lock(mu_);
  while (!done(state_)) {
    if (state_.closed)
      state_.closed->raise();
    // Unlike in waitFor, running out of time is an answer and not an error: the condition is
    // checked one last time and its value returned.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout)
      return done(state_);
  }
  return true;
}

// --- Session

Session::Session(std::shared_ptr<Connection> connection, std::string targetId,
                 std::string sessionId)
    : connection_(std::move(connection)), targetId_(targetId), sessionId_(std::move(sessionId)),
      tab_(std::make_shared<TabState>(std::move(targetId))) {
  // Events can arrive from here on, so tab_ has to exist by now.
  connection_->addSink(sessionId_, tab_);
}

Session::~Session() {
  connection_->removeSink(sessionId_);
}

} // namespace morvel::browser
