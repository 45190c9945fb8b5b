// The default menu bar of a window: the application menu named after the product, then File,
// Edit, View, Window and Help. The Edit items act on the window's page; the page sees every key
// before these shortcuts do (the window's key handler in app.cpp).
#pragma once

#include <gtk/gtk.h>

namespace kestrune::shell {

class Window;

GtkWidget* default_menu_bar(Window& window, GtkAccelGroup* accel);

}  // namespace kestrune::shell
