// What assistive technology is told about the page, in both languages: the document's language
// and title, the progress bar's value, the live regions, the labels and the states of buttons.

#include "frontend/page_driver_testing.h"

#include <chrono>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morvel::frontend::testing {
namespace {

using nlohmann::json;

// What the page should say in one language, used as the test parameter. `lang` is also passed to
// setLang and becomes the suffix of the test's name.
struct A11yTexts {
  std::string lang;
  std::string title;         // the document's
  std::string progressLabel; // the bar's name
  std::string msgTip;        // the message box's name
};

const A11yTexts kZh = {"zh", "Morvel 群发助手", "发送进度",
                       "使用占位符 {{name}} 自动替换联系人姓名："};
const A11yTexts kEn = {"en", "Morvel Bulk Messenger", "Sending progress",
                       "Use {{name}} placeholder to auto-fill name:"};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would appear as raw bytes.
void PrintTo(const A11yTexts& t, std::ostream* os) {
  *os << t.lang;
}

// The attributes the page keeps for assistive technology, by element.
json ariaView(Page& page) {
  // Elements with neither a role nor an aria- attribute are left out, so at(id) throws for them.
  // The others carry their full set of such attributes, which lets a test compare the whole object
  // and notice an extra attribute as well as a missing one.
  return page.eval(R"(
    const out = {lang: document.documentElement.lang, title: document.title};
    for (const el of document.querySelectorAll('[id]')) {
      const attrs = {};
      for (const a of el.attributes)
        if (a.name === 'role' || a.name.startsWith('aria-')) attrs[a.name] = a.value;
      if (Object.keys(attrs).length > 0) out[el.id] = attrs;
    }
    return out;)");
}

// Four values in a fixed order that the tests index by: shown text, CSS width, aria-valuenow,
// aria-valuetext. The last two are null when the attribute is absent.
json bar(Page& page) {
  return page.eval(R"(
    const bar = document.getElementById('progressBar');
    return [bar.textContent, bar.style.width, bar.getAttribute('aria-valuenow'),
            bar.getAttribute('aria-valuetext')];)");
}

// The accessibility tree as a screen reader reads it: AT-SPI over the accessibility bus, where
// WebKit's web process serves the page's objects. Its own connection, so the calls made from the
// test body's thread never touch the window's.
class AtspiTree {
public:
  // An object's address: the connection that serves it and its path there. Both are copies, so a
  // node stays usable after the reply it came from is released.
  struct Node {
    std::string bus, path;
  };

