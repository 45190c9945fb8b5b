// Start-up probe for desktop_bench.mjs: prints "loaded" once the main page's load has finished,
// then exits. "app" assembles the program as main does; "bare" is a plain WebKitGTK window
// loading a trivial page from a custom scheme, the yardstick.
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/program.hpp"
#include "pages.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

using namespace kestrune;

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded\n");
  std::fflush(stdout);
  _exit(0);
}

int bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "bench",
      [](WebKitURISchemeRequest* req, gpointer) {
        static const char kPage[] = "<!doctype html><title>bare</title><p>bare</p>";
        GInputStream* in = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
        webkit_uri_scheme_request_finish(req, in, sizeof kPage - 1, "text/html");
        g_object_unref(in);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

int app() {
  shell::App app(desktop::app_config(desktop::pages()));
  desktop::assemble(app);
  auto started = app.start();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  g_signal_connect(app.window(desktop::kMainWindow)->web_view(), "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_main();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "bare") == 0) return bare();
  if (argc == 2 && std::strcmp(argv[1], "app") == 0) return app();
  std::fprintf(stderr, "usage: startup_probe bare|app\n");
  return 2;
}
