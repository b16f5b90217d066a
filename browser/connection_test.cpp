/*
 * Tests Connection against a browser played by the test itself: the two sit at opposite ends of a
 * socket pair, and the test reads commands and writes replies and events as JSON messages, each
 * ended by a NUL byte. A call blocks until its reply, so it runs on another thread while the test
 * thread answers using the id taken from the command it read. The idle rules of TabState are
 * tested without a connection, by handing it events directly.
 */
#include "browser/connection.h"
#include "browser/transport.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvel::browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// The browser's end of the pipe, played by the test.
class PipeEnd {
public:
  explicit PipeEnd(posix::Fd fd) : fd_(std::move(fd)) {}

  // The next command the connection sent.
  json request() {
    // A read may end inside a command or bring several at once, so what follows the first NUL
    // stays in buffer_ for the next request. Blocks while no whole command has come.
    while (true) {
      size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return message;
      }
      char chunk[4096];
      ssize_t n = read(fd_.get(), chunk, sizeof chunk);
      // 0 is end of stream and a negative value an error; throwing on both keeps the loop from
      // spinning on a dead descriptor.
      if (n <= 0)
        throw std::runtime_error("the connection closed its end");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void write(const std::string& message) {
    // The terminator is built by count because the literal "\0" would convert to an empty string.
    // A failed ASSERT_TRUE leaves just this function, and the test goes on.
    ASSERT_TRUE(posix::writeAll(fd_.get(), message + std::string(1, '\0')));
  }
  void close() { fd_.reset(); }

private:
  posix::Fd fd_;
  std::string buffer_;
};

class BrowserConnection : public ::testing::Test {
protected:
  BrowserConnection() {
    auto [ours, theirs] = posix::socketPair();
    connection_ = std::make_unique<Connection>(pipeTransport(std::move(ours)));
    browser_ = std::make_unique<PipeEnd>(std::move(theirs));
  }

