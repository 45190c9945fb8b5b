// Test harness for the shell: a private Xvfb for the test process (stopped by its pid when the
// process ends), pumping the main loop until something happened, and running page scripts.
#pragma once

#include "platform/child.hpp"
#include "shell/app.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrune::shell::test {

// Starts Xvfb on a display number it picks itself (-displayfd), so parallel tests never collide.
// -terminate ends it when its last client goes, so a test killed mid-run leaves no server behind.
class Xvfb {
 public:
  static Xvfb& instance() {
    static Xvfb x;
    return x;
  }
  bool ok() const { return ok_; }

 private:
  Xvfb() {
    platform::ChildSpec spec;
    spec.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                 "-terminate"};
    spec.search_path = true;
    auto child = platform::Child::spawn(spec);
    if (!child) return;
    child_ = std::move(*child);
    std::string number;
    char c;
    while (::read(child_.output_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ok_ = true;
  }
  platform::Child child_;
  bool ok_ = false;
};

// A fresh directory under the build tree for the test's data and home.
inline std::filesystem::path scratch_dir(std::string_view name) {
  auto base = std::filesystem::path(KESTRUNE_BINARY_DIR) / "tmp";
  std::filesystem::create_directories(base);
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : base;
}

inline void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Waits for the next finished load of the view; connect before the loop runs.
class LoadWatch {
 public:
  explicit LoadWatch(WebKitWebView* view) : view_(view) {
    id_ = g_signal_connect(view, "load-changed",
                           G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                             if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
                           }),
                           &finished_);
  }
  ~LoadWatch() { g_signal_handler_disconnect(view_, id_); }
  void wait() {
    int want = seen_ + 1;
    pump_until([&] { return finished_ >= want; });
    seen_ = finished_;
  }

 private:
  WebKitWebView* view_;
  gulong id_ = 0;
  int finished_ = 0;
  int seen_ = 0;
};

// Runs `body` as an async function in the page's top frame and gives its value as JSON, or the
// text of what it threw.
struct ScriptResult {
  bool ok = false;
  Json value;
  std::string error;
};

inline ScriptResult run_script(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    ScriptResult result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer d) {
        auto* s = static_cast<State*>(d);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (!v) {
          s->result.error = error ? error->message : "no value";
          g_clear_error(&error);
        } else {
          s->result.ok = true;
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          s->result.value = json ? Json::parse(json, nullptr, false) : Json();
          g_free(json);
          g_object_unref(v);
        }
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  return state.result;
}

}  // namespace kestrune::shell::test
