/*
 * Drives a real Chromium against an HTTP server in the test process and checks opening,
 * navigating, finding, clicking, key presses, script evaluation and errors as a page sees them.
 * One browser is launched for the whole suite and shared through a static pointer, while each test
 * gets a fresh server with its own routes and request log. A test registers its documents first,
 * then opens a tab, which returns once the document has loaded, and reads the page's state back by
 * evaluating expressions in it. Failures are compared as text, so the wording of the errors is
 * part of what is checked. The last test kills a browser, and therefore launches its own.
 */
#include "browser/browser.h"
#include "browser/browser_testing.h"
#include "browser/connection.h"
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvel::browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Request;
using testsupport::Response;

class BrowserPage : public ::testing::Test {
protected:
  // Runs once, before any fixture object exists, hence static. Tests share the browser and its
  // tabs, so none may count on its own tab being the only one.
  static void SetUpTestSuite() {
    test::useSystemChromium();
    browser_ = new std::shared_ptr<Browser>(launchBrowser({.headless = false}));
  }
  static void TearDownTestSuite() { delete browser_; }

  // The handler runs after this call has returned, so it keeps its own copy of the body.
  void html(const std::string& path, const std::string& body) {
    server_.route(path, [body](const Request&) { return Response{200, "text/html", body}; });
  }
  // Returns only after the load, so a test can evaluate at once. Tests about pages still loading
  // call navigate themselves.
  Page open(const std::string& path, const PageOptions& options = {}) {
    Page page = openPage(*browser_, server_.url() + path, options);
    page.waitLoad();
    return page;
  }
  // The text becomes the body of an arrow function, so it must be one expression; a leading brace
  // would be read as a function body, not an object.
  json eval(Page& page, const std::string& expression) {
    return page.evaluateScript("() => " + expression, nullptr);
  }
  // Turns only the browser's own Error into text; another exception passes through and fails the
  // test. The placeholder makes an unexpected success show up in the comparison.
  static std::string errorOf(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  // GoogleTest builds a new fixture for each test, so the first logged request is the first one
  // this test caused.
  testsupport::HttpServer server_;
  // Held through a raw pointer so that the reference is dropped in TearDownTestSuite, not during
  // static destruction at exit.
  static inline std::shared_ptr<Browser>* browser_ = nullptr;
};

TEST_F(BrowserPage, ThePageSeesTheDeviceAndIdentityItWasOpenedWith) {
  html("/", "<title>t</title>");
  const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) Morvel/1.0";
  Page page = open("/", {.userAgent = agent, .acceptLanguage = "de", .viewport = {{1000, 700}}});
  EXPECT_EQ(eval(page, "[innerWidth, innerHeight, devicePixelRatio, navigator.maxTouchPoints]"),
            nullptr)
      << "arrays are objects: no value";
  // A string does come back, so the numbers are joined: the viewport {1000, 700} gives
  // "1000x700@1", where 1 is the pixel ratio when none is asked for.
  EXPECT_EQ(eval(page, "`${innerWidth}x${innerHeight}@${devicePixelRatio}`"), "1000x700@1");
  EXPECT_EQ(eval(page, "screen.orientation.type"), "landscape-primary");
  EXPECT_EQ(eval(page, "'ontouchstart' in window"), false);
  EXPECT_EQ(eval(page, "navigator.userAgent"), agent);
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // The very first request must carry these values already, so they have to be in force before the
  // tab navigates; setting them after the load would pass the script checks and fail here.
  EXPECT_EQ(requests.front().header("accept-language"), "de");
  EXPECT_EQ(requests.front().header("user-agent"), agent);
}

TEST_F(BrowserPage, WithoutOptionsThePageSeesTheBrowsersOwnDeviceAndIdentity) {
  html("/", "<title>t</title>");
  Page page = open("/");
  // The expected text is asked of the running browser, so the test holds for whichever version is
  // installed.
  const std::string own =
      (*browser_)->connection()->call("Browser.getVersion")["userAgent"].get<std::string>();
  EXPECT_EQ(eval(page, "navigator.userAgent"), own);
  EXPECT_EQ(server_.requests().front().header("user-agent"), own);
  // The window's own width: nothing emulated over it.
  EXPECT_EQ(eval(page, "innerWidth === outerWidth"), true)
      << eval(page, "`${innerWidth} ${outerWidth}`");
}

