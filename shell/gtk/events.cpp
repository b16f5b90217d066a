#include "shell/gtk/context.h"

namespace morvel::shell {

namespace {

// Main thread: hands every waiting event to the page in one script, in the order emitted.
void deliver(Context& ctx) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(ctx.eventsMutex);
    batch.swap(ctx.pendingEvents);
  }
  // A page that is not ours (the view never shows one, but the lock must not depend on that)
  // hears nothing.
  if (batch.empty() || !ctx.view || !gtk::isOurs(webkit_web_view_get_uri(ctx.view)))
    return;
  std::string script = "window.morvel && window.morvel.events && "
                       "window.morvel.events.dispatchAll([";
  for (std::size_t i = 0; i < batch.size(); ++i)
    script.append(i ? "," : "").append(batch[i]);
  script += "]);";
  webkit_web_view_evaluate_javascript(ctx.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

void emit(Context* ctx, const std::string& name, const nlohmann::json& data) {
  if (!ctx)
    return;
  // Texts in the data (contact names) come from files: encoded as JSON they stay data, and
  // bytes that are not UTF-8 are replaced, not refused.
  const auto encode = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string item = "[" + encode(name) + "," + encode(data) + "]";
  bool first = false;
  {
    std::lock_guard lock(ctx->eventsMutex);
    first = ctx->pendingEvents.empty();
    ctx->pendingEvents.push_back(std::move(item));
  }
  // Only the event that finds the queue empty asks the main loop; the rest ride along.
  if (first) {
    auto self = ctx->shared_from_this();
    self->post([self] { deliver(*self); });
  }
}

} // namespace morvel::shell
