// One Morvel per desktop session: a second start hands over to the first and leaves before it
// opens the journal or a browser.

#include "core/log.h"
#include "shell/gtk/native.h"

namespace morvel::shell {

Instance::Instance(const std::string& applicationId) : native_(std::make_unique<native>()) {
  // Without a valid id the toolkit refuses the object; the program then runs unclaimed.
  if (!g_application_id_is_valid(applicationId.c_str()))
    return;
  native_->app = gtk::adopt(g_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(native_->app.get()), nullptr, &error)) {
    // No session bus: nothing to hand over to, and the journal's lock still keeps two apart.
    g_clear_error(&error);
    native_->app.reset();
    return;
  }
  if (!g_application_get_is_remote(G_APPLICATION(native_->app.get())))
    return;
  native_->primary = false;
  g_application_activate(G_APPLICATION(native_->app.get()));
  // The request must leave before this process does.
  if (auto* bus = g_application_get_dbus_connection(G_APPLICATION(native_->app.get())))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

Instance::~Instance() = default;

bool Instance::primary() const {
  return native_->primary;
}

namespace gtk {

namespace {

void onActivate(GApplication*, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  if (auto* window = ctx->platform().window)
    gtk_window_present(window);
}

} // namespace

gulong presentOnActivate(Context& ctx, Instance* instance) {
  if (!instance || !instance->platform().app)
    return 0;
  // The first instance answers; holding it keeps the toolkit from quitting the unused object.
  return g_signal_connect(instance->platform().app.get(), "activate", G_CALLBACK(onActivate), &ctx);
}

void stopPresenting(Instance* instance, gulong handler) {
  if (handler != 0)
    g_signal_handler_disconnect(instance->platform().app.get(), handler);
}

} // namespace gtk

} // namespace morvel::shell
