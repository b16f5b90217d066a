// Navigation policy: the web view stays on our pages; a clicked link out opens in the system
// browser, everything else leaving is refused.

#include "core/log.h"
#include "shell/gtk/native.h"

namespace morvel::shell::gtk {

namespace {

// The colon is part of each prefix, so a scheme that merely begins with "http" does not match.
// Schemes such as file: or tel: give false, and onDecidePolicy then refuses them.
bool opensInBrowser(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:");
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves response decisions to WebKit's default handling. They must leave here, because
  // the cast below holds only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto* ctx = static_cast<Context*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOurs(uri.c_str())) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // From here on the web view goes nowhere, and what remains is whether to open the address
  // outside or log it. A request for a new window lands here even for one of our own addresses.
  webkit_policy_decision_ignore(decision);
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && opensInBrowser(uri)) {
    // openInSystemBrowser waits for its program to exit, so it is handed to spawn instead of
    // holding up this signal handler. The captured shared pointer keeps the context alive until
    // the task is done.
    ctx->spawn([self = ctx->shared_from_this(), uri] { openInSystemBrowser(self.get(), uri); });
    return TRUE;
  }
  if (!isOurs(uri.c_str()))
    logError("navigation refused: " + uri);
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // With no new view returned, window.open gives the page null.
  return nullptr;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  // TRUE tells WebKit the menu was dealt with, so its default one is not shown.
  return TRUE;
}

} // namespace

void keepOnOurPages(Context& ctx, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &ctx);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &ctx);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &ctx);
}

} // namespace morvel::shell::gtk