  // Asks the session bus for the accessibility bus's address and connects there. A failure at any
  // step leaves bus_ null, which connected() reports and which makes later calls return nothing.
  AtspiTree() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session)
      return;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
    // The session connection is shared within the process, so it is only released here and not
    // closed.
    g_object_unref(session);
    if (!reply)
      return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    // `address` points into `reply`, which is why the reply is released only after this. The
    // message-bus flag makes the connection register with the bus, which it must do before it can
    // call others.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
  }
  ~AtspiTree() {
    if (bus_) {
      // This connection was opened for this object alone, so closing it disturbs no other user of
      // the bus.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  AtspiTree(const AtspiTree&) = delete;
  AtspiTree& operator=(const AtspiTree&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // The web documents shown in this process's windows.
  std::vector<Node> documents() {
    std::vector<Node> out;
    GVariant* names = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"},
                           "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
    if (!names)
      return out;
    GVariantIter* iter;
    const gchar* name;
    g_variant_get(names, "(as)", &iter);
    // Names starting with ':' are the unique ones, one per connection. Following the well-known
    // names as well would visit the same process twice. Of the roots found, those whose parent
    // belongs to this process are searched, so another program's web view on the same bus is not
    // counted.
    while (g_variant_iter_next(iter, "&s", &name))
      if (name[0] == ':')
        for (const auto& root : webRoots(name))
          if (ownedHere(property(root, "org.a11y.atspi.Accessible", "Parent")))
            collect(root, kDocumentWeb, out);
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return out;
  }

  // Searches depth first and returns the first match, starting with `from` itself. Each object
  // visited costs two calls over the bus, one for its attributes and one for its children, so a
  // miss walks the whole subtree.
  std::optional<Node> byId(const Node& from, const std::string& id) {
    if (attributes(from)["id"] == id)
      return from;
    for (const auto& child : children(from))
      if (auto found = byId(child, id))
        return found;
    return std::nullopt;
  }

  // The names of the objects under `n` that have no children of their own, in tree order.
  std::vector<std::string> leafNames(const Node& n) {
    // Goes through the children in order, adding either the child's own name or the names found
    // below it. A leaf x followed by a group of y and z gives x, y, z. `n` itself is never listed,
    // so a leaf gives an empty result.
    std::vector<std::string> out;
    for (const auto& child : children(n)) {
      auto below = leafNames(child);
      if (below.empty() && children(child).empty())
        out.push_back(name(child));
      out.insert(out.end(), below.begin(), below.end());
    }
    return out;
  }

  // A failed call gives an empty list, so the recursive walks take an object that vanished midway
  // for one without children.
  std::vector<Node> children(const Node& n) {
    std::vector<Node> out;
    GVariant* reply = call(n, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!reply)
      return out;
    GVariantIter* iter;
    const gchar *bus, *path;
    g_variant_get(reply, "(a(so))", &iter);
    // The & formats borrow the strings from the reply; push_back copies them into the node before
    // the reply is released.
    while (g_variant_iter_next(iter, "(&s&o)", &bus, &path))
      out.push_back({bus, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  guint32 role(const Node& n) {
    GVariant* reply = call(n, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    // Stays 0 when the call fails, which matches none of the roles the tests look for.
    guint32 out = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &out);
      g_variant_unref(reply);
    }
    return out;
  }

  std::string name(const Node& n) { return text(n, "Name"); }

  std::map<std::string, std::string> attributes(const Node& n) {
    std::map<std::string, std::string> out;
    GVariant* reply = call(n, "org.a11y.atspi.Accessible", "GetAttributes", nullptr, "(a{ss})");
    if (!reply)
      return out;
    GVariantIter* iter;
    const gchar *key, *value;
    g_variant_get(reply, "(a{ss})", &iter);
    while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
      out[key] = value;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // Whether the object is in `state` (AtspiStateType): a bit in two 32-bit words.
  bool hasState(const Node& n, unsigned state) {
    GVariant* reply = call(n, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!reply)
      return false;
    GVariantIter* iter;
    guint32 word;
    std::vector<guint32> words;
    g_variant_get(reply, "(au)", &iter);
    while (g_variant_iter_next(iter, "u", &word))
      words.push_back(word);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    // The word is state / 32 and the bit state % 32: kPressed, 20, is bit 20 of the first word,
    // and a state 40 would be bit 8 of the second. A state beyond the words received counts as not
    // set.
    return state / 32 < words.size() && (words[state / 32] >> (state % 32)) & 1u;
  }

  double value(const Node& n) {
    GVariant* v = property(n, "org.a11y.atspi.Value", "CurrentValue");
    // -1 stands for no value. It lies outside the bar's range of 0 to 100, so it cannot pass for a
    // real reading.
    double out = v ? g_variant_get_double(v) : -1;
    if (v)
      g_variant_unref(v);
    return out;
  }

  // The language the object's text is in, which picks a screen reader's voice.
  std::string locale(const Node& n) { return text(n, "Locale"); }

  // A text property of the object, empty when it has none.
  std::string text(const Node& n, const char* prop) {
    GVariant* v = property(n, "org.a11y.atspi.Accessible", prop);
    std::string out = v ? g_variant_get_string(v, nullptr) : "";
    if (v)
      g_variant_unref(v);
    return out;
  }

  static constexpr guint32 kDocumentWeb = 95; // ATSPI_ROLE_DOCUMENT_WEB
  static constexpr guint32 kProgressBar = 42; // ATSPI_ROLE_PROGRESS_BAR
  static constexpr guint32 kToggleButton = 62;
  static constexpr unsigned kBusy = 3;     // ATSPI_STATE_BUSY
  static constexpr unsigned kPressed = 20; // ATSPI_STATE_PRESSED

private:
  // The limit for a single call in milliseconds. A walk over the tree makes many calls, so it can
  // take longer in total.
  static constexpr int kCallMs = 5000;

  // Returns a reply the caller must unref, or null when there is no connection, the call fails or
  // times out, or the reply's type is not `replyType`. The error itself is dropped, so callers
  // only learn that there is no answer.
  GVariant* call(const Node& n, const char* iface, const char* method, GVariant* params,
                 const char* replyType) {
    if (!bus_)
      return nullptr;
    return g_dbus_connection_call_sync(bus_, n.bus.c_str(), n.path.c_str(), iface, method, params,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       kCallMs, nullptr, nullptr);
  }

  // A property's value, unboxed; null when the object has none.
  GVariant* property(const Node& n, const char* iface, const char* prop) {
    GVariant* reply = call(n, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, prop), "(v)");
    if (!reply)
      return nullptr;
    GVariant* out;
    // The "v" format hands out a reference of its own, so the value outlives the reply and the
    // caller has to unref it.
    g_variant_get(reply, "(v)", &out);
    g_variant_unref(reply);
    return out;
  }

  // The roots a web process serves its pages' trees from.
  std::vector<Node> webRoots(const std::string& bus) {
    std::vector<Node> out;
    const std::string base = "/org/a11y/webkit/accessible";
    // Most connections on the bus have no object at this path; their call fails and they
    // contribute no roots. Where there is one, its introspection XML names the child nodes, and
    // each becomes a root at base + "/" + name.
    GVariant* reply =
        call({bus, base}, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (!reply)
      return out;
    const gchar* xml;
    g_variant_get(reply, "(&s)", &xml);
    if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr)) {
      // The array of child nodes ends with a null entry and may itself be null when there are
      // none.
      for (GDBusNodeInfo** node = info->nodes; node && *node; ++node)
        out.push_back({bus, base + "/" + (*node)->path});
      g_dbus_node_info_unref(info);
    }
    g_variant_unref(reply);
    return out;
  }

  // Whether a parent reference (so) names an object of this very process.
  bool ownedHere(GVariant* parent) {
    // Takes over the reference to `parent` and releases it, so a caller can pass property()'s
    // result straight in. Null, meaning no Parent property, counts as not ours.
    if (!parent)
      return false;
    const gchar *bus, *path;
    g_variant_get(parent, "(&s&o)", &bus, &path);
    // The web process is a process of its own, so its id would not tell whose page it shows. The
    // root's parent lives in the program that owns the window, and the bus knows that connection's
    // process id. `bus` borrows from `parent`, so the unref has to come after this call.
    GVariant* pid = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", bus), "(u)");
    g_variant_unref(parent);
    if (!pid)
      return false;
    guint32 value;
    g_variant_get(pid, "(u)", &value);
    g_variant_unref(pid);
    return value == guint32(getpid());
  }

  // Stops at a match without looking below it, so a document nested inside another is not listed
  // separately.
  void collect(const Node& n, guint32 wanted, std::vector<Node>& out) {
    if (role(n) == wanted)
      return out.push_back(n);
    for (const auto& child : children(n))
      collect(child, wanted, out);
  }

  GDBusConnection* bus_ = nullptr;
};

class PageA11y : public ::testing::TestWithParam<A11yTexts> {};

TEST_P(PageA11y, LanguageTitleRolesAndLiveRegions) {
  const A11yTexts& t = GetParam();
  const std::string other = t.lang == "zh" ? "en" : "zh";
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // Switching away and back makes the page write its texts for t.lang through a language change,
    // and not just show what it started with.
    page.setLang(other);
    page.setLang(t.lang);
    auto v = ariaView(page);
    EXPECT_EQ(v.at("lang"), t.lang);
    EXPECT_EQ(v.at("title"), t.title);
    EXPECT_EQ(v.at("btnZh").at("aria-pressed"), t.lang == "zh" ? "true" : "false");
    EXPECT_EQ(v.at("btnEn").at("aria-pressed"), t.lang == "en" ? "true" : "false");
    // Compared as a whole object: one attribute more or fewer on the bar fails, and so does a
    // label left in the other language.
    EXPECT_EQ(v.at("progressBar"), json({{"role", "progressbar"},
                                         {"aria-label", t.progressLabel},
                                         {"aria-valuemin", "0"},
                                         {"aria-valuemax", "100"},
                                         {"aria-valuenow", "0"},
                                         {"aria-valuetext", "0%"}}));
    for (const char* id : {"loginStatus", "runStatus", "runEta", "settingsStatus", "exportStatus",
                           "journalStatus", "importInfo", "importProblems", "importColumns"})
      EXPECT_EQ(v.at(id), json({{"aria-live", "polite"}})) << id;
    for (const char* id : {"logOutput", "runResults"})
      EXPECT_EQ(v.at(id), json({{"role", "log"}, {"aria-live", "polite"}})) << id;
    EXPECT_EQ(v.at("messageInput").at("aria-labelledby"), "msgTip");
    // No button is busy at rest.
    EXPECT_EQ(page.eval("return document.querySelectorAll('[aria-busy]').length;"), 0);
  });
  EXPECT_EQ(err, "");
}

// A button's own call makes it busy; a button a run merely holds is not. The bar tells its value
// and its text as it shows them.
TEST_P(PageA11y, BusyButtonsAndTheBarsValueDuringARun) {
  const A11yTexts& t = GetParam();
  Gate login, sending;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    // A failed ASSERT_TRUE leaves this lambda early, so both releases are set up before any call
    // can wait at a gate.
    auto releaseLogin = login.openOnExit();
    auto releaseSending = sending.openOnExit();
    page.setLang(t.lang);
    // Gives null when the attribute is absent. The page is expected to remove it and not set it to
    // "false", hence the comparisons with nullptr.
    auto busy = [&](const std::string& id) {
      return page.eval("return document.getElementById(" + jsString(id) +
                       ").getAttribute('aria-busy');");
    };
    // The stub does not answer until the gate opens, which holds the page in its busy state long
    // enough to look at it.
    app.set(&FakeApp::loginWhatsApp, [&] {
      login.pass();
      return Result<std::string>::ok("login_opened");
    });
    page.click("btnLogin");
    // Waits until the call has really reached the stub; only then is the button's state worth
    // reading.
    ASSERT_TRUE(login.waitArrived(1));
    EXPECT_EQ(busy("btnLogin"), "true");
    EXPECT_EQ(busy("btnSend"), nullptr);
    login.open();
    page.waitIdle("btnLogin");
    EXPECT_EQ(busy("btnLogin"), nullptr);

    // Sets the page's own variables as if a list of four contacts had been chosen.
    page.eval("window.filePath = '/l.csv'; contactsCount = 4;");
    page.setMessage("hi {{name}}");
    app.set(&FakeApp::send, [&](const std::string&, const std::string&) {
      sending.pass();
      return json("done");
    });
    page.click("btnSend");
    ASSERT_TRUE(sending.waitArrived(1));
    EXPECT_EQ(busy("btnSend"), "true");
    // While the run goes on the login button is disabled, yet it must not be called busy, since no
    // call of its own is pending.
    EXPECT_EQ(page.eval("return document.getElementById('btnLogin').disabled;"), true);
    EXPECT_EQ(busy("btnLogin"), nullptr);

    app.emit("run:start", {{"total", 4}, {"paceMinMs", 800}, {"paceMaxMs", 2000}});
    // The page handles events in its own time, so the test waits for the text before comparing the
    // other three values.
    page.waitFor("document.getElementById('progressBar').textContent === '0% (0/4)'");
    EXPECT_EQ(bar(page), json({"0% (0/4)", "0%", "0", "0% (0/4)"}));
    app.emit("run:result", {{"index", 1},
                            {"total", 4},
                            {"name", "A"},
                            {"phone", "1"},
                            {"status", "sent"},
                            {"reason", ""},
                            {"detail", ""}});
    // One result out of four is 25%, and the text, width, value and value text must all have moved
    // together.
    page.waitFor("document.getElementById('progressBar').textContent === '25% (1/4)'");
    EXPECT_EQ(bar(page), json({"25% (1/4)", "25%", "25", "25% (1/4)"}));

    // Answered: whatever the bar ends on, it tells the same, and nothing stays busy.
    sending.open();
    page.waitIdle("btnSend");
    const auto end = bar(page);
    // The final text is left open: the value text must equal it, and the numeric value plus "%"
    // must equal the width.
    EXPECT_EQ(end[3], end[0]);
    EXPECT_EQ(end[2].get<std::string>() + "%", end[1]);
    EXPECT_EQ(page.eval("return document.querySelectorAll('[aria-busy]').length;"), 0);
  });
  EXPECT_EQ(err, "");
}

