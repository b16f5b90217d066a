/*
 * Runs the shell on GTK and WebKit: runApp builds the window, starts the startup hook on a worker
 * and runs the main loop until something calls quit. A page call arrives in onScriptMessage on the
 * main thread, is carried out by runCall on a worker, and its answer returns through post and pump
 * to answerCall. pendingReplies joins the two halves by id, so the toolkit's reply objects stay on
 * the main thread. shutdown has to come after the loop: it refuses new work first, then fails
 * waiting dialogs, and after that destroys the window.
 */
#include "shell/gtk/context.h"
#include "shell/rules.h"
#include "shell/runtime.h"

#include <csignal>
#include <cstdio>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

namespace morvel::shell {

using gtk::isOurs;

namespace {

constexpr std::string_view kScheme = "morvel";
constexpr const char* kStartAddress = "morvel://app/";

using Json = nlohmann::json;

std::string dumpJson(const Json& j) {
  // Method results may carry bytes that are not UTF-8 (file names); keep the call alive.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only error-level lines reach standard error; GTK and WebKit chatter stays out.
void quietLogs() {
  // GLib allows the log writer to be set once per process, so a second runApp must not set it
  // again.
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

bool initGtk() {
  // The static keeps the first outcome, so later calls do not initialise GTK again.
  static bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// --- calls from the page

Reply dispatch(const Context& ctx, const std::string& message) {
  // With exceptions turned off, bad text yields a discarded value, which the next check catches.
  auto msg = Json::parse(message, nullptr, false);
  // On a non-const object, operator[] adds a null for a missing key, so an absent "object" or
  // "method" fails is_string here. The is_object test must come first, because operator[] throws
  // on other types such as strings.
  if (msg.is_discarded() || !msg.is_object() || !msg["object"].is_string() ||
      !msg["method"].is_string())
    return Reply{nullptr, "error parsing arguments: malformed call", true};
  auto object = msg["object"].get<std::string>();
  auto method = msg["method"].get<std::string>();
  if (object != ctx.options.boundName)
    return Reply{nullptr, "method '" + object + "." + method + "' not registered", true};
  auto args = msg.contains("args") ? msg["args"] : Json::array();
  // The registry takes text, so the arguments are serialised again; a call without "args" is
  // passed on as "[]".
  return ctx.options.bindings.call(method, dumpJson(args));
}

// Runs on the main loop. The entry leaves the map before the answer is sent, so an id is answered
// at most once, and the two references taken in onScriptMessage are given back at the end.
void answerCall(Context& ctx, std::uint64_t id, const std::string& text) {
  auto it = ctx.pendingReplies.find(id);
  if (it == ctx.pendingReplies.end())
    return;
  auto [reply, jsc] = it->second;
  ctx.pendingReplies.erase(it);
  JSCValue* value = jsc_value_new_string(jsc, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_object_unref(jsc);
  webkit_script_message_reply_unref(reply);
}

// Runs on a worker and blocks until the startup hook has finished. If the shell quits first, it
// returns without an answer and shutdown releases the pending reply.
void runCall(const std::shared_ptr<Context>& ctx, std::uint64_t id, const std::string& message) {
  if (!ctx->waitStarted())
    return;
  Reply reply = dispatch(*ctx, message);
  if (reply.error && reply.logged) {
    logError("process message error: " + message + " -> " + *reply.error);
    logError(*reply.error);
  }
  auto text = reply.error ? dumpJson(Json{{"error", *reply.error}})
                          : dumpJson(Json{{"result", reply.result}});
  // The reply object belongs to the main thread, so just the id and the finished text cross over.
  // After a quit, post refuses and the answer is dropped.
  ctx->post([ctx, id, text] { answerCall(*ctx, id, text); });
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  const char* uri = webkit_web_view_get_uri(ctx->view);
  // Calls are accepted only while the view shows a page of our own scheme and when the message is
  // a string. The refusal is sent as an error, so the page's promise does not stay open.
  if (!isOurs(uri) || !jsc_value_is_string(value)) {
    logError(std::string("call refused from ") + (uri ? uri : "an unknown page"));
    webkit_script_message_reply_return_error_message(reply, "call refused");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string message = raw;
  g_free(raw);
  auto id = ctx->nextCallId++;
  // WebKit's reply and script context are needed after this handler returns, so each gets a
  // reference of its own. The entry must exist before the worker starts, since the answer is
  // looked up by id.
  ctx->pendingReplies[id] = {webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The shared pointer keeps the context alive for a call that outlasts the window.
  ctx->spawn([self = ctx->shared_from_this(), id, message] { runCall(self, id, message); });
  return TRUE;
}

// --- page serving

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = ctx->site.serve(method ? method : "GET", path ? path : "/");
  // g_bytes_new copies the body, so the stream stays valid after `answer` goes out of scope.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.contentType.empty()) {
    // The header is what the page's fetch sees; the content type alone only steers WebKit.
    webkit_uri_scheme_response_set_content_type(response, answer.contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.contentType.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the web view stays on our pages

bool opensInBrowser(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:");
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves responses to WebKit's default handling. The two kinds that remain are
  // both navigation decisions, which the cast below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto* ctx = static_cast<Context*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request for a new window does not pass here even for our own pages; it is ignored below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOurs(uri.c_str())) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only a link the user clicked may open the system browser. A script or redirect that heads for
  // "https:" is refused and logged.
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && opensInBrowser(uri)) {
    // Done on a worker, so that starting the browser does not hold up the main loop.
    ctx->spawn([self = ctx->shared_from_this(), uri] { openInSystemBrowser(self.get(), uri); });
    return TRUE;
  }
  if (!isOurs(uri.c_str()))
    logError("navigation refused: " + uri);
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning null tells WebKit that no new window will be made.
  return nullptr;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  // TRUE marks the event as handled, which suppresses the default context menu.
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  // The hook runs for the first finished load; reloads and later pages find pageLoaded set.
  if (event != WEBKIT_LOAD_FINISHED || ctx->pageLoaded)
    return;
  ctx->pageLoaded = true;
  if (ctx->hooks.onPageLoaded)
    ctx->hooks.onPageLoaded(ctx);
}

// --- window

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Context*>(data)->quit();
  return TRUE; // torn down after the loop ends
}

gboolean onQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<Context*>(data)->quit();
  return TRUE;
}

// GLib calls this from the main loop and not inside the signal handler, so stdio and quit may be
// used here.
gboolean onTerminateSignal(gpointer data) {
  std::fputs("\nCtrl+C detected. Shutting down...\n", stderr);
  std::fflush(stderr);
  static_cast<Context*>(data)->quit();
  // The source has to survive, because runApp removes it by id after the loop ends.
  return G_SOURCE_CONTINUE;
}

GdkRGBA toRgba(Rgba c) {
  // Maps 0..255 to GDK's 0..1 range: 255 becomes 1.0 and 51 becomes 0.2.
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// The window and the web view paint their own backgrounds, so both get the colour.
// gdk_rgba_to_string writes it in a form that CSS accepts.
void setBackground(GtkWidget* window, WebKitWebView* view, Rgba colour) {
  GdkRGBA rgba = toRgba(colour);
  char* text = gdk_rgba_to_string(&rgba);
  std::string css = std::string("window { background-color: ") + text + "; }";
  g_free(text);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  webkit_web_view_set_background_color(view, &rgba);
}

WebKitWebContext* makeWebContext(Context& ctx) {
  // An ephemeral context keeps cookies, cache and storage in memory, so nothing of the session is
  // written to disk.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), onSchemeRequest, &ctx,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(web);
  // Without this, WebKit would treat pages of the custom scheme as an insecure origin and withhold
  // features reserved for secure ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  auto languages = preferredLanguages([](const char* name) { return g_getenv(name); });
  // These pointers refer to the strings in `languages`, which must stay alive and unchanged until
  // the call below. The list ends with a null, as GLib string arrays require.
  std::vector<const char*> list;
  for (const auto& tag : languages)
    list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web, list.data());
  return web;
}

WebKitWebView* makeWebView(Context& ctx) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(onScriptMessage), &ctx);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The web context and content manager can be given only at construction, hence g_object_new with
  // properties. The view takes its own references, so the local ones are dropped afterwards.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.webContext,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &ctx);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &ctx);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &ctx);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &ctx);
  // The view is returned with a floating reference, which gtk_container_add in buildWindow takes
  // over.
  return view;
}

void buildWindow(Context& ctx) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ctx.window = GTK_WINDOW(window);
  gtk_window_set_title(ctx.window, ctx.options.title.c_str());
  // GTK reads -1 as no default size, so a width or height of zero or less leaves the choice to the
  // toolkit.
  gtk_window_set_default_size(ctx.window, ctx.options.width > 0 ? ctx.options.width : -1,
                              ctx.options.height > 0 ? ctx.options.height : -1);
  gtk_window_set_position(ctx.window, GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &ctx);

  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(onQuitKey), &ctx, nullptr));
  gtk_window_add_accel_group(ctx.window, accels);
  g_object_unref(accels);

