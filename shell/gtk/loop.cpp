// The context's GTK part: the main loop it hops to, and the teardown once the loop has ended.

#include "shell/gtk/native.h"

namespace morvel::shell {

namespace {

struct PumpSource {
  GSource base;
  Context* ctx;
};

} // namespace

// The context owns the source that runs its posted work, so nothing posted can run on a context
// that has gone; posting only sets an atomic flag and wakes the loop, which the thread sanitizer
// sees, where a pointer handed through GLib's own queue would not be.
Context::Context(Options givenOptions, web::Site givenSite)
    : options(std::move(givenOptions)), site(std::move(givenSite)),
      native_(std::make_unique<native>()) {
  static constexpr auto due = [](GSource* source) -> gboolean {
    return reinterpret_cast<PumpSource*>(source)->ctx->native_->pumpDue.load();
  };
  // GLib only reads the table.
  static constexpr GSourceFuncs kPumpFuncs = {
      [](GSource* source, gint* timeout) -> gboolean {
        *timeout = -1;
        return due(source);
      },
      due,
      [](GSource* source, GSourceFunc, gpointer) -> gboolean {
        Context* ctx = reinterpret_cast<PumpSource*>(source)->ctx;
        ctx->native_->pumpDue.store(false);
        ctx->pump();
        return G_SOURCE_CONTINUE;
      },
      nullptr,
      nullptr,
      nullptr};
  GSource* source = g_source_new(const_cast<GSourceFuncs*>(&kPumpFuncs), sizeof(PumpSource));
  reinterpret_cast<PumpSource*>(source)->ctx = this;
  native_->pump.reset(source);
  g_source_attach(source, nullptr);
}

Context::~Context() = default;

void Context::schedulePump() {
  native_->pumpDue.store(true);
  g_main_context_wakeup(nullptr);
}

void Context::quit() {
  if (native_->loop)
    g_main_loop_quit(native_->loop.get());
}

void Context::shutdown() {
  auto workers = stop();
  native_->pump.reset();
  gtk::failDialogs(*this, "the application has quit");

  auto& n = *native_;
  g_signal_handlers_disconnect_by_data(n.window, this);
  g_signal_handlers_disconnect_by_data(n.view, this);
  gtk_widget_destroy(GTK_WIDGET(n.window));
  n.window = nullptr;
  n.view = nullptr;
  n.webContext.reset();
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);

  release(workers);
}

} // namespace morvel::shell
