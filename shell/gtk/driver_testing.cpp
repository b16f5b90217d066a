/*
 * Plays the user for the shell's tests: the application runs on the calling thread while a worker
 * runs the test body against a driver. The driver posts its GTK work to the main thread and blocks
 * for the result, so the body must stay off the main thread, where it would wait for itself. Waits
 * poll from the worker every 20 ms up to a deadline, leaving the main loop free to move the
 * dialogs on. A refused post or an abandoned promise surfaces as "the application has quit".
 */
#include "shell/gtk/native.h"
#include "shell/shell_testing.h"

#include <stdexcept>
#include <thread>

namespace morvel::shell::testing {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using gtk::g_char_ptr;

constexpr int kSystemButton = 1000; // the shell's own OK button

// GtkFileChooserNative does not expose the dialog behind it, so this searches GTK's toplevels for
// one that is visible. The last match wins, and null means none. Only the list nodes are freed;
// the windows stay GTK's.
GtkDialog* visibleFileChooser() {
  gtk::g_list_ptr all(gtk_window_list_toplevels());
  GtkDialog* found = nullptr;
  for (GList* it = all.get(); it; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_DIALOG(it->data);
  return found;
}

// GTK labels mark their shortcut letter with an underscore: "_Open" becomes "Open". Null gives an
// empty string.
std::string withoutMnemonics(const char* label) {
  std::string out;
  for (const char* p = label; p && *p; ++p)
    if (*p != '_')
      out += *p;
  return out;
}

// Feeds a press and a release straight to GTK's event dispatch, bypassing the display server. The
// widget must be realized, because the events are addressed to its GdkWindow.
void sendKey(GtkWidget* widget, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  // The press may close the dialog; the release then goes to a window GTK ignores.
  GdkWindow* window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops the event's window reference, so each event needs one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // GTK resolves key bindings from the hardware keycode and group, not the keyval alone, so the
    // first key that produces `keyval` is looked up. If there is none, both fields stay 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                          &count) &&
        count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_object_unref(window);
}

class GtkDriver final : public Driver {
public:
  explicit GtkDriver(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

  // Runs `js` as the body of an async function: a value needs an explicit `return`, and a returned
  // promise is awaited. The result promise is shared with a heap copy that travels through WebKit
  // to onEvaluated, so a callback arriving after this call has given up still has something valid
  // to fill.
  Json eval(const std::string& js) override {
    auto result = std::make_shared<std::promise<Json>>();
    auto settled = result->get_future();
    post([ctx = ctx_, js, result] {
      webkit_web_view_call_async_javascript_function(
          ctx->platform().view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, onEvaluated,
          new std::shared_ptr<std::promise<Json>>(result));
    });
    auto deadline = Clock::now() + 60s;
    while (settled.wait_for(20ms) != std::future_status::ready) {
      // A script cut off by the quit may never report back.
      if (!ctx_->alive())
        throw std::runtime_error("the application has quit");
      if (Clock::now() > deadline)
        throw std::runtime_error("script did not settle: " + js);
    }
    return rethrowQuit([&] { return settled.get(); });
  }

  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout. A condition that throws ends the wait at once with eval's error.
  void waitFor(const std::string& jsCondition, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (eval("return !!(" + jsCondition + ");") == true)
        return;
      if (Clock::now() > deadline)
        throw std::runtime_error("timed out waiting for " + jsCondition);
      std::this_thread::sleep_for(20ms);
    }
  }

  DialogInfo waitDialog(std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (auto info = onMain([this] { return describe(); }))
        return *info;
      if (Clock::now() > deadline)
        throw std::runtime_error("timed out waiting for a dialog");
      std::this_thread::sleep_for(20ms);
    }
  }

  void clickDialogButton(const std::string& label) override {
    onMain([&] {
      GtkWidget* button = findButton(label);
      if (!button)
        throw std::runtime_error("no dialog button " + label);
      gtk_button_clicked(GTK_BUTTON(button));
      return 0;
    });
  }

  void pressDialogKey(const std::string& key) override {
    guint keyval = key == "Return" ? GDK_KEY_Return : key == "Escape" ? GDK_KEY_Escape : 0;
    if (!keyval)
      throw std::runtime_error("unknown key " + key);
    onMain([&] {
      sendKey(openWidget(), keyval);
      return 0;
    });
  }

  void chooseFile(const std::string& path) override {
    onMain([&] {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(fileChooser()), path.c_str());
      return 0;
    });
    // The chooser loads the folder before the file is selected.
    acceptOnceChosen(path, "the file chooser did not select ");
  }

