/*
 * Shows message, open and save dialogs one at a time and hands each answer to the thread that
 * asked. The public functions fill in a request and pass it to ask, which posts it to the main
 * loop and blocks on the request's future. There it joins a queue, and the front request becomes
 * the current one and is shown. The GTK response handlers turn the outcome into text for
 * finishDialog, which fulfils the promise, closes the dialog and shows the next. The queue and the
 * current request sit in ctx.platform() without a lock, so they belong to the main thread.
 */
#include "shell/gtk/native.h"
#include "shell/rules.h"

namespace morvel::shell {

namespace {

// Response id of the button GTK adds when the caller gives none; it is no caller label.
constexpr int kSystemButton = 1000;

// Response ids for one message dialog, attached to its widget so that onMessageKey can find them.
struct Keys {
  int returnResponse = -1; // -1: the key does nothing
  int escapeResponse = -1;
};

Result<std::string> dialogFailed(std::string why) {
  return Result<std::string>::fail({"dialog_failed", std::move(why)});
}

std::string systemButtonLabel() {
  // Only the first preferred language counts, and the list must not be empty. A first entry of
  // zh_CN gives the Chinese label, and de gives OK.
  auto languages = preferredLanguages([](const char* name) { return g_getenv(name); });
  return languages.front().starts_with("zh") ? "确定" : "OK";
}

// An empty label means no such button was named, so it must not match a button whose text is
// empty. With duplicates the first wins: "No" in {"Yes", "No"} gives 1.
int indexOf(const std::vector<std::string>& labels, const std::string& label) {
  if (label.empty())
    return -1;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label)
      return static_cast<int>(i);
  return -1;
}

// A response in range is the index of a caller's button. The system button's 1000 and GTK's own
// negative ids, such as the one for closing the window, fall outside and become empty text, which
// showMessageDialog reports as -1.
void onMessageResponse(GtkDialog*, gint response, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  auto request = ctx->platform().currentDialog;
  if (!request)
    return;
  // The answer travels as text, like a file dialog's; showMessageDialog reads the index back.
  bool given = response >= 0 && response < static_cast<int>(request->message.buttons.size());
  gtk::finishDialog(*ctx, given ? std::to_string(response) : "");
}

// Return and Escape answer only the buttons named for them; GTK would otherwise activate the
// focused button or close the dialog.
gboolean onMessageKey(GtkWidget* widget, GdkEventKey* event, gpointer) {
  auto* keys = static_cast<Keys*>(g_object_get_data(G_OBJECT(widget), "morvel-keys"));
  int response = -2;
  switch (event->keyval) {
  case GDK_KEY_Return:
  case GDK_KEY_KP_Enter:
  case GDK_KEY_ISO_Enter:
    response = keys->returnResponse;
    break;
  case GDK_KEY_Escape:
    response = keys->escapeResponse;
    break;
  default:
    return FALSE;
  }
  if (response >= 0)
    gtk_dialog_response(GTK_DIALOG(widget), response);
  // TRUE ends the handling of the key here, even when no button is named for it; FALSE above lets
  // other keys, such as Tab, reach GTK.
  return TRUE;
}

// GTK emits "close" for its own Escape binding, and the default handler would then close the
// dialog. Handlers connected here run before that one, so stopping the emission keeps the dialog
// open.
void onMessageClose(GtkDialog* dialog, gpointer) {
  g_signal_stop_emission_by_name(dialog, "close");
}

void showMessage(Context& ctx, gtk::DialogRequest& request) {
  const auto& o = request.message;
  GtkMessageType type = o.type == DialogType::Warning ? GTK_MESSAGE_WARNING
                        : o.type == DialogType::Error ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_INFO;
  // The title goes through "%s" because this parameter is a printf format, and a percent sign in
  // the caller's text would otherwise be read as a directive. The message below is passed the same
  // way.
  GtkWidget* dialog = gtk_message_dialog_new(ctx.platform().window, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", o.title.c_str());
  if (!o.message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", o.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());

  auto* keys = new Keys;
  // The dialog owns the keys from here and deletes them when it is finalized, so the key handler
  // can read them for as long as it can run.
  g_object_set_data_full(G_OBJECT(dialog), "morvel-keys", keys,
                         [](gpointer p) { delete static_cast<Keys*>(p); });
  request.labels = o.buttons;
  if (o.buttons.empty()) {
    request.labels = {systemButtonLabel()};
    // Return presses the single system button, while escapeResponse stays at -1, so Escape does
    // nothing.
    keys->returnResponse = kSystemButton;
  } else {
    keys->returnResponse = indexOf(o.buttons, o.defaultButton);
    keys->escapeResponse = indexOf(o.buttons, o.cancelButton);
  }
  for (std::size_t i = 0; i < request.labels.size(); ++i) {
    // Plain labels: an underscore in a caller's label is text, not a mnemonic.
    GtkWidget* button = gtk_button_new_with_label(request.labels[i].c_str());
    // GTK can make a button the default only if it has this flag, which
    // gtk_dialog_set_default_response below relies on.
    gtk_widget_set_can_default(button, TRUE);
    // The response id is the button's index, and that is what the caller gets in the end: the
    // third button responds 2, travels as "2" and is returned as 2.
    int response = o.buttons.empty() ? kSystemButton : static_cast<int>(i);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
  }
  if (keys->returnResponse >= 0)
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), keys->returnResponse);

  g_signal_connect(dialog, "response", G_CALLBACK(onMessageResponse), &ctx);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(onMessageKey), &ctx);
  g_signal_connect(dialog, "close", G_CALLBACK(onMessageClose), &ctx);
  // Stored before the dialog is shown, so closeDialog can find the widget as soon as a response
  // arrives.
  request.widget = dialog;
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Cancelling is not a failure: any response but accept leaves the path empty, and the caller gets
// a successful empty result. A chosen file without a local path ends the same way.
void onFileResponse(GtkNativeDialog* native, gint response, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (auto file = gtk::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native)))) {
      if (gtk::g_char_ptr local{g_file_get_path(file.get())})
        path = local.get();
    }
  }
  gtk::finishDialog(*ctx, path);
}

