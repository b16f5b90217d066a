/*
 * Runs the real shell and checks how its window behaves towards the page, the user and the system.
 * Test bodies drive the page through Driver while anything that touches GTK is posted to the main
 * loop with onMain, and results return through promises or atomics. A small loopback server shows
 * whether a navigation got out. Waits for outside effects poll with a ten-second deadline. Tests
 * that end the app themselves use waitQuit to see it go.
 */
#include "shell/gtk/native.h"
#include "shell/gtk/page_testing.h"
#include "shell/shell_testing.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morvel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Driver;

// A local web server standing in for the outside world; it counts the requests that reach it.
// WebKit may open a bare connection ahead of a clicked link (a preconnect); that sends nothing
// and is no request.
class LocalServer {
public:
  // The port is left at 0, so the system picks a free one; getsockname then reads it back for
  // url(). The thread starts last, once the socket and port are set.
  LocalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve() never polls a closed descriptor.
  // A waiting thread notices stop_ within about 50 ms, or later if it is busy with a client.
  ~LocalServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int hits() const { return hits_; }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to look at stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0)
        continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        continue;
      pollfd c{client, POLLIN, 0};
      char byte = 0;
      // A connection counts only once its first byte arrives within 500 ms. One that stays silent
      // or closes without sending is dropped uncounted, which keeps preconnects out of hits().
      if (::poll(&c, 1, 500) <= 0 || ::read(client, &byte, 1) != 1) {
        ::close(client);
        continue;
      }
      ++hits_;
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>outside</p>";
      // The size less one leaves out the string's closing zero byte.
      [[maybe_unused]] auto n = ::write(client, reply, sizeof reply - 1);
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor and read by the server thread; hits_ goes the other way. Both are atomic
  // because no lock guards them.
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// Waits, with a deadline, until the app behind `d` has quit.
void waitQuit(Driver& d) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      // The script itself does nothing. Once the app is gone, eval throws a runtime_error, and
      // that is taken as the sign that it quit.
      d.eval("return 0;");
    } catch (const std::runtime_error&) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the app did not quit";
}

// Posts fn and returns without waiting for it. Anything fn captures by reference must outlive its
// run, so callers that do so wait on a future. The shared pointer keeps the context alive until
// then.
template <class F> void onMain(Driver& d, F fn) {
  auto self = d.context()->shared_from_this();
  self->post([self, fn] { fn(self->platform()); });
}

TEST(Window, StaysOnItsOwnPages) {
  LocalServer server;
  auto dir = std::filesystem::temp_directory_path() / ("morvel-win-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto opened = dir / "opened";
  auto opener = dir / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '"
                        << opened.string() << ".tmp' '" << opened.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

  auto options = test::pageOptions();
  options.systemBrowserOpener = opener;
  options.bindings.bind("Ping", std::function<bool()>([] { return true; }));
  ::testing::internal::CaptureStderr();
  auto err = testing::runWithApp(std::move(options), [&](Driver& d) {
    auto url = json(server.url()).dump();
    // The marker lives in the page's window object. If this navigation or a later one replaced the
    // page, it would be gone by the check below.
    d.eval("window.marker = 1; location.href = " + url + "; return 0;");
    EXPECT_EQ(d.eval("return window.open(" + url + ");"), nullptr);
    // A frame inside the page must be refused too, although the page itself would stay where it
    // is.
    d.eval("const f = document.createElement('iframe'); f.src = " + url +
           "; document.body.appendChild(f); return 0;");
    // Only this attempt is a link click, so only it may reach the opener. The added word tells its
    // address from the plain one used by the other attempts.
    d.eval("const a = document.getElementById('out'); a.href = " + url +
           " + 'clicked'; a.click(); return 0;");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::ifstream in(opened);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, server.url() + "clicked") << "a clicked link opens in the system browser";
    EXPECT_EQ(d.eval("return location.href + window.marker;"), "morvel://app/1");
    // A call that still answers shows the bindings survived the refused navigations.
    EXPECT_EQ(d.eval("return window.morvel.bindings.App.Ping();"), true);
  });
  auto log = ::testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(err, "");
  // Read after the app has ended, so a late request made while it ran would be counted as well.
  EXPECT_EQ(server.hits(), 0) << "nothing may reach an outside address";
  EXPECT_NE(log.find("ERR | navigation refused: " + server.url()), std::string::npos) << log;
}

