// The context's GTK part: the main loop it hops to, and the teardown once the loop has ended.

#include "shell/gtk/native.h"

namespace morvel::shell {

namespace {

// Contexts with posted work. Handed to the main loop through a std::mutex rather than the idle
// source's data, so the hand-off stays visible to the thread sanitizer.
std::mutex pumpMutex;
std::vector<std::shared_ptr<Context>> pumpQueue;

} // namespace

Context::Context(Options givenOptions, web::Site givenSite)
    : options(std::move(givenOptions)), site(std::move(givenSite)),
      native_(std::make_unique<native>()) {}

Context::~Context() = default;

void Context::schedulePump(std::shared_ptr<Context> ctx) {
  {
    std::lock_guard lock(pumpMutex);
    pumpQueue.push_back(std::move(ctx));
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) {
        std::vector<std::shared_ptr<Context>> due;
        {
          std::lock_guard lock(pumpMutex);
          due.swap(pumpQueue);
        }
        for (auto& waiting : due)
          waiting->pump();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void Context::quit() {
  if (native_->loop)
    g_main_loop_quit(native_->loop.get());
}

void Context::shutdown() {
  auto workers = stop();
  gtk::failDialogs(*this, "the application has quit");
  gtk::dropPendingCalls(*this);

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