// The user sees the patterns as given, while matching uses their case-insensitive form. "Images"
// with *.png and *.jpg is listed as "Images (*.png *.jpg)".
void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filterPatterns(filters)) {
    GtkFileFilter* gtkFilter = gtk_file_filter_new();
    std::string shown;
    for (const auto& pattern : filter.patterns) {
      gtk_file_filter_add_pattern(gtkFilter, caseInsensitiveGlob(pattern).c_str());
      shown += (shown.empty() ? "" : " ") + pattern;
    }
    gtk_file_filter_set_name(gtkFilter, (filter.displayName + " (" + shown + ")").c_str());
    // The chooser takes ownership of the filter, so it is not released here.
    gtk_file_chooser_add_filter(chooser, gtkFilter);
  }
}

// Both file dialogs: modal over our window, local files only, in the caller's folder when one is
// given. `setUp` adds what the action needs before the dialog is shown.
template <class Options, class SetUp>
void showFileChooser(Context& ctx, gtk::DialogRequest& request, GtkFileChooserAction action,
                     const Options& o, SetUp setUp) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(o.title.c_str(), ctx.platform().window, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!o.defaultDirectory.empty())
    gtk_file_chooser_set_current_folder(chooser, o.defaultDirectory.c_str());
  setUp(chooser);
  addFilters(chooser, o.filters);
  g_signal_connect(native, "response", G_CALLBACK(onFileResponse), &ctx);
  // The new native dialog comes with a reference that is ours to keep. The request holds it until
  // closeDialog, since no parent widget would keep the object alive.
  request.chooser.reset(native);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void showOpen(Context& ctx, gtk::DialogRequest& request) {
  const auto& o = request.open;
  showFileChooser(ctx, request, GTK_FILE_CHOOSER_ACTION_OPEN, o, [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_show_hidden(chooser, o.showHiddenFiles);
    // Selecting needs a full path, so a file name without a folder is ignored. "/tmp" and "a.txt"
    // select "/tmp/a.txt".
    if (!o.defaultFilename.empty() && !o.defaultDirectory.empty()) {
      std::string path = o.defaultDirectory + "/" + o.defaultFilename;
      gtk_file_chooser_select_filename(chooser, path.c_str());
    }
  });
}

void showSave(Context& ctx, gtk::DialogRequest& request) {
  const auto& o = request.save;
  showFileChooser(ctx, request, GTK_FILE_CHOOSER_ACTION_SAVE, o, [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    // This only suggests a name and the file need not exist, so unlike in showOpen no folder is
    // required.
    if (!o.defaultFilename.empty())
      gtk_file_chooser_set_current_name(chooser, o.defaultFilename.c_str());
  });
}