TEST(Window, SettingsTheUserMeets) {
  auto options = test::pageOptions();
  const char* old = std::getenv("LANGUAGE");
  // Copied because the setenv below may invalidate the pointer getenv returned. The pointer itself
  // is used later only to tell set from unset.
  std::string saved = old ? old : "";
  ::setenv("LANGUAGE", "zh_TW.UTF-8", 1);
  auto err = testing::runWithApp(std::move(options), [&](Driver& d) {
    // The shell turns "zh_TW.UTF-8" into "zh-TW"; only the language part is compared here.
    EXPECT_TRUE(d.eval("return navigator.language;").get<std::string>().starts_with("zh"));
    // The GTK getters run on the main loop and the values come back through this promise. Waiting
    // for it also keeps the captured reference valid.
    std::promise<json> facts;
    onMain(d, [&](Context::native& ctx) {
      GdkRGBA bg;
      webkit_web_view_get_background_color(ctx.view, &bg);
      int w = 0, h = 0;
      gtk_window_get_default_size(ctx.window, &w, &h);
      facts.set_value(json{
          {"title", gtk_window_get_title(ctx.window)},
          {"resizable", bool(gtk_window_get_resizable(ctx.window))},
          {"size", {w, h}},
          {"devtools", bool(webkit_settings_get_enable_developer_extras(
                           webkit_web_view_get_settings(ctx.view)))},
          {"bg", {bg.red * 255, bg.green * 255, bg.blue * 255, bg.alpha * 255}},
      });
    });
    auto got = facts.get_future().get();
    EXPECT_EQ(got["title"], "morvel test");
    EXPECT_EQ(got["resizable"], true);
    EXPECT_EQ(got["size"], json({640, 480}));
    EXPECT_EQ(got["devtools"], false);
    const double want[] = {30, 30, 30, 1}; // alpha 1 of 255, as given
    // The trip through division by 255 and back can leave rounding errors, hence a tolerance in
    // place of equality.
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(got["bg"][i].get<double>(), want[i], 0.01);
  });
  if (old)
    ::setenv("LANGUAGE", saved.c_str(), 1);
  else
    ::unsetenv("LANGUAGE");
  EXPECT_EQ(err, "");
}