  // Sends a command on another thread; the browser's side gets to answer it.
  std::future<json> callAsync(const std::string& method, const std::string& sessionId = {}) {
    // The lambda copies both strings, as the caller's may be temporaries. The future of std::async
    // joins its thread when destroyed, so a test that returns early still waits for the call
    // before connection_ goes; the deadline bounds that wait.
    return std::async(std::launch::async, [this, method, sessionId] {
      return connection_->call(method, json::object(), sessionId, Clock::now() + 20s);
    });
  }
  // Uses up the future, so it works once per call. Exceptions other than Error pass through to the
  // test.
  static std::string errorOf(std::future<json>& call) {
    try {
      call.get();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<PipeEnd> browser_;
};

TEST_F(BrowserConnection, MalformedMessagesAreDroppedAndTheConnectionGoesOn) {
  auto tab = std::make_shared<TabState>("F");
  connection_->addSink("S", tab);
  auto call = callAsync("Test.first");
  const json request = browser_->request();
  EXPECT_EQ(request["method"], "Test.first");
  // The id as JSON text, to be spliced into raw messages: with id 1, the fifth one below reads
  // {"id":1,"result":[1]}. Two of the malformed messages carry this pending id and must not
  // complete the call.
  const std::string id = request["id"].dump();
  const std::vector<std::string> malformed = {
      "not json",
      "[1,2,3]",
      R"({"id":"1","result":{}})",
      R"({"id":1.5,"result":{}})",
      R"({"id":)" + id + R"(,"result":[1]})",
      R"({"id":)" + id + R"(,"error":"broken"})",
      R"({"method":5})",
      R"({"params":{}})",
      R"({"method":"Page.loadEventFired","sessionId":5})",
      R"({"method":"Page.loadEventFired","sessionId":"S","params":[]})",
      R"({"method":"Target.detachedFromTarget","params":{"sessionId":7}})",
  };
  // Well-formed messages whose fields have the wrong types: ignored by the tab, no throw.
  const std::vector<std::string> odd = {
      R"({"method":"Page.frameNavigated","sessionId":"S","params":{"frame":"x"}})",
      R"({"method":"Page.frameNavigated","sessionId":"S","params":{"frame":{"id":1,"loaderId":2}}})",
      R"({"method":"Page.frameStoppedLoading","sessionId":"S","params":{"frameId":{}}})",
      R"({"method":"Runtime.executionContextCreated","sessionId":"S","params":{"context":)"
      R"({"id":"x","auxData":{"isDefault":"yes","frameId":"F"}}}})",
      R"({"method":"Runtime.executionContextCreated","sessionId":"S","params":{"context":)"
      R"({"id":"x","auxData":{"isDefault":true,"frameId":"F"}}}})",
      R"({"method":"Runtime.executionContextDestroyed","sessionId":"S","params":)"
      R"({"executionContextId":"1"}})",
  };
  ::testing::internal::CaptureStderr();
  for (const auto& message : malformed)
    browser_->write(message);
  for (const auto& message : odd)
    browser_->write(message);
  // Sent last, so it is also a marker: messages are handled in the order they arrive, and once
  // this reply completes the call, the ones before it have been handled and logged.
  browser_->write(R"({"id":)" + id + R"(,"result":{"answer":42}})");
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(call.get(), json({{"answer", 42}}));
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Stepping one past each match keeps find from returning the same one again.
  for (size_t at = 0; (at = log.find("ERR | browser: dropped a message", at)) != std::string::npos;
       ++at)
    ++lines;
  // One line for each malformed message and none for the odd ones, which are well formed enough to
  // reach the tab.
  EXPECT_EQ(lines, malformed.size()) << log;

  auto state = tab->snapshot();
  EXPECT_EQ(state.commits, 0u);
  EXPECT_EQ(state.contextId, 0);
  // The detach event with a numeric sessionId must not pass for this tab going away.
  EXPECT_FALSE(state.closed);

  // A message with a failing reply is still an answer.
  auto failing = callAsync("Test.second");
  // request() blocks until the second command is there, so the id is that of the new call. Code
  // and message both have the wrong type, hence the fallback text expected below.
  browser_->write(R"({"id":)" + browser_->request()["id"].dump() +
                  R"(,"error":{"code":"x","message":7,"data":[1]}})");
  EXPECT_THAT(errorOf(failing), HasSubstr("unknown error"));
  connection_->removeSink("S");
}

TEST_F(BrowserConnection, AnOversizedMessageFailsItsCallAndNothingElse) {
  // The value alone is one byte over the limit, whatever the JSON around it adds.
  const std::string huge(kMaxMessage + 1, 'a');
  auto call = callAsync("Test.big");
  const std::string id = browser_->request()["id"].dump();
  // A page's console output that large, with no call waiting for it, goes too.
  auto writer = std::async(std::launch::async, [&] {
    // Writes this large block once the socket's buffer is full, so they run beside the test's wait
    // instead of holding it up.
    browser_->write(R"({"method":"Runtime.consoleAPICalled","params":{"v":")" + huge + R"("}})");
    browser_->write(R"({"id":)" + id + R"(,"result":{"v":")" + huge + R"("}})");
  });
  // Longer than the call's own 20 s, so a reply that is never matched shows up as a wrong error
  // text below and not as a failed wait.
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(errorOf(call), "the browser sent a message larger than 32 MiB; it was refused");
  writer.get();

  auto next = callAsync("Test.after");
  browser_->write(R"({"id":)" + browser_->request()["id"].dump() + R"(,"result":{"ok":true}})");
  EXPECT_EQ(next.get(), json({{"ok", true}}));
}

TEST_F(BrowserConnection, CommandsSentTogetherGoOutBeforeAnyReplyAndFailAsTheFirstFailure) {
  using Commands = std::vector<Connection::Command>;
  auto both = std::async(std::launch::async, [this] {
    return connection_->callEach(Commands{{"Test.a", json::object()}, {"Test.b", json::object()}},
                                 {}, Clock::now() + 20s);
  });
  // Both commands are read before anything is answered: were the second held back until the first
  // reply, the second request() would block.
  const json a = browser_->request(), b = browser_->request();
  EXPECT_EQ(a["method"], "Test.a");
  EXPECT_EQ(b["method"], "Test.b");
  // Replies may come in any order; results follow the commands'.
  browser_->write(R"({"id":)" + b["id"].dump() + R"(,"result":{"n":2}})");
  browser_->write(R"({"id":)" + a["id"].dump() + R"(,"result":{"n":1}})");
  EXPECT_EQ(both.get(), (std::vector<json>{{{"n", 1}}, {{"n", 2}}}));

  auto failing = std::async(std::launch::async, [this] {
    return connection_->callEach(Commands{{"Test.c", json::object()}, {"Test.d", json::object()}},
                                 {}, Clock::now() + 20s);
  });
  const json c = browser_->request(), d = browser_->request();
  // Only c is answered; d is still open when the group fails.
  browser_->write(R"({"id":)" + c["id"].dump() + R"(,"error":{"code":-32000,"message":"no"}})");
  EXPECT_THROW(failing.get(), ProtocolError);
  // The reply nobody waits for any more is dropped, and the connection goes on.
  browser_->write(R"({"id":)" + d["id"].dump() + R"(,"result":{}})");
  auto next = callAsync("Test.after");
  browser_->write(R"({"id":)" + browser_->request()["id"].dump() + R"(,"result":{"ok":true}})");
  EXPECT_EQ(next.get(), json({{"ok", true}}));

  // A deadline counts for the whole group.
  auto slow = std::async(std::launch::async, [this] {
    // The deadline is a point in time, so waiting for the second reply does not start another 200
    // ms.
    return connection_->callEach(Commands{{"Test.e", json::object()}, {"Test.f", json::object()}},
                                 {}, Clock::now() + 200ms);
  });
  browser_->request();
  browser_->request();
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(slow.get(), DeadlineExceeded);
}

// Navigating skips the request to stop loading only when the tab's events show nothing loading.
TEST(TabStateTest, IdleOnlyOnceEveryFrameThatStartedLoadingIsDone) {
  TabState tab("F");
  const auto frame = [](const char* id) { return json{{"frameId", id}}; };
  EXPECT_FALSE(tab.snapshot().idle) << "never seen to stop";
  tab.onEvent("Page.frameStartedLoading", frame("F"));
  tab.onEvent("Page.frameNavigated", {{"frame", {{"id", "F"}, {"loaderId", "L1"}}}});
  EXPECT_FALSE(tab.snapshot().idle);
  tab.onEvent("Page.loadEventFired", json::object());
  EXPECT_FALSE(tab.snapshot().idle) << "its stop, reported after the load, is what counts";
  tab.onEvent("Page.frameStoppedLoading", frame("F"));
  EXPECT_TRUE(tab.snapshot().idle);

  // A frame the document adds later keeps the tab busy until it stops or goes.
  tab.onEvent("Page.frameStartedLoading", frame("child"));
  EXPECT_FALSE(tab.snapshot().idle);
  tab.onEvent("Page.frameStoppedLoading", frame("child"));
  EXPECT_TRUE(tab.snapshot().idle);
  tab.onEvent("Page.frameStartedLoading", frame("child"));
  // The child goes without a stop. Dropping it from the loading frames is not enough to be idle
  // again; it takes the main frame's start and stop below.
  tab.onEvent("Page.frameDetached", frame("child"));
  EXPECT_FALSE(tab.snapshot().idle) << "a frame that went away proves nothing about the rest";
  tab.onEvent("Page.frameStartedLoading", frame("F"));
  tab.onEvent("Page.frameStoppedLoading", frame("F"));
  EXPECT_TRUE(tab.snapshot().idle);

  // The main frame loading a new document is busy until that document's load.
  tab.onEvent("Page.frameStartedLoading", frame("F"));
  tab.onEvent("Page.frameStartedLoading", frame("child"));
  // Committing L2 discards the child that started under the old document. No stop for it ever
  // comes, so if it still counted, the tab would stay busy at the last check.
  tab.onEvent("Page.frameNavigated", {{"frame", {{"id", "F"}, {"loaderId", "L2"}}}});
  EXPECT_FALSE(tab.snapshot().idle);
  tab.onEvent("Page.loadEventFired", json::object());
  tab.onEvent("Page.frameStoppedLoading", frame("F"));
  EXPECT_TRUE(tab.snapshot().idle) << "the old document's frames went with it";
}

TEST_F(BrowserConnection, TheBrowserEndingFailsEveryCallAsConnectionLost) {
  auto call = callAsync("Test.pending");
  // Taking the command off the pipe makes sure the call is already under way when the browser's
  // end closes.
  browser_->request();
  browser_->close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(call.get(), ConnectionLost);
  // Made without a deadline, so it has to fail from the connection's ended state; nothing else
  // would end the wait.
  EXPECT_THROW(connection_->call("Test.later"), ConnectionLost);
  try {
    connection_->call("Test.later");
  } catch (const ConnectionLost& e) {
    EXPECT_STREQ(e.what(), "browser connection lost: the browser has ended");
  }
}

TEST_F(BrowserConnection, ClosingEndsWaitingCalls) {
  auto call = callAsync("Test.pending");
  browser_->request();
  // The browser's end stays open here, so the failure comes from our own close, and its text
  // differs from that of a browser that ended.
  connection_->close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(errorOf(call), "browser connection closed");
}

} // namespace
} // namespace morvel::browser
