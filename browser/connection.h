#pragma once

// The DevTools connection behind Browser and Page. Private to the library.

#include "browser/browser.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace morvel::browser {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A failure that crosses threads as a value and is thrown as its typed Error on the waiting side.
struct Failure {
  enum class Kind { Protocol, ContextLost, DetachedForSwap, TargetClosed, ConnectionLost, Timeout };
  Kind kind = Kind::ConnectionLost;
  std::string text;
  int code = 0;

  // The browser's error reply, classified.
  static Failure fromProtocol(const nlohmann::json& error);
  [[noreturn]] void raise() const;
};

// While a navigation moves the tab to a new renderer, commands briefly find no page to talk to.
class DetachedForSwap : public ProtocolError {
public:
  using ProtocolError::ProtocolError;
};

// Receives the events of one attached target. Must not own the connection: it is called on the
// connection's reader thread, which must never end up destroying the connection.
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void onEvent(const std::string& method, const nlohmann::json& params) = 0;
  // The target or the connection is gone; `failure` is what later waits should fail with.
  // Called under the connection's lock: it must not call into the connection.
  virtual void onClosed(const Failure& failure) = 0;
};

class Transport;

class Connection {
public:
  // Starts reading from the transport; replies and events arrive on its reader thread.
  explicit Connection(std::unique_ptr<Transport> transport);
  // Closes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a command and waits for its reply. Throws ProtocolError (or ContextLost) for the
  // browser's error, TargetClosed, ConnectionLost or DeadlineExceeded.
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object(),
                      const std::string& sessionId = {}, Deadline deadline = {});

  struct Command {
    std::string method;
    nlohmann::json params;
  };
  // Sends all the commands at once and waits for their replies in order; the browser handles
  // them in that order. The first failure is thrown.
  std::vector<nlohmann::json> callEach(const std::vector<Command>& commands,
                                       const std::string& sessionId = {}, Deadline deadline = {});

  void addSink(const std::string& sessionId, std::shared_ptr<EventSink> sink);
  void removeSink(const std::string& sessionId);

  // Ends the stream: every call and wait, now and later, fails with ConnectionLost. Not from a
  // sink (the reader thread).
  void close();

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What the events of one attached tab have told so far.
class TabState : public EventSink {
public:
  explicit TabState(std::string mainFrameId) : mainFrameId_(std::move(mainFrameId)) {}

  void onEvent(const std::string& method, const nlohmann::json& params) override;
  void onClosed(const Failure& failure) override;

  struct Snapshot {
    uint64_t loads = 0;            // load events of the main frame
    uint64_t commits = 0;          // documents committed in the main frame
    uint64_t starts = 0;           // the main frame started loading
    uint64_t stops = 0;            // the main frame stopped loading
    uint64_t startsAtLastStop = 0; // `starts` when the last stop came
    uint64_t sameDocs = 0;         // same-document navigations of the main frame
    std::string lastLoaderId;      // the document committed last in the main frame
    std::string loadedLoaderId;    // the document whose load event came last
    bool idle = false; // every frame that started loading was seen to stop; false if unknown
    int contextId = 0; // default context of the main frame, 0 while unknown
    std::optional<Failure> closed;
  };
  Snapshot snapshot() const;
  // Waits until `done` holds; throws on the deadline or once the tab or connection is gone.
  Snapshot waitFor(const std::function<bool(const Snapshot&)>& done, Deadline deadline);
  // Waits until `done` holds or `until` passes; false at `until`. Throws once the tab or
  // connection is gone.
  bool waitUntil(const std::function<bool(const Snapshot&)>& done, Clock::time_point until);

private:
  const std::string mainFrameId_;
  mutable std::mutex mu_;
  std::set<std::string> loadingFrames_;
  std::condition_variable cv_;
  Snapshot state_;
};

// One attached tab: its connection and its event state.
class Session {
public:
  Session(std::shared_ptr<Connection> connection, std::string targetId, std::string sessionId);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  nlohmann::json call(const std::string& method, const nlohmann::json& params, Deadline deadline) {
    return connection_->call(method, params, sessionId_, deadline);
  }
  std::vector<nlohmann::json> callEach(const std::vector<Connection::Command>& commands,
                                       Deadline deadline) {
    return connection_->callEach(commands, sessionId_, deadline);
  }
  const std::string& targetId() const { return targetId_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  TabState& tab() { return *tab_; }

private:
  std::shared_ptr<Connection> connection_;
  std::string targetId_;
  std::string sessionId_;
  std::shared_ptr<TabState> tab_;
};

} // namespace morvel::browser