  // The web context has to exist first, because makeWebView reads it from `ctx`.
  ctx.webContext = makeWebContext(ctx);
  ctx.view = makeWebView(ctx);
  setBackground(window, ctx.view, ctx.options.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(ctx.view));
}

// Runs the startup hook on a worker, so a slow one does not freeze the window. The gate opens even
// after the hook throws a std::exception; otherwise every page call would wait until the shell
// quits.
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

bool gtk::isOurs(const char* uri) {
  // Including the colon keeps a longer scheme that merely begins with the same letters from
  // matching. A null address is not ours.
  return uri && std::string_view(uri).starts_with(std::string(kScheme) + ":");
}

// --- Context

namespace {

// Contexts with posted work. Handed to the main loop through a std::mutex rather than the idle
// source's data, so the hand-off stays visible to the thread sanitizer.
std::mutex pumpMutex;
std::vector<std::shared_ptr<Context>> pumpQueue;

} // namespace

void Context::schedulePump(std::shared_ptr<Context> ctx) {
  {
    std::lock_guard lock(pumpMutex);
    pumpQueue.push_back(std::move(ctx));
  }
  // The default priority runs this alongside ordinary events, where the usual idle priority would
  // let them delay posted work.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) {
        std::vector<std::shared_ptr<Context>> due;
        {
          std::lock_guard lock(pumpMutex);
          // One callback takes every waiting context, so a later callback may find the queue empty
          // and do nothing. The shared pointers keep the contexts alive while they are pumped.
          due.swap(pumpQueue);
        }
        for (auto& waiting : due)
          waiting->pump();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

bool Context::post(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!alive_)
      return false;
    first = inbox_.empty();
    inbox_.push_back(std::move(fn));
  }
  // Only the post that finds the inbox empty schedules a pump; later ones join the same batch.
  if (first)
    schedulePump(shared_from_this());
  return true;
}