TEST_F(BrowserPage, NavigateAndWaitLoadReachTheLoadedDocument) {
  html("/a", "<p>a</p>");
  // The load event waits for the slow image; the ready state is "complete" only after it.
  server_.route("/slow.png", [](const Request&) {
    std::this_thread::sleep_for(300ms);
    // A failed image is enough: the load event waits for the image to finish, not to succeed.
    return Response{404, "image/png", ""};
  });
  html("/b", "<p>b</p><img src='/slow.png'>");
  Page page = open("/a");
  page.navigate(server_.url() + "/b");
  page.waitLoad();
  // "complete" shows that waitLoad sat out the 300ms of the image, and the path that it did so in
  // the new document.
  EXPECT_EQ(eval(page, "document.readyState + ' ' + location.pathname"), "complete /b");
  page.waitLoad(); // at once on a loaded document
  // A document the page itself moves to is waited for once it has committed.
  eval(page, "location.href = '/b?again'");
  // Assigning location.href only starts the move. Without this check waitLoad could answer for the
  // old document, which is complete already.
  EXPECT_TRUE(test::eventually([&] { return eval(page, "location.search") == "?again"; }));
  page.waitLoad();
  EXPECT_EQ(eval(page, "document.readyState"), "complete");

  // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
  // on the network.
  EXPECT_EQ(errorOf([&] { page.navigate("http://no-such-host.invalid/"); }),
            "navigation failed: net::ERR_NAME_NOT_RESOLVED");

  server_.route("/slower.png", [](const Request&) {
    // Longer than both the 300ms deadline and the 1s bound below, so ending in time can only come
    // from the deadline and not from the load.
    std::this_thread::sleep_for(1500ms);
    return Response{404, "image/png", ""};
  });
  html("/c", "<p>c</p><img src='/slower.png'>");
  page.navigate(server_.url() + "/c");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { page.withTimeout(300ms).waitLoad(); }), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// The stop of the page still loading is reported a while after the stop request; it must not