  // The path goes in as two parts: "/tmp/d/out.csv" becomes folder "/tmp/d" and name "out.csv".
  // The chooser reports them joined, which is what acceptOnceChosen compares.
  void saveAs(const std::string& path) override {
    onMain([&] {
      auto* chooser = GTK_FILE_CHOOSER(fileChooser());
      g_char_ptr folder(g_path_get_dirname(path.c_str()));
      g_char_ptr name(g_path_get_basename(path.c_str()));
      gtk_file_chooser_set_current_folder(chooser, folder.get());
      gtk_file_chooser_set_current_name(chooser, name.get());
      return 0;
    });
    // The chooser takes the folder in asynchronously.
    acceptOnceChosen(path, "the save dialog did not take ");
  }

  // A message dialog is closed as its title bar would close it, so no button's response is sent
  // from here. A file chooser gets the cancel response instead.
  void cancelDialog() override {
    onMain([&] {
      if (auto request = ctx_->platform().currentDialog; request && request->widget)
        gtk_window_close(GTK_WINDOW(request->widget));
      else
        gtk_dialog_response(fileChooser(), GTK_RESPONSE_CANCEL);
      return 0;
    });
  }

  bool dialogOpen() override {
    return onMain([this] { return describe().has_value(); });
  }

  // Counts the requests behind the open dialog. Only an exact match ends the wait: a queue that
  // has grown past `count` keeps it polling until the timeout.
  void waitDialogsWaiting(std::size_t count, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (onMain([&] { return ctx_->platform().dialogQueue.size(); }) != count) {
      if (Clock::now() > deadline)
        throw std::runtime_error("timed out waiting for " + std::to_string(count) +
                                 " dialogs to wait");
      std::this_thread::sleep_for(20ms);
    }
  }

  Context* context() override { return ctx_.get(); }

