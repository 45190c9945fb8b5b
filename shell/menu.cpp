/*
 * Builds a window's menu bar from plain GTK 3 menu items. Entries are appended in call order: one
 * helper hangs an empty drop-down on the bar, and the others fill it. Each handler is a lambda
 * without captures that receives the Window as a bare pointer, so the Window must outlive the
 * items. State such as full screen or maximized is asked of GTK or GDK at the moment of the click,
 * so nothing here has to be kept in step with the window manager.
 */
#include "shell/menu.hpp"

#include "shell/app.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace kestrune::shell {

namespace {

// A key of 0 means no shortcut, and accel and mods then go unused. The callback must have the
// signature of "activate", item first and data second, because G_CALLBACK removes the type check.
// The menu owns the returned item.
GtkWidget* add_item(GtkWidget* menu, const char* label, GtkAccelGroup* accel, guint key,
                    GdkModifierType mods, GCallback cb, gpointer data) {
  // An underscore marks the mnemonic letter, so "Cu_t" shows as Cut with the t underlined.
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  // The shortcut emits the same "activate" signal as a click, so one handler serves both.
  if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  g_signal_connect(item, "activate", cb, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// Returns the drop-down, not the bar's own item, since the drop-down is what callers append to.
GtkWidget* add_menu(GtkWidget* bar, const std::string& label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label.c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

// The bar comes back with GTK's floating reference, which the container it is put into takes over.
GtkWidget* default_menu_bar(Window& w, GtkAccelGroup* accel) {
  const auto ctrl = GDK_CONTROL_MASK;
  GtkWidget* bar = gtk_menu_bar_new();
  Window* wp = &w;

  GtkWidget* app_menu = add_menu(bar, w.app().config().package.name);
  add_item(app_menu, ("About " + w.app().config().package.name).c_str(), accel, 0, GdkModifierType(0),
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
             auto* win = static_cast<Window*>(d);
             const auto& p = win->app().config().package;
             // GTK expects a string array ended by a null pointer. The pointers borrow from the
             // config, and the dialog copies the strings, so the vector may go when the handler
             // returns.
             std::vector<const char*> authors;
             for (const auto& a : p.authors) authors.push_back(a.c_str());
             authors.push_back(nullptr);
             gtk_show_about_dialog(GTK_WINDOW(win->widget()), "program-name", p.name.c_str(),
                                   "version", p.version.c_str(), "comments",
                                   p.description.c_str(), "authors", authors.data(), "logo",
                                   gtk_window_get_icon(GTK_WINDOW(win->widget())), nullptr);
           }),
           wp);
  separator(app_menu);
  add_item(app_menu, ("Hide " + w.app().config().package.name).c_str(), accel, 0, GdkModifierType(0),
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
             gtk_window_iconify(GTK_WINDOW(static_cast<Window*>(d)->widget()));
           }),
           wp);
  separator(app_menu);
  add_item(app_menu, ("Quit " + w.app().config().package.name).c_str(), accel, GDK_KEY_q, ctrl,
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) { static_cast<Window*>(d)->app().quit(); }),
           wp);

  GtkWidget* file = add_menu(bar, "_File");
  add_item(file, "_Close Window", accel, GDK_KEY_w, ctrl,
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) { static_cast<Window*>(d)->close(); }), wp);

  GtkWidget* edit = add_menu(bar, "_Edit");
  // One row of the Edit menu; a null label stands for a separator.
  struct EditItem {
    const char* label;
    guint key;
    GdkModifierType mods;
    const char* command;
  };
  // Undo and Redo share the Z key and differ only by Shift.
  static const EditItem kEdit[] = {
      {"_Undo", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO},
      {"_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
       WEBKIT_EDITING_COMMAND_REDO},
      {nullptr, 0, GdkModifierType(0), nullptr},
      {"Cu_t", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT},
      {"_Copy", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY},
      {"_Paste", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE},
      {"Select _All", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const auto& e : kEdit) {
    if (!e.label) {
      separator(edit);
      continue;
    }
    // A lambda without captures cannot carry the row's command, so the shared handler reads it
    // back from the item that was activated.
    GtkWidget* item = add_item(edit, e.label, accel, e.key, e.mods,
                               G_CALLBACK(+[](GtkMenuItem* item, gpointer d) {
                                 auto* cmd = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(item), "kestrune-edit"));
                                 webkit_web_view_execute_editing_command(
                                     static_cast<Window*>(d)->web_view(), cmd);
                               }),
                               wp);
    // Stored without a destroy function because the command is a string literal that must not be
    // freed. Setting it after the signal is connected is early enough, as no item is activated
    // while the bar is being built.
    g_object_set_data(G_OBJECT(item), "kestrune-edit", const_cast<char*>(e.command));
  }

  GtkWidget* view = add_menu(bar, "_View");
  add_item(view, "Toggle _Full Screen", accel, GDK_KEY_F11, GdkModifierType(0),
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
             GtkWidget* win = static_cast<Window*>(d)->widget();
             GdkWindow* gdk = gtk_widget_get_window(win);
             // The GDK window is null until the widget is realized; that case counts as not full
             // screen.
             if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
               gtk_window_unfullscreen(GTK_WINDOW(win));
             else
               gtk_window_fullscreen(GTK_WINDOW(win));
           }),
           wp);

  GtkWidget* window = add_menu(bar, "_Window");
  add_item(window, "_Minimize", accel, GDK_KEY_m, ctrl,
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
             gtk_window_iconify(GTK_WINDOW(static_cast<Window*>(d)->widget()));
           }),
           wp);
  add_item(window, "_Zoom", accel, 0, GdkModifierType(0),
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
             GtkWindow* win = GTK_WINDOW(static_cast<Window*>(d)->widget());
             if (gtk_window_is_maximized(win))
               gtk_window_unmaximize(win);
             else
               gtk_window_maximize(win);
           }),
           wp);
  separator(window);
  // No shortcut here, because Ctrl+W already belongs to the File menu's item.
  add_item(window, "_Close Window", accel, 0, GdkModifierType(0),
           G_CALLBACK(+[](GtkMenuItem*, gpointer d) { static_cast<Window*>(d)->close(); }), wp);

  add_menu(bar, "_Help");
  return bar;
}

}  // namespace kestrune::shell