// pass for the end of the navigation that follows.
TEST_F(BrowserPage, NavigatingAwayFromALoadingPageWaitsForTheNewDocument) {
  // A listener that never accepts: the image never arrives and the page never loads by itself.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0, so bind picks a free one; getsockname then reads it back for the image's
  // URL.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  // The kernel completes connections up to the backlog without an accept, so the browser gets an
  // open connection with no answer, not a refusal.
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  html("/a", "<p>a</p><img src='http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                 "/never.png'>");
  server_.route("/b", [](const Request&) {
    // The delay leaves time for the late report about the stopped page to arrive while /b is still
    // on its way, which is the moment under test.
    std::this_thread::sleep_for(100ms);
    return Response{200, "text/html", "<p>b</p>"};
  });
  Page page = open("/b");
  // The outcome depends on timing, so the pair of navigations is repeated. The first must return
  // although /a never finishes loading.
  for (int round = 0; round < 5; ++round) {
    page.navigate(server_.url() + "/a");
    page.navigate(server_.url() + "/b");
    page.waitLoad();
    EXPECT_EQ(eval(page, "location.pathname"), "/b") << "round " << round;
  }
  close(silent);
  // A response that commits nothing ends the navigation all the same (this browser reports it
  // as aborted; others commit nothing and stop).
  server_.route("/nothing", [](const Request&) { return Response{204, "text/plain", ""}; });
  // The limit turns a navigate that would wait for a commit forever into a failed comparison.
  EXPECT_THAT(errorOf([&] { page.withTimeout(5s).navigate(server_.url() + "/nothing"); }),
              ::testing::AnyOf("(no error)", "navigation failed: net::ERR_ABORTED"));
  // A 204 response leaves the current document in place.
  EXPECT_EQ(eval(page, "location.pathname"), "/b");
}

// A link's document commits a while after the click; the wait is for that one.
TEST_F(BrowserPage, WaitLoadAfterAClickReachesTheDocumentItLeadsTo) {
  server_.route("/next", [](const Request&) {
    std::this_thread::sleep_for(300ms);
    return Response{200, "text/html", "<a id='stay' href='#here'>stay</a>"};
  });
  html("/", "<a id='go' href='/next'>go</a>");
  Page page = open("/");
  // Must be taken before the click: a mark taken afterwards could already stand for the new
  // document, and the wait would then look for yet another one.
  const DocumentMark before = page.mark();
  page.clickElement(page.findElement("#go"));
  page.waitLoadAfter(before);
  EXPECT_EQ(eval(page, "document.readyState + ' ' + location.pathname"), "complete /next");

  // A click that leads to no new document waits out its deadline.
  const DocumentMark here = page.mark();
  // A fragment link scrolls within the same document, so nothing ever replaces the one marked.
  page.clickElement(page.findElement("#stay"));
  EXPECT_EQ(errorOf([&] { page.withTimeout(300ms).waitLoadAfter(here); }),
            "context deadline exceeded");
}

TEST_F(BrowserPage, AFailedOpenClosesItsTab) {
  // A failed open returns no page to ask about, so the tabs are counted. Other kinds of target,
  // such as workers, are left out.
  auto pages = [&] {
    json targets = (*browser_)->connection()->call("Target.getTargets")["targetInfos"];
    return std::count_if(targets.begin(), targets.end(),
                         [](const json& t) { return t["type"] == "page"; });
  };
  auto before = pages();
  EXPECT_EQ(errorOf([&] { openPage(*browser_, "http://no-such-host.invalid/"); }),
            "navigation failed: net::ERR_NAME_NOT_RESOLVED");
  // The tab may vanish from the list a little after the error is thrown, so the count is not
  // checked just once.
  EXPECT_TRUE(test::eventually([&] { return pages() == before; }));
}

TEST_F(BrowserPage, FindElementWaitsForTheFirstMatchInDocumentOrder) {
  html("/", R"(<div class="x" id="one"></div><div class="x" id="two"></div>
    <script>setTimeout(() => { const p = document.createElement('p');
      p.id = 'late'; p.setAttribute('data-k', 'v'); document.body.append(p); }, 300);</script>)");
  Page page = open("/");
  Element first = page.findElement(".x");
  // describe gives the opening tag alone, with the attributes in their order in the source.
  EXPECT_EQ(page.describe(first), R"(<div class="x" id="one">)");
  // The script adds this element 300ms after it runs, so the call has to keep looking instead of
  // failing on the first miss.
  Element late = page.findElement("#late");
  EXPECT_EQ(page.describe(late), R"(<p id="late" data-k="v">)");

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { page.withTimeout(300ms).findElement("#never"); }),
            "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // No limit is set here: a bad selector must end the search by itself, as no later document
  // change could make it match.
  EXPECT_THAT(errorOf([&] { page.findElement("a[[["); }), HasSubstr("is not a valid selector"));
}

// One wait for either of two things: the element wanted, or a sign that it is not needed.
TEST_F(BrowserPage, FindElementUnlessEndsAtWhicheverComesFirst) {
  html("/link", R"(<script>setTimeout(() => document.body.innerHTML =
      '<a id="go" href="/x">go</a>', 150)</script>)");
  html("/chat", R"(<script>setTimeout(() => document.body.innerHTML =
      '<a id="go" href="/x">go</a><div id="main"></div>', 150)</script>)");
  html("/neither", "<p>nothing here</p>");
  Page page = open("/link");
  auto link = page.withTimeout(5s).findElementUnless("a#go", "#main");
  // Stops the test before the empty optional would be dereferenced below.
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(page.describe(*link), R"(<a id="go" href="/x">)");

  // Both there at once: the other one wins, and nothing waits out the limit.
  page.navigate(server_.url() + "/chat");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(page.withTimeout(5s).findElementUnless("a#go", "#main").has_value());
  // Less than the 5s limit, so an empty result that came from waiting the limit out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(page.findElementUnless("a#go", "#main").has_value()); // already there

  page.navigate(server_.url() + "/neither");
  page.waitLoad();
  EXPECT_EQ(errorOf([&] { page.withTimeout(300ms).findElementUnless("a#go", "#main"); }),
            "context deadline exceeded");
}

TEST_F(BrowserPage, FindElementFollowsTheDocumentAcrossANavigation) {
  html("/a", "<p>a</p>");
  html("/b", "<script>setTimeout(() => document.body.innerHTML = '<i id=b>b</i>', 100)</script>");
  Page page = open("/a");
  // The search runs on a second thread while this one navigates the same page.
  auto found = std::async(std::launch::async, [&] { return page.findElement("#b"); });
  // Still searching after 200ms, so it began in /a, where nothing matches, and must carry over
  // into /b to succeed.
  ASSERT_EQ(found.wait_for(200ms), std::future_status::timeout);
  page.navigate(server_.url() + "/b");
  EXPECT_EQ(page.describe(found.get()), "<i id=\"b\">");
}

