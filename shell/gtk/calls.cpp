// Calls from the page: each runs on a worker of its own and answers through the main loop.

#include "core/log.h"
#include "shell/gtk/native.h"
#include "shell/runtime.h"

#include <nlohmann/json.hpp>

namespace morvel::shell::gtk {

namespace {

using Json = nlohmann::json;

std::string dumpJson(const Json& j) {
  // Method results may carry bytes that are not UTF-8 (file names); keep the call alive.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply dispatch(const Context& ctx, const std::string& message) {
  auto msg = Json::parse(message, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg["object"].is_string() ||
      !msg["method"].is_string())
    return Reply{nullptr,
                 Error{std::string(kCallFailed), "error parsing arguments: malformed call"}, true};
  auto object = msg["object"].get<std::string>();
  auto method = msg["method"].get<std::string>();
  if (object != ctx.options.boundName)
    return Reply{
        nullptr,
        Error{std::string(kCallFailed), "method '" + object + "." + method + "' not registered"},
        true};
  auto args = msg.contains("args") ? msg["args"] : Json::array();
  return ctx.options.bindings.call(method, dumpJson(args));
}

// Main thread: settles the page's call `id` with the answer's text. Answers go to the page as its
// events do, by a script that runs there: a reply object would need a JavaScript value made in a
// context of the UI process, and those belong to WebKit, which tears them down when idle; one
// kept or made here outlived them and brought the program down.
void answerCall(Context& ctx, const std::string& id, const std::string& text) {
  WebKitWebView* view = ctx.platform().view;
  if (!view || !isOurs(webkit_web_view_get_uri(view)))
    return;
  const std::string script = "window.morvel && window.morvel.settle && window.morvel.settle(" +
                             dumpJson(id) + "," + dumpJson(text) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Worker thread.
void runCall(const std::shared_ptr<Context>& ctx, const std::string& id,
             const std::string& message) {
  if (!ctx->waitStarted())
    return;
  Reply reply = dispatch(*ctx, message);
  if (reply.error && reply.logged) {
    logError("process message error: " + message + " -> " + reply.error->detail);
    logError(reply.error->detail);
  }
  auto text = reply.error ? dumpJson(Json{{"error", failureObject(*reply.error)}})
                          : dumpJson(Json{{"result", reply.result}});
  ctx->post([ctx, id, text] { answerCall(*ctx, id, text); });
}

// A call arrives as [id, message]: the id is the page's, to settle the call with.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  // Read here and not kept: the value lives in WebKit's context.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  const char* uri = webkit_web_view_get_uri(ctx->platform().view);
  if (!isOurs(uri) || !jsc_value_is_string(value)) {
    logError(std::string("call refused from ") + (uri ? uri : "an unknown page"));
    return;
  }
  const auto call = Json::parse(g_char_ptr(jsc_value_to_string(value)).get(), nullptr, false);
  if (!call.is_array() || call.size() != 2 || !call[0].is_string() || !call[1].is_string()) {
    logError("call refused: malformed");
    return;
  }
  ctx->spawn([self = ctx->shared_from_this(), id = call[0].get<std::string>(),
              message = call[1].get<std::string>()] { runCall(self, id, message); });
}

} // namespace

void receiveCalls(Context& ctx, WebKitUserContentManager* content) {
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(onScriptMessage), &ctx);
}

} // namespace morvel::shell::gtk
