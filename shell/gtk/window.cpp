// The window: one toplevel holding the web view, closed by its close button or Ctrl+Q.

#include "shell/gtk/native.h"

namespace morvel::shell::gtk {

namespace {

// Reached by the close button and by gtk_window_close. TRUE stops GTK from destroying the window
// itself.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Context*>(data)->quit();
  return TRUE; // torn down after the loop ends
}

gboolean onQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<Context*>(data)->quit();
  return TRUE;
}

// Calls the page-loaded hook once per run: the first finished load sets pageLoaded, and later ones
// return early.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  auto& native = ctx->platform();
  if (event != WEBKIT_LOAD_FINISHED || native.pageLoaded)
    return;
  native.pageLoaded = true;
  if (native.hooks.onPageLoaded)
    native.hooks.onPageLoaded(ctx);
}

// Maps 0..255 to GDK's 0..1, so 255 becomes 1.0 and 30 about 0.118. Alpha is scaled the same way.
GdkRGBA toRgba(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// The window and the web view each paint a background of their own, so both get the colour. The
// window takes it through CSS, the view directly.
void setBackground(GtkWidget* window, WebKitWebView* view, Rgba colour) {
  GdkRGBA rgba = toRgba(colour);
  std::string css = std::string("window { background-color: ") +
                    g_char_ptr(gdk_rgba_to_string(&rgba)).get() + "; }";
  auto provider = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  webkit_web_view_set_background_color(view, &rgba);
}

// The web context must already be in place. It and the content manager can only be given while the
// view is being constructed, hence g_object_new with properties.
WebKitWebView* makeWebView(Context& ctx) {
  auto content = adopt(webkit_user_content_manager_new());
  receiveCalls(ctx, content.get());
  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            ctx.platform().webContext.get(), "user-content-manager",
                                            content.get(), "settings", settings.get(), nullptr));
  // The handlers are connected before runApp loads the first address, so that load already passes
  // the policy and reports its end.
  keepOnOurPages(ctx, view);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &ctx);
  return view;
}

} // namespace

void buildWindow(Context& ctx) {
  auto& native = ctx.platform();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  native.window = GTK_WINDOW(window);
  gtk_window_set_title(native.window, ctx.options.title.c_str());
  // GTK takes -1 as "no default size", so a zero or negative option leaves that dimension to GTK.
  gtk_window_set_default_size(native.window, ctx.options.width > 0 ? ctx.options.width : -1,
                              ctx.options.height > 0 ? ctx.options.height : -1);
  gtk_window_set_position(native.window, GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &ctx);

  // The window takes its own reference when the group is added, so the local one may go at the end
  // of this function.
  auto accels = adopt(gtk_accel_group_new());
  gtk_accel_group_connect(accels.get(), GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(onQuitKey), &ctx, nullptr));
  gtk_window_add_accel_group(native.window, accels.get());

  // Order matters: makeWebView reads native.webContext, and setBackground needs the finished view.
  native.webContext = makeWebContext(ctx);
  native.view = makeWebView(ctx);
  setBackground(window, native.view, ctx.options.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(native.view));
}

} // namespace morvel::shell::gtk