TEST_F(BrowserPage, ClickElementClicksWhatTheUserCouldClick) {
  // The 3000px block puts "far" below the window, so it needs scrolling. The last div spans 90px
  // to 150px from the top and comes later in the document, so it lies over "under" at 100px and
  // would take its click.
  html("/", R"html(<style>body { margin: 0 } .box { width: 100px; height: 40px }</style>
    <button id="plain" onclick="clicks.push(this.id)">plain</button>
    <div style="height: 3000px"></div>
    <button id="far" onclick="clicks.push(this.id)">far</button>
    <button id="later" disabled onclick="clicks.push(this.id)">later</button>
    <button id="empty" style="width: 0; height: 0; padding: 0; border: 0"></button>
    <button id="away" style="position: fixed; left: -500px; top: 10px">away</button>
    <button id="ghost" style="pointer-events: none">ghost</button>
    <button id="under" style="position: fixed; left: 0; top: 100px"
            onclick="clicks.push(this.id)">under</button>
    <div style="position: fixed; left: 0; top: 90px; width: 300px; height: 60px"></div>
    <script>window.clicks = [];</script>)html");
  Page page = open("/");
  page.clickElement(page.findElement("#plain"));
  page.clickElement(page.findElement("#far"));
  EXPECT_EQ(eval(page, "clicks.join()"), "plain,far");
  // "far" starts below 3000px, so it can be reached only if the page was really scrolled.
  EXPECT_GT(eval(page, "scrollY").get<double>(), 1000);

  // The button stays disabled for another 200ms; the click has to wait for it, or its handler
  // would not run.
  eval(page, "setTimeout(() => document.getElementById('later').disabled = false, 200)");
  page.clickElement(page.findElement("#later"));
  EXPECT_EQ(eval(page, "clicks.join()"), "plain,far,later");

  // The first three cases must name their reason and not the deadline. Only a covered element is
  // waited for, since what covers it might go away.
  struct Case {
    const char* selector;
    std::string expected;
  } cases[] = {
      {"#empty", "element has no visible shape or outside the viewport: <button id=\"empty\" "
                 "style=\"width: 0; height: 0; padding: 0; border: 0\">"},
      {"#away", "element has no visible shape or outside the viewport: <button id=\"away\" "
                "style=\"position: fixed; left: -500px; top: 10px\">"},
      {"#ghost", "element's pointer-events is none: <button id=\"ghost\" style=\"pointer-events: "
                 "none\">"},
      {"#under", "context deadline exceeded"}, // covered for good
  };
  for (const auto& c : cases) {
    Page limited = page.withTimeout(500ms);
    EXPECT_EQ(errorOf([&] { limited.clickElement(limited.findElement(c.selector)); }), c.expected)
        << c.selector;
  }
  // Of the four buttons only "under" has a handler, so an unchanged list shows that the click was
  // not sent through the cover.
  EXPECT_EQ(eval(page, "clicks.join()"), "plain,far,later");
}

TEST_F(BrowserPage, PressKeyEnterIsOneKeyDown) {
  // The listeners sit on the window, which the key events of the input bubble up to, and record
  // them in order of arrival.
  html("/", R"(<input id="i" autofocus><script>window.keys = [];
    for (const t of ['keydown', 'keypress', 'keyup'])
      addEventListener(t, e => keys.push([t, e.key, e.code, e.keyCode, e.shiftKey].join(':')));
    </script>)");
  Page page = open("/");
  page.clickElement(page.findElement("#i"));
  page.pressKey("Enter");
  // keypress follows from the key down, since Enter produces a character. A keyup entry would make
  // the text differ, so none may be sent.
  EXPECT_EQ(eval(page, "keys.join(' ')"),
            "keydown:Enter:Enter:13:false keypress:Enter:Enter:13:false");
}