// What a screen reader is told, read from the tree the web view exposes.
json treeView(AtspiTree& tree) {
  // Collects one object per document. An element that is not found leaves its key out, so a tree
  // still being built simply differs from the expected one and causes no error.
  json out = json::array();
  for (const auto& doc : tree.documents()) {
    json d = {{"title", tree.name(doc)}};
    // The language is read from an element inside the page, as that is the text a voice would be
    // chosen for.
    if (auto heading = tree.byId(doc, "title"))
      d["locale"] = tree.locale(*heading);
    if (auto bar = tree.byId(doc, "progressBar"))
      d["bar"] = {tree.role(*bar), tree.name(*bar), tree.value(*bar),
                  tree.attributes(*bar)["valuetext"]};
    if (auto box = tree.byId(doc, "messageInput"))
      d["messageInput"] = tree.name(*box);
    for (const char* id : {"btnZh", "btnEn"})
      if (auto button = tree.byId(doc, id))
        d[id] = {tree.role(*button), tree.hasState(*button, AtspiTree::kPressed)};
    if (auto send = tree.byId(doc, "btnSend"))
      d["btnSend busy"] = tree.hasState(*send, AtspiTree::kBusy);
    if (auto regions = tree.byId(doc, "regionSelect"))
      d["regions"] = tree.leafNames(*regions);
    out.push_back(d);
  }
  return out;
}

