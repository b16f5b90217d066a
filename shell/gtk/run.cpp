// The entry point: sets GTK up, builds the window, starts the start hook and runs the main loop
// until the window closes, Ctrl+Q or a terminate signal.

#include "core/log.h"
#include "shell/gtk/native.h"
#include "shell/runtime.h"

#include <csignal>
#include <cstdio>
#include <glib-unix.h>

namespace morvel::shell {

namespace {

// Only error-level lines reach standard error; GTK and WebKit chatter stays out.
void quietLogs() {
  // GLib takes one log writer per process, and only before its first message.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
          if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)))
            return G_LOG_WRITER_HANDLED;
          return g_log_writer_default(level, fields, n, nullptr);
        },
        nullptr, nullptr);
  });
}

// GTK is set up once per process, whichever window asks first.
bool initGtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

gboolean onTerminateSignal(gpointer data) {
  std::fputs("\nCtrl+C detected. Shutting down...\n", stderr);
  std::fflush(stderr);
  static_cast<Context*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

void startHook(Context& ctx) {
  ctx.spawn([self = ctx.shared_from_this()] {
    try {
      if (self->options.onStartup)
        self->options.onStartup(self.get());
    } catch (const std::exception& e) {
      logError(e.what());
    }
    self->markStarted();
  });
}

} // namespace

std::string gtk::runApp(Options options, Hooks hooks, Instance* instance) {
  quietLogs();
  if (!initGtk())
    return "cannot open the display";
  auto scripts = headScripts(options.boundName, options.bindings.names());
  auto site = web::Site::create(options.assets, scripts);
  if (!site)
    return site.error->detail;

  auto ctx = std::make_shared<Context>(std::move(options), std::move(site.value));
  auto& native = ctx->platform();
  native.hooks = std::move(hooks);
  native.loop.reset(g_main_loop_new(nullptr, FALSE));
  buildWindow(*ctx);
  startHook(*ctx);
  webkit_web_view_load_uri(native.view, kStartAddress);
  gtk_widget_show_all(GTK_WIDGET(native.window));
  gtk_window_present(native.window);
  const gulong presenting = presentOnActivate(*ctx, instance);

  guint sigint = g_unix_signal_add(SIGINT, onTerminateSignal, ctx.get());
  guint sigterm = g_unix_signal_add(SIGTERM, onTerminateSignal, ctx.get());
  g_main_loop_run(native.loop.get());
  g_source_remove(sigint);
  g_source_remove(sigterm);
  stopPresenting(instance, presenting);

  ctx->shutdown();
  native.loop.reset();
  return "";
}

std::string runApp(Options options, Instance* instance) {
  return gtk::runApp(std::move(options), {}, instance);
}

} // namespace morvel::shell
