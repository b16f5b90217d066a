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

// Answers are made in a JavaScript context of our own. The one a call arrives in is WebKit's, and
// it may drop it while the call runs: a reference kept here would then be the last one, and
// releasing it would tear its whole VM down under WebKit. Ours lives as long as the process, so
// no VM is ever torn down by us. Main thread only.
JSCContext* answerContext() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// Main thread.
void answerCall(Context& ctx, std::uint64_t id, const std::string& text) {
  auto& pending = ctx.platform().pendingCalls;
  auto it = pending.find(id);
  if (it == pending.end())
    return;
  ScriptReplyPtr reply = std::move(it->second.reply);
  pending.erase(it);
  auto value = adopt(jsc_value_new_string(answerContext(), text.c_str()));
  webkit_script_message_reply_return_value(reply.get(), value.get());
}

// Worker thread.
void runCall(const std::shared_ptr<Context>& ctx, std::uint64_t id, const std::string& message) {
  if (!ctx->waitStarted())
    return;
  Reply reply = dispatch(*ctx, message);
  if (reply.error && reply.logged) {
    logError("process message error: " + message + " -> " + reply.error->detail);
    logError(reply.error->detail);
  }
  auto text = reply.error
                  ? dumpJson(Json{
                        {"error", {{"code", reply.error->code}, {"detail", reply.error->detail}}}})
                  : dumpJson(Json{{"result", reply.result}});
  ctx->post([ctx, id, text] { answerCall(*ctx, id, text); });
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  auto& native = ctx->platform();
  const char* uri = webkit_web_view_get_uri(native.view);
  if (!isOurs(uri) || !jsc_value_is_string(value)) {
    logError(std::string("call refused from ") + (uri ? uri : "an unknown page"));
    webkit_script_message_reply_return_error_message(reply, "call refused");
    return TRUE;
  }
  std::string message = g_char_ptr(jsc_value_to_string(value)).get();
  auto id = native.nextCallId++;
  native.pendingCalls[id] = {ScriptReplyPtr(webkit_script_message_reply_ref(reply))};
  ctx->spawn([self = ctx->shared_from_this(), id, message] { runCall(self, id, message); });
  return TRUE;
}

} // namespace

void receiveCalls(Context& ctx, WebKitUserContentManager* content) {
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(onScriptMessage), &ctx);
}

void dropPendingCalls(Context& ctx) {
  ctx.platform().pendingCalls.clear();
}

} // namespace morvel::shell::gtk