void Context::pump() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the inbox, so a function in this batch that posts again schedules a new
    // pump instead of extending this one.
    batch.swap(inbox_);
  }
  if (!alive_)
    return;
  for (auto& fn : batch)
    fn();
}

bool Context::waitStarted() {
  std::unique_lock lock(mutex_);
  // Quitting also ends the wait, which is why shutdown notifies after clearing alive_.
  startedCv_.wait(lock, [&] { return started_ || !alive_; });
  return started_ && alive_;
}

void Context::markStarted() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  startedCv_.notify_all();
}

void Context::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!alive_)
    return;
  // Reap finished workers so a long session does not pile up thread handles.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    // The flag is the last thing a worker sets, so this join waits just for the thread to exit,
    // although the mutex is held.
    it->thread.join();
    it = workers_.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

void Context::quit() {
  if (loop)
    g_main_loop_quit(loop);
}

void Context::shutdown() {
  std::vector<std::function<void()>> dropped;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the mutex, so a post or spawn either got in before the swaps below or is
    // refused.
    alive_ = false;
    dropped.swap(inbox_);
    workers.swap(workers_);
  }
  startedCv_.notify_all();
  // Destroys the unrun functions outside the lock. A promise that one of them owned breaks, which
  // wakes whoever waits on it.
  dropped.clear();

  auto fail = [](const std::shared_ptr<gtk::DialogRequest>& request) {
    // Setting an answer releases a caller that is blocked on the dialog's future.
    request->answer.set_value(Result<std::string>::fail("the application has quit"));
    gtk::closeDialog(*request);
  };
  if (currentDialog_)
    fail(currentDialog_);
  currentDialog_.reset();
  for (auto& request : dialogQueue_)
    fail(request);
  dialogQueue_.clear();

  // These calls get no answer; this returns the references that answerCall would have released.
  for (auto& [id, pending] : pendingReplies) {
    webkit_script_message_reply_unref(pending.first);
    g_object_unref(pending.second);
  }
  pendingReplies.clear();

  // Handlers hold a raw pointer to this context, so they are disconnected before destroying the
  // widgets can emit further signals.
  g_signal_handlers_disconnect_by_data(window, this);
  g_signal_handlers_disconnect_by_data(view, this);
  gtk_widget_destroy(GTK_WIDGET(window));
  window = nullptr;
  view = nullptr;
  g_object_unref(webContext);
  webContext = nullptr;
  // Lets the toolkit finish its queued teardown, with a limit of 100 rounds so that a source that
  // is always ready cannot block the exit.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);

  // Calls still running are not waited for; they hold their own reference to this context and
  // their answers are dropped.
  for (auto& worker : workers) {
    if (worker.done->load())
      worker.thread.join();
    else
      worker.thread.detach();
  }
}

