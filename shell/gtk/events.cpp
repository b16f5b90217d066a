#include "shell/gtk/native.h"

namespace morvel::shell {

namespace {

// Main thread: hands every waiting event to the page in one script, in the order emitted.
void deliver(Context& ctx) {
  std::vector<std::string> batch = ctx.takeEvents();
  WebKitWebView* view = ctx.platform().view;
  // A page that is not ours (the view never shows one, but the lock must not depend on that)
  // hears nothing.
  if (batch.empty() || !view || !gtk::isOurs(webkit_web_view_get_uri(view)))
    return;
  std::string script = "window.morvel && window.morvel.events && "
                       "window.morvel.events.dispatchAll([";
  for (std::size_t i = 0; i < batch.size(); ++i)
    script.append(i ? "," : "").append(batch[i]);
  script += "]);";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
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
  std::string item = "[";
  item.append(encode(name)).append(",").append(encode(data)).append("]");
  // Only the event that finds the queue empty asks the main loop; the rest ride along.
  if (ctx->queueEvent(std::move(item))) {
    auto self = ctx->shared_from_this();
    self->post([self] { deliver(*self); });
  }
}

} // namespace morvel::shell
