#include "shell/gtk/context.h"

namespace morvel::shell {

void emit(Context* ctx, const std::string& name, const nlohmann::json& data) {
  if (!ctx)
    return;
  // Names and data come from our own code, but texts in them (contact names) come from files:
  // encoded as JSON they stay data, and bytes that are not UTF-8 are replaced, not refused.
  const auto encode = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string script = "window.morvel && window.morvel.events && window.morvel.events.dispatch(" +
                       encode(name) + ", " + encode(data) + ");";
  auto self = ctx->shared_from_this();
  self->post([self, script = std::move(script)] {
    // A page that is not ours (the view never shows one, but the lock must not depend on that)
    // hears nothing.
    if (!self->view || !gtk::isOurs(webkit_web_view_get_uri(self->view)))
      return;
    webkit_web_view_evaluate_javascript(self->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

} // namespace morvel::shell