TEST_P(PageA11y, TheAccessibilityTreeTellsTheSame) {
  const A11yTexts& t = GetParam();
  Gate sending;
  FakeApp app;
  auto err = withPage(app, [&](Page& page) {
    auto release = sending.openOnExit();
    AtspiTree tree;
    ASSERT_TRUE(tree.connected());
    // As many regions as the program offers, named anew in each language.
    app.set(&FakeApp::regions, [](const std::string& lang) {
      json out = json::array();
      for (int i = 0; i < 250; ++i)
        out.push_back({{"code", "R" + std::to_string(i)},
                       {"callingCode", i},
                       {"name", lang + std::to_string(i)}});
      return out;
    });
    // Clears the page's record of what it loaded and loads again, because the stub above was
    // installed after the page was up. The promise ends in a plain 0 as the result of the script.
    page.eval("regionsLoading = {lang: null, done: null}; return loadRegions().then(() => 0);");
    page.setLang(t.lang == "zh" ? "en" : "zh");
    page.setLang(t.lang);
    page.eval("window.filePath = '/l.csv'; contactsCount = 4;");
    page.setMessage("hi {{name}}");
    app.set(&FakeApp::send, [&](const std::string&, const std::string&) {
      sending.pass();
      return json("done");
    });
    page.click("btnSend");
    // The send call stays unanswered while the tree is read below, which is why btnSend is
    // expected to be busy.
    ASSERT_TRUE(sending.waitArrived(1));
    app.emit("run:start", {{"total", 4}, {"paceMinMs", 800}, {"paceMaxMs", 2000}});
    app.emit("run:result", {{"index", 1},
                            {"total", 4},
                            {"name", "A"},
                            {"phone", "1"},
                            {"status", "sent"},
                            {"reason", ""},
                            {"detail", ""}});
    page.waitFor("document.getElementById('progressBar').textContent === '25% (1/4)'");

    // The first entry is the choice of no region, followed by the 250 from the stub as name and
    // calling code: for i = 7 in English, "en7 +7". That makes 251 names, and their order counts.
    json regions = {t.lang == "zh" ? "不推断（按国际号码读）" : "None (read as international)"};
    for (int i = 0; i < 250; ++i)
      regions.push_back(t.lang + std::to_string(i) + " +" + std::to_string(i));
    // An array with a single entry, so a second document in this process's windows would fail the
    // test too.
    const json expected =
        json::array({{{"title", t.title},
                      {"locale", t.lang},
                      {"bar", {AtspiTree::kProgressBar, t.progressLabel, 25.0, "25% (1/4)"}},
                      {"messageInput", t.msgTip},
                      {"btnZh", {AtspiTree::kToggleButton, t.lang == "zh"}},
                      {"btnEn", {AtspiTree::kToggleButton, t.lang == "en"}},
                      {"btnSend busy", true},
                      {"regions", regions}}});
    // The web process updates its tree on its own time: read it until it agrees or a deadline.
    json seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The assignment keeps the latest reading, so after the deadline the check below prints what
    // the tree really held.
    while ((seen = treeView(tree)) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, expected);
  });
  EXPECT_EQ(err, "");
}

// The language code becomes the end of each test's name. GoogleTest requires these suffixes to be
// unique and made of letters, digits or underscores, which "zh" and "en" are.
INSTANTIATE_TEST_SUITE_P(Languages, PageA11y, ::testing::Values(kZh, kEn),
                         [](const ::testing::TestParamInfo<A11yTexts>& p) { return p.param.lang; });

} // namespace
} // namespace morvel::frontend::testing
