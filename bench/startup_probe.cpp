// Start-up probe for desktop_bench.mjs: prints "loaded" once the main page's load has finished.
// "app" assembles the program as main does; "bare" is a plain WebKitGTK window loading a trivial
// page from a custom scheme, the yardstick ("software": with the program's own drawing setting,
// no composited layers). By default the probe exits at "loaded"; with "idle" it stays until
// killed, so the bench can read its processes at rest. "no-console" and "no-editor" leave that
// frame of the desktop page on its empty first document, to show what the frame costs.
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/program.hpp"
#include "pages.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

using namespace kestrune;

namespace {

bool stay = false;
bool blank_console = false;
bool blank_editor = false;
bool software = false;

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded\n");
  std::fflush(stdout);
  if (!stay) _exit(0);
}

// Refuses the frame's navigation to its page: it keeps its empty first document.
gboolean blank_frames(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool console = uri.starts_with("kestrune://localhost/?") || uri == "kestrune://localhost/";
  bool editor = uri.starts_with("kestrune://localhost/workspace-editor");
  if (!(console && blank_console) && !(editor && blank_editor)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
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
  if (software)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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
  // The frames get their addresses from the page's scripts, which have not run yet.
  auto* view = app.window(desktop::kMainWindow)->web_view();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(blank_frames), nullptr);
  gtk_main();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc >= 2 ? argv[1] : "";
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "idle") stay = true;
    else if (flag == "no-console") blank_console = true;
    else if (flag == "no-editor") blank_editor = true;
    else if (flag == "software") software = true;
    else mode = "";
  }
  if (mode == "bare") return bare();
  if (mode == "app") return app();
  std::fprintf(stderr, "usage: startup_probe bare [software] [idle]\n"
                       "       startup_probe app [no-console] [no-editor] [idle]\n");
  return 2;
}
