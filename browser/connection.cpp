#include "browser/connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <set>
#include <thread>

namespace morvel::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

struct WsAddress {
  std::string host, port, path;
};

WsAddress parseWsAddress(const std::string& address) {
  const std::string scheme = "ws://";
  if (address.rfind(scheme, 0) != 0)
    throw Error("not a DevTools WebSocket address: " + address);
  std::string rest = address.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos)
    return {hostPort, "80", path};
  return {hostPort.substr(0, colon), hostPort.substr(colon + 1), path};
}

bool mentions(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos)
      return true;
  return false;
}

} // namespace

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

struct Connection::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer readBuffer;
  std::deque<std::string> writeQueue; // io thread only
  std::thread thread;

  std::mutex mu;
  int64_t nextId = 0;
  struct Pending {
    std::shared_ptr<Reply> reply;
    std::string sessionId;
  };
  std::map<int64_t, Pending> pending;
  std::map<std::string, std::shared_ptr<EventSink>> sinks;
  std::set<std::string> detachedSessions;
  bool closed = false;
  Failure closeError;

  void read() {
    ws.async_read(readBuffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        fail({Failure::Kind::ConnectionLost, "browser connection lost: " + ec.message()});
        return;
      }
      std::string text = beast::buffers_to_string(readBuffer.data());
      readBuffer.consume(readBuffer.size());
      dispatch(text);
      read();
    });
  }

  void dispatch(const std::string& text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
      return;
    if (message.contains("id"))
      return reply(message);
    std::string method = message.value("method", std::string());
    json params = message.value("params", json::object());
    std::string sessionId = message.value("sessionId", std::string());
    if (sessionId.empty() && method == "Target.detachedFromTarget")
      return detached(params.value("sessionId", std::string()));
    if (sessionId.empty())
      return;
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
    std::shared_ptr<EventSink> sink;
    std::vector<std::shared_ptr<Reply>> calls;
    {
      std::lock_guard lock(mu);
      detachedSessions.insert(sessionId);
      if (auto it = sinks.find(sessionId); it != sinks.end()) {
        sink = it->second;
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
    const Failure gone{Failure::Kind::TargetClosed, "target closed"};
    for (auto& call : calls)
      call->settle(nullptr, gone);
    if (sink)
      sink->onClosed(gone);
  }

  void reply(const json& message) {
    std::shared_ptr<Reply> waiting;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(message["id"].get<int64_t>());
      if (it == pending.end())
        return;
      waiting = it->second.reply;
      pending.erase(it);
    }
    if (message.contains("error"))
      waiting->settle(nullptr, Failure::fromProtocol(message["error"]));
    else
      waiting->settle(message.value("result", json::object()), std::nullopt);
  }

  void send(std::string text) {
    writeQueue.push_back(std::move(text));
    if (writeQueue.size() == 1)
      write();
  }

  void write() {
    ws.async_write(asio::buffer(writeQueue.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        writeQueue.clear();
        fail({Failure::Kind::ConnectionLost, "browser connection lost: " + ec.message()});
        beast::get_lowest_layer(ws).close();
        return;
      }
      writeQueue.pop_front();
      if (!writeQueue.empty())
        write();
    });
  }

  void fail(const Failure& error) {
    std::map<int64_t, Pending> calls;
    std::map<std::string, std::shared_ptr<EventSink>> closedSinks;
    {
      std::lock_guard lock(mu);
      if (closed)
        return;
      closed = true;
      closeError = error;
      calls.swap(pending);
      closedSinks.swap(sinks);
    }
    for (auto& [id, call] : calls)
      call.reply->settle(nullptr, error);
    for (auto& [id, sink] : closedSinks)
      sink->onClosed(error);
  }
};