// --- entry

std::string gtk::runApp(Options options, Hooks hooks) {
  quietLogs();
  // Failures come back as text for the caller to show; an empty string means that the shell ran
  // and ended normally.
  if (!initGtk())
    return "cannot open the display";
  // Reads the bound names and assets before `options` is moved into the context below.
  auto scripts = headScripts(options.boundName, options.bindings.names());
  auto site = web::Site::create(options.assets, scripts);
  if (!site)
    return *site.error;

  // Must be owned by a shared_ptr, since spawn callers and post use shared_from_this.
  auto ctx = std::make_shared<Context>();
  ctx->options = std::move(options);
  ctx->site = std::move(site.value);
  ctx->hooks = std::move(hooks);
  ctx->loop = g_main_loop_new(nullptr, FALSE);
  buildWindow(*ctx);
  // The hook and the page load overlap; calls the page makes early wait in runCall for the gate.
  startHook(*ctx);
  webkit_web_view_load_uri(ctx->view, kStartAddress);
  gtk_widget_show_all(GTK_WIDGET(ctx->window));
  gtk_window_present(ctx->window);

  guint sigint = g_unix_signal_add(SIGINT, onTerminateSignal, ctx.get());
  guint sigterm = g_unix_signal_add(SIGTERM, onTerminateSignal, ctx.get());
  g_main_loop_run(ctx->loop);
  // The signal sources hold a raw pointer to the context, so they go before it is torn down.
  g_source_remove(sigint);
  g_source_remove(sigterm);

  ctx->shutdown();
  g_main_loop_unref(ctx->loop);
  ctx->loop = nullptr;
  return "";
}

std::string runApp(Options options) {
  return gtk::runApp(std::move(options), {});
}

} // namespace morvel::shell