// Blocks the calling thread until the user answers, so it must be called from a thread other than
// the one running the main loop.
Result<std::string> ask(Context* ctx, std::shared_ptr<gtk::DialogRequest> request) {
  if (!ctx)
    return dialogFailed("no shell context");
  // The main loop has to show the dialog and deliver its answer. Waiting on its own thread would
  // stop it from doing either, and the call would never return.
  if (g_main_context_is_owner(g_main_context_default()))
    return dialogFailed("dialogs cannot be shown from the main thread");
  auto answer = request->answer.get_future();
  auto self = ctx->shared_from_this();
  // The posted function shares ownership of the context and the request, so both still exist when
  // the main loop reaches it.
  if (!self->post([self, request] { gtk::startDialog(*self, request); }))
    return dialogFailed("the application has quit");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return dialogFailed("the application has quit");
  }
}

void showDialog(Context& ctx, gtk::DialogRequest& request) {
  switch (request.kind) {
  case DialogKind::message:
    return showMessage(ctx, request);
  case DialogKind::open:
    return showOpen(ctx, request);
  case DialogKind::save:
    return showSave(ctx, request);
  }
}

// Works for a request that was never shown, as both holders are then empty. The response handler
// is disconnected first so that tearing the dialog down cannot be taken for another answer.
void closeDialog(gtk::DialogRequest& request) {
  if (request.widget) {
    g_signal_handlers_disconnect_matched(request.widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onMessageResponse), nullptr);
    gtk_widget_destroy(request.widget);
    request.widget = nullptr;
  }
  // Moving the chooser out leaves the request empty, so a second close does nothing. Destroying a
  // native dialog does not drop our reference; that happens when this holder goes out of scope.
  if (auto chooser = std::move(request.chooser)) {
    g_signal_handlers_disconnect_matched(chooser.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onFileResponse), nullptr);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser.get()));
  }
}

void showNextDialog(Context& ctx) {
  auto& native = ctx.platform();
  // Once the context is no longer alive no further dialog opens, and waiting requests stay in the
  // queue.
  if (native.dialogQueue.empty() || !ctx.alive())
    return;
  native.currentDialog = native.dialogQueue.front();
  native.dialogQueue.pop_front();
  showDialog(ctx, *native.currentDialog);
}

} // namespace

// New requests go through the queue even when it is empty, which keeps them in order of arrival.
// With A, B and C started in turn, A shows at once, B after A is finished, and C after B.
void gtk::startDialog(Context& ctx, const std::shared_ptr<DialogRequest>& request) {
  auto& native = ctx.platform();
  native.dialogQueue.push_back(request);
  if (!native.currentDialog)
    showNextDialog(ctx);
}

void gtk::finishDialog(Context& ctx, const std::string& answer) {
  // The current request is cleared before anything else, so a response that arrives during closing
  // finds none and is ignored. This matters because a promise can be set only once. The local
  // pointer keeps the request alive until its dialog is closed.
  auto request = std::move(ctx.platform().currentDialog);
  ctx.platform().currentDialog.reset();
  if (!request)
    return;
  request->answer.set_value(Result<std::string>::ok(answer));
  closeDialog(*request);
  showNextDialog(ctx);
}

// Ends the open dialog and the waiting ones with the same error, waking each thread blocked in
// ask. Unlike finishDialog it shows no next dialog.
void gtk::failDialogs(Context& ctx, const std::string& error) {
  auto& native = ctx.platform();
  auto fail = [&](const std::shared_ptr<DialogRequest>& request) {
    request->answer.set_value(dialogFailed(error));
    closeDialog(*request);
  };
  if (native.currentDialog)
    fail(native.currentDialog);
  native.currentDialog.reset();
  for (auto& request : native.dialogQueue)
    fail(request);
  native.dialogQueue.clear();
}

Result<int> showMessageDialog(Context* ctx, const MessageDialogOptions& options) {
  auto request = std::make_shared<gtk::DialogRequest>();
  request->kind = DialogKind::message;
  request->message = options;
  auto answer = ask(ctx, std::move(request));
  if (answer.error)
    return Result<int>::fail(std::move(*answer.error));
  // The text is either empty or an index written by onMessageResponse, so std::stoi gets a plain
  // number. "1" returns 1, and no choice returns -1.
  return Result<int>::ok(answer.value.empty() ? -1 : std::stoi(answer.value));
}

// An empty value without an error means that no file was chosen; callers must check for it before
// using the path.
Result<std::string> showOpenFileDialog(Context* ctx, const OpenDialogOptions& options) {
  auto request = std::make_shared<gtk::DialogRequest>();
  request->kind = DialogKind::open;
  request->open = options;
  return ask(ctx, std::move(request));
}

Result<std::string> showSaveFileDialog(Context* ctx, const SaveDialogOptions& options) {
  auto request = std::make_shared<gtk::DialogRequest>();
  request->kind = DialogKind::save;
  request->save = options;
  return ask(ctx, std::move(request));
}

} // namespace morvel::shell