TEST(Window, RightClickOpensNoMenu) {
  // The signal is seen through an emission hook; a later handler would only run (and a menu
  // only show) if the shell let the menu through.
  static std::atomic<int> asked{0}, shown{0};
  auto err = testing::runWithApp(test::pageOptions(), [&](Driver& d) {
    std::promise<void> hooked;
    onMain(d, [&](Context::native& ctx) {
      // An emission hook watches the signal for the whole class and runs even when a handler stops
      // the emission. Returning TRUE keeps it installed for the second click.
      g_signal_add_emission_hook(
          g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
          [](GSignalInvocationHint*, guint, const GValue*, gpointer) {
            ++asked;
            return gboolean(TRUE);
          },
          nullptr, nullptr);
      g_signal_connect(ctx.view, "context-menu", G_CALLBACK(+[] {
                         ++shown;
                         return FALSE;
                       }),
                       nullptr);
      hooked.set_value();
    });
    // The hook and the later handler must be in place before the first click, or that click would
    // go uncounted.
    hooked.get_future().wait();
    // Tries a plain element and a link, since the two lead to different menus. The point lies 3
    // pixels inside the element's corner.
    for (std::string target : {"box", "out"}) {
      auto at = d.eval("const r = document.getElementById('" + target +
                       "').getBoundingClientRect(); return [r.x + 3, r.y + 3];");
      int before = asked;
      onMain(d, [at](Context::native& ctx) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(ctx.view));
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
          GdkEvent* event = gdk_event_new(type);
          // The event owns a reference to its window and gdk_event_free releases it, so one is
          // taken here. Without it the view's window would lose a reference with every event.
          event->button.window = GDK_WINDOW(g_object_ref(window));
          event->button.send_event = TRUE;
          // Button 3 is the right one.
          event->button.button = 3;
          event->button.x = at[0].get<double>();
          event->button.y = at[1].get<double>();
          gdk_event_set_device(
              event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
          gtk_main_do_event(event);
          gdk_event_free(event);
        }
      });
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (asked == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      // Proves the click really asked for a menu. Without this, shown staying at 0 would say
      // nothing.
      EXPECT_GT(asked, before) << target;
    }
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(shown, 0);
}

TEST(Window, TerminateSignalsQuitWithTwoLines) {
  for (int sig : {SIGINT, SIGTERM}) {
    ::testing::internal::CaptureStderr();
    // The signal goes to the test's own process, where the handlers runApp installed for the life
    // of the main loop turn it into a quit.
    auto err = testing::runWithApp(test::pageOptions(), [&](Driver& d) {
      ::kill(::getpid(), sig);
      waitQuit(d);
    });
    EXPECT_EQ(err, "");
    // The message starts with a newline, which gives the two lines. Full equality also proves that
    // nothing else was written, and both signals print the same text.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nCtrl+C detected. Shutting down...\n")
        << sig;
  }
}

TEST(Window, ClosingTheWindowAndCtrlQQuit) {
  auto closeWindow = [](Context::native& ctx) { gtk_window_close(ctx.window); };
  auto ctrlQ = [](Context::native& ctx) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // As with any built event, the window reference taken here is released by gdk_event_free.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(ctx.window))));
    event->key.send_event = TRUE;
    event->key.keyval = GDK_KEY_q;
    event->key.state = GDK_CONTROL_MASK;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // GTK matches accelerators by hardware key code.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          GDK_KEY_q, &keys, &count) &&
        count > 0)
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  // Either action ends the app, so each one gets a run of its own.
  for (auto action : {std::function<void(Context::native&)>(closeWindow), std::function(ctrlQ)}) {
    auto err = testing::runWithApp(test::pageOptions(), [&](Driver& d) {
      onMain(d, action);
      // The post returns at once, so the body stays here until the quit has taken effect.
      waitQuit(d);
    });
    EXPECT_EQ(err, "");
  }
}

TEST(Window, RunningCallsAreNotWaitedForAtQuit) {
  auto options = test::pageOptions();
  std::promise<void> release;
  // std::function needs a callable that can be copied, which a plain future would prevent; a
  // shared one can be captured by value.
  auto released = release.get_future().share();
  // Both flags are shared pointers held by the binding as well, so a call that outlasts runApp
  // still has valid memory to write to.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  options.bindings.bind("Hang", std::function<std::string()>([released, started, finished] {
                          started->store(true);
                          released.wait();
                          finished->store(true);
                          return std::string("late");
                        }));
  auto err = testing::runWithApp(std::move(options), [&](Driver& d) {
    // The promise is not awaited, so eval returns while Hang is still blocked.
    d.eval("window.morvel.bindings.App.Hang(); return 0;");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // If the call had not begun, finished would be false for the wrong reason and the main check
    // would prove nothing.
    ASSERT_TRUE(started->load());
  });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(finished->load()) << "runApp returned while the call still ran";
  release.set_value(); // its answer now has no window to go to and is dropped
  // Lets the released call run to its end before the test leaves, so it does not spill into the
  // next one.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finished->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
}

} // namespace
} // namespace morvel::shell