  void quit() override {
    // Posts directly and ignores a refusal, since an application that has already quit is the
    // wanted outcome.
    ctx_->post([ctx = ctx_] { ctx->quit(); });
  }

private:
  // A task destroyed before it ran breaks its promise, which the future reports as future_error.
  // Exceptions thrown by the task itself pass through unchanged.
  template <class F> auto rethrowQuit(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const std::future_error&) {
      throw std::runtime_error("the application has quit");
    }
  }

  void post(std::function<void()> fn) {
    if (!ctx_->post(std::move(fn)))
      throw std::runtime_error("the application has quit");
  }

  // Runs `f` on the main thread and brings back its result or its exception, so a throw in `f`
  // fails the test, not the main loop. packaged_task cannot be copied but std::function requires
  // it, hence the shared pointer. The caller blocks until `f` is done, which lets callers capture
  // locals by reference.
  template <class F> auto onMain(F&& f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto done = task->get_future();
    post([task] { (*task)(); });
    return rethrowQuit([&] { return done.get(); });
  }

  static void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the heap copy made in `eval`, so it is freed on either way out.
    std::unique_ptr<std::shared_ptr<std::promise<Json>>> promise(
        static_cast<std::shared_ptr<std::promise<Json>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (error) {
      (*promise)->set_exception(std::make_exception_ptr(std::runtime_error(error->message)));
      g_error_free(error);
      return;
    }
    // Undefined has no JSON form and stays null, as does a script that returns nothing. Parsing
    // runs with exceptions off, so none can cross GLib's C frames.
    Json out = nullptr;
    if (value && !jsc_value_is_undefined(value)) {
      if (g_char_ptr text{jsc_value_to_json(value, 0)})
        out = Json::parse(text.get(), nullptr, false);
    }
    if (value)
      g_object_unref(value);
    (*promise)->set_value(out);
  }

  // Main thread helpers.
  std::optional<DialogInfo> describe() {
    auto request = ctx_->platform().currentDialog;
    if (!request)
      return std::nullopt;
    if (request->widget) {
      if (!gtk_widget_get_mapped(request->widget))
        return std::nullopt;
      return DialogInfo{DialogKind::message,
                        request->message.title,
                        request->message.message,
                        request->labels,
                        {}};
    }
    GtkDialog* chooser = visibleFileChooser();
    if (!chooser || !gtk_widget_get_mapped(GTK_WIDGET(chooser)))
      return std::nullopt;
    DialogInfo info{request->kind, gtk_window_get_title(GTK_WINDOW(chooser)), "", {}, {}};
    // Lists cancel before accept, whatever their order on screen.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT})
      if (GtkWidget* button = gtk_dialog_get_widget_for_response(chooser, response))
        info.buttons.push_back(withoutMnemonics(gtk_button_get_label(GTK_BUTTON(button))));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    for (GSList* it = filters; it; it = it->next)
      info.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
    g_slist_free(filters);
    return info;
  }

  GtkWidget* openWidget() {
    if (auto request = ctx_->platform().currentDialog; request && request->widget)
      return request->widget;
    return GTK_WIDGET(fileChooser());
  }

  GtkDialog* fileChooser() {
    GtkDialog* chooser = visibleFileChooser();
    if (!chooser)
      throw std::runtime_error("no file chooser is open");
    return chooser;
  }

  std::string selectedFile() {
    g_char_ptr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(fileChooser())));
    return name ? name.get() : "";
  }

  // Called from the worker, unlike the helpers around it: the main loop must run between checks
  // for the chooser to finish loading. Accepting sooner could answer with no file or another one.
  // The comparison is textual, so `path` must be spelled the way the chooser returns it.
  void acceptOnceChosen(const std::string& path, const std::string& failure) {
    auto deadline = Clock::now() + 10s;
    while (!onMain([&] { return selectedFile() == path; })) {
      if (Clock::now() > deadline)
        throw std::runtime_error(failure + path);
      std::this_thread::sleep_for(20ms);
    }
    onMain([&] {
      gtk_dialog_response(fileChooser(), GTK_RESPONSE_ACCEPT);
      return 0;
    });
  }

  GtkWidget* findButton(const std::string& label) {
    auto request = ctx_->platform().currentDialog;
    if (request && request->widget) {
      for (std::size_t i = 0; i < request->labels.size(); ++i) {
        if (request->labels[i] != label)
          continue;
        // A listed button's response is its index, so "取消" in {"继续", "取消"} is 1. When the caller
        // listed none, the shell's own button answers with its separate code.
        int response = request->message.buttons.empty() ? kSystemButton : static_cast<int>(i);
        return gtk_dialog_get_widget_for_response(GTK_DIALOG(request->widget), response);
      }
      return nullptr;
    }
    GtkDialog* chooser = fileChooser();
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(chooser, response);
      if (button && withoutMnemonics(gtk_button_get_label(GTK_BUTTON(button))) == label)
        return button;
    }
    return nullptr;
  }

  std::shared_ptr<Context> ctx_;
};

} // namespace

// The body starts at the first finished page load and does not run if that never comes. Its
// exception takes precedence over the error text from runApp.
std::string runWithApp(Options options, const std::function<void(Driver&)>& body) {
  std::exception_ptr failure;
  std::thread worker;
  gtk::Hooks hooks;
  hooks.onPageLoaded = [&](Context* ctx) {
    // The worker holds its own reference, so the context outlives the body even if the loop ends
    // first.
    worker = std::thread([&, self = ctx->shared_from_this()] {
      GtkDriver driver(self);
      try {
        body(driver);
      } catch (...) {
        // An exception leaving a thread ends the process, so it is kept here and rethrown on the
        // caller's thread. It is read only after the join, so it needs no lock.
        failure = std::current_exception();
      }
      // Reached whether the body returned or threw; without it runApp would keep running.
      self->post([self] { self->quit(); });
    });
  };
  auto error = gtk::runApp(std::move(options), std::move(hooks));
  if (worker.joinable())
    worker.join();
  if (failure)
    std::rethrow_exception(failure);
  return error;
}

} // namespace morvel::shell::testing

// Part of every test binary that drives the shell (an archive member would not be linked in).
#include "shell/gtk/tsan_suppressions.inc"