TEST_F(BrowserPage, EvaluateScriptPassesArgumentsAsValues) {
  html("/", "<p>x</p>");
  Page page = open("/");
  // Pasted into the script's source, this text would end the string or run as code; it must arrive
  // unchanged.
  std::string tricky = "quote \" back \\ newline \n `${x}` '); alert(1); ('";
  EXPECT_EQ(page.evaluateScript("function(s) { return s; }", json::array({tricky})), tricky);
  // A value that is not an array is passed as the one argument. The sizes agree because the text
  // is ASCII: one byte for each JavaScript character.
  EXPECT_EQ(page.evaluateScript("(s) => s.length", tricky), tricky.size());
  EXPECT_EQ(page.evaluateScript("function() { return this === globalThis; }", nullptr), true);
  // The array spreads over the parameters: a is {n: 2} and b is 3, so the awaited promise gives 5.
  EXPECT_EQ(page.evaluateScript("async (a, b) => { await new Promise(r => setTimeout(r, 50)); "
                                "return a.n + b; }",
                                json::array({{{"n", 2}}, 3})),
            5);
  // Objects and undefined both come back as null, so a script has to return a plain value to be
  // told apart from one that returns nothing.
  EXPECT_EQ(page.evaluateScript("() => ({a: 1})", nullptr), nullptr);
  EXPECT_EQ(page.evaluateScript("() => undefined", nullptr), nullptr);

  // Only the start is compared, as a thrown Error object may bring its stack along; a thrown
  // string below is compared whole.
  EXPECT_THAT(errorOf([&] { page.evaluateScript("() => { throw new Error('boom'); }", nullptr); }),
              StartsWith("eval js error: Error: boom"));
  EXPECT_EQ(errorOf([&] { page.evaluateScript("async () => { throw 'plain'; }", nullptr); }),
            "eval js error: plain");
  EXPECT_EQ(errorOf([&] {
              page.withTimeout(200ms).evaluateScript("() => new Promise(() => {})", nullptr);
            }),
            "context deadline exceeded");
}

TEST_F(BrowserPage, EvaluateScriptIsRepeatedInTheNextDocument) {
  html("/a", "<p>a</p>");
  html("/b", "<p>b</p>");
  Page page = open("/a");
  eval(page, "setTimeout(() => location.href = '/b', 100)");
  // The promise needs 400ms but its document is replaced after 100ms, so the answer "/b" can only
  // come from a second run. A script with side effects may thus take effect twice.
  json seen = page.evaluateScript(
      "() => new Promise(r => setTimeout(() => r(location.pathname), 400))", nullptr);
  EXPECT_EQ(seen, "/b");
}

TEST_F(BrowserPage, ClosingTheTabEndsItsWaits) {
  html("/", "<p>x</p>");
  Page page = open("/");
  auto waiting =
      std::async(std::launch::async, [&] { return errorOf([&] { page.findElement("#never"); }); });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  (*browser_)->connection()->call("Target.closeTarget", {{"targetId", page.session()->targetId()}});
  // The search has no limit of its own, so only the closed tab can end it; the 10s merely bound a
  // failure.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "target closed");
  // Later calls on the closed tab must fail too, but their wording is left open.
  EXPECT_NE(errorOf([&] { page.waitLoad(); }), "(no error)");
}

TEST_F(BrowserPage, ADeadBrowserFailsEveryCallAtOnce) {
  html("/", "<p>x</p>");
  auto browser = launchBrowser({.headless = false});
  Page page = openPage(browser, server_.url() + "/");
  page.waitLoad();
  // One script call that awaits an answer and one element search are both under way when the
  // browser dies; each must be woken.
  auto pending = std::async(std::launch::async, [&] {
    return errorOf([&] { page.evaluateScript("() => new Promise(() => {})", nullptr); });
  });
  auto waiting =
      std::async(std::launch::async, [&] { return errorOf([&] { page.findElement("#never"); }); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // The negative number signals the whole process group, so the browser's child processes die with
  // it.
  kill(-browser->pid(), SIGKILL);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "a call hangs on a dead browser";
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  std::string error = pending.get();
  EXPECT_THAT(error, StartsWith("browser connection lost: "));
  // Calls cut off by the death and calls made after it all report the same text, so the first
  // cause is not lost.
  EXPECT_EQ(waiting.get(), error);
  EXPECT_EQ(errorOf([&] { page.navigate("about:blank"); }), error);
  EXPECT_EQ(errorOf([&] { openPage(browser, "about:blank"); }), error);
}

} // namespace
} // namespace morvel::browser