Connection::Connection(const std::string& wsAddress) : impl_(std::make_shared<Impl>()) {
  WsAddress address = parseWsAddress(wsAddress);
  try {
    tcp::resolver resolver(impl_->io);
    auto endpoints = resolver.resolve(address.host, address.port);
    beast::get_lowest_layer(impl_->ws).connect(endpoints);
    beast::get_lowest_layer(impl_->ws).socket().set_option(tcp::no_delay(true));
    impl_->ws.read_message_max(512 * 1024 * 1024);
    impl_->ws.handshake(address.host + ":" + address.port, address.path);
  } catch (const boost::system::system_error& e) {
    throw ConnectionLost("cannot connect to the browser at " + wsAddress + ": " +
                         e.code().message());
  }
  impl_->ws.text(true);
  impl_->read();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Connection::~Connection() {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->fail({Failure::Kind::ConnectionLost, "browser connection closed"});
    beast::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
  });
  impl->thread.join();
}

json Connection::call(const std::string& method, const json& params, const std::string& sessionId,
                      Deadline deadline) {
  // No command waits for ever: a browser that stops answering fails the call.
  if (!deadline)
    deadline = Clock::now() + std::chrono::seconds(60);
  auto reply = std::make_shared<Reply>();
  int64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed)
      impl_->closeError.raise();
    if (!sessionId.empty() && impl_->detachedSessions.count(sessionId))
      throw TargetClosed("target closed");
    if (deadline && Clock::now() >= *deadline)
      throw DeadlineExceeded();
    id = ++impl_->nextId;
    impl_->pending[id] = {reply, sessionId};
  }
  json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!sessionId.empty())
    message["sessionId"] = sessionId;
  asio::post(impl_->io, [impl = impl_.get(), text = message.dump()]() mutable {
    impl->send(std::move(text));
  });
  std::unique_lock lock(reply->mu);
  auto settled = [&] { return reply->done; };
  if (deadline && !reply->cv.wait_until(lock, *deadline, settled)) {
    lock.unlock();
    {
      std::lock_guard registry(impl_->mu);
      if (impl_->pending.erase(id) > 0)
        throw DeadlineExceeded();
    }
    lock.lock(); // the reply won the race and is being settled
  }
  reply->cv.wait(lock, settled);
  if (reply->error)
    reply->error->raise();
  return std::move(reply->result);
}

void Connection::addSink(const std::string& sessionId, std::shared_ptr<EventSink> sink) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      impl_->sinks[sessionId] = std::move(sink);
      return;
    }
  }
  sink->onClosed(impl_->closeError);
}

void Connection::removeSink(const std::string& sessionId) {
  std::lock_guard lock(impl_->mu);
  impl_->sinks.erase(sessionId);
}

// --- TabState

void TabState::onEvent(const std::string& method, const json& params) {
  std::lock_guard lock(mu_);
  if (method == "Page.loadEventFired") {
    ++state_.loads;
  } else if (method == "Page.frameNavigated") {
    const json& frame = params["frame"];
    if (frame.contains("parentId"))
      return;
    ++state_.commits;
    state_.lastLoaderId = frame.value("loaderId", std::string());
  } else if (method == "Page.frameStoppedLoading") {
    if (params.value("frameId", std::string()) != mainFrameId_)
      return;
    ++state_.stops;
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) != mainFrameId_)
      return;
    ++state_.sameDocs;
  } else if (method == "Runtime.executionContextCreated") {
    const json& context = params["context"];
    const json aux = context.value("auxData", json::object());
    if (!aux.value("isDefault", false) || aux.value("frameId", std::string()) != mainFrameId_)
      return;
    state_.contextId = context.value("id", 0);
  } else if (method == "Runtime.executionContextDestroyed") {
    if (params.value("executionContextId", -1) == state_.contextId)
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

std::string TabState::cachedGlobal(int contextId) const {
  std::lock_guard lock(mu_);
  return contextId != 0 && contextId == globalContext_ ? globalObject_ : std::string();
}

void TabState::cacheGlobal(int contextId, const std::string& objectId) {
  std::lock_guard lock(mu_);
  globalContext_ = contextId;
  globalObject_ = objectId;
}

// --- Session

Session::Session(std::shared_ptr<Connection> connection, std::string targetId,
                 std::string sessionId)
    : connection_(std::move(connection)), targetId_(targetId), sessionId_(std::move(sessionId)),
      tab_(std::make_shared<TabState>(std::move(targetId))) {
  connection_->addSink(sessionId_, tab_);
}

Session::~Session() {
  connection_->removeSink(sessionId_);
}

} // namespace morvel::browser
