/*
 * Runs a desktop program whose windows are WebKitGTK views showing pages that the process itself
 * serves. App::start creates the web context and hooks up the URI schemes before any window is
 * made, so schemes must be registered before it. Page scripts post commands to the IPC scheme,
 * where serve_ipc checks the caller, finds the command and hands it a Reply. Answers may come from
 * any thread and pass through App::on_main, because the WebKit and GTK objects and the window list
 * belong to the main thread. Windows leave the list in their "destroy" handler, and the last one
 * to go ends the loop.
 */
#include "shell/app.hpp"

#include "shell/dialogs.hpp"
#include "shell/menu.hpp"

#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace kestrune::shell {

namespace asio = platform::asio;

namespace {

constexpr std::string_view kNoDisplay = "cannot open display";
constexpr std::string_view kNotStarted = "the application has not started";
constexpr std::string_view kAlreadyStarted = "the application has already started";
constexpr std::string_view kDialogOnMainThread = "the save dialog cannot wait on the main thread";
// Ends in a space because serve_ipc appends the command name to it.
constexpr std::string_view kBadArguments = "invalid JSON arguments for command ";
// Asked when a page with unsaved changes (one that holds its beforeunload) is to be closed.
constexpr std::string_view kLeaveQuestion = "Discard unsaved changes?";
// The underscore marks the letter GTK uses as the button's mnemonic.
constexpr std::string_view kLeaveCancel = "_Cancel";
constexpr std::string_view kLeaveDiscard = "_Discard";

// The four-iterator form of std::equal also compares lengths, so "Content" does not match
// "Content-Type". Folding is ASCII only and does not depend on the locale.
bool same_text_nocase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return g_ascii_tolower(x) == g_ascii_tolower(y);
  });
}

struct Answer {
  unsigned status = 200;
  SchemeHeaders headers;
  std::string body;
};

// Must run on the main thread; takes over the caller's reference to req.
void finish(WebKitURISchemeRequest* req, Answer a) {
  // g_bytes_new copies the body, so the stream stays valid after this function's Answer is gone;
  // WebKit may still be reading it then.
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(a.body.size()));
  webkit_uri_scheme_response_set_status(resp, a.status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) {
    // The response keeps its content type apart from its header list, so this header is written to
    // both.
    if (same_text_nocase(name, "Content-Type"))
      webkit_uri_scheme_response_set_content_type(resp, value.c_str());
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  // Balances the g_object_ref each caller takes before calling. One finish per reference: a second
  // call on the same one would drop a reference that WebKit owns.
  g_object_unref(req);
}

// Reads in blocking steps of up to 64 KiB until the stream ends or fails; either way the bytes
// gathered so far are returned. A request without a body gives "". The stream getter hands over a
// reference, which is dropped here.
std::string read_body(WebKitURISchemeRequest* req) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return body;
  char chunk[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, std::size_t(n));
  }
  g_object_unref(in);
  return body;
}

// A header that occurs several times yields one pair per occurrence, in order. The header object
// still belongs to the request, so it is not freed here.
SchemeHeaders read_headers(WebKitURISchemeRequest* req) {
  SchemeHeaders out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (!h) return out;
  soup_message_headers_foreach(
      h,
      [](const char* name, const char* value, gpointer data) {
        static_cast<SchemeHeaders*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// The page side of the bridge: the shim captures fetch before any page script runs, so a page
// cannot swap the channel under its own later calls.
std::string bridge_script(std::string_view global) {
  // Dumping the name as JSON gives a quoted, escaped literal, so app becomes "app" with its quotes
  // and a quote inside the name cannot end the JavaScript string early.
  std::string name = Json(std::string(global)).dump();
  // invoke encodes the command into one path segment ("a/b" becomes "a%2Fb"), which serve_ipc
  // decodes again. Missing arguments are sent as {}. An empty answer resolves to null and other
  // successful text is parsed as JSON, while a non-2xx answer rejects with its body text, so
  // refusals reach the page as plain strings.
  return "(() => {\n"
         "  const post = window.fetch.bind(window);\n"
         "  const invoke = (cmd, args) => new Promise((resolve, reject) => {\n"
         "    let body;\n"
         "    try {\n"
         "      body = JSON.stringify(args === undefined ? {} : args);\n"
         "    } catch (e) {\n"
         "      reject(String(e && e.message ? e.message : e));\n"
         "      return;\n"
         "    }\n"
         "    post('ipc://localhost/' + encodeURIComponent(String(cmd)), {\n"
         "      method: 'POST',\n"
         "      headers: { 'Content-Type': 'application/json' },\n"
         "      body,\n"
         "    }).then((r) => r.text().then((t) => {\n"
         "      if (!r.ok) throw t;\n"
         "      return t === '' ? null : JSON.parse(t);\n"
         "    }), (e) => { throw String(e && e.message ? e.message : e); }).then(resolve, reject);\n"
         "  });\n"
         "  Object.defineProperty(window, " + name + ", {\n"
         "    value: Object.freeze({ core: Object.freeze({ invoke }) }),\n"
         "    enumerable: false, configurable: false, writable: false,\n"
         "  });\n"
         "})();\n";
}

bool has_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!g_ascii_isalpha(url[0])) return false;
  return std::all_of(url.begin(), url.begin() + colon, [](char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// Expects tightly packed RGBA rows, four bytes a pixel: a 16 by 16 icon needs exactly 1024 bytes
// and has a stride of 64. Any other size gives null, and create_window then sets no icon. The
// caller owns the returned reference.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != std::size_t(icon.width) * std::size_t(icon.height) * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                           icon.height, icon.width * 4);
  // The pixbuf holds its own reference to the bytes, so this drops just the local one.
  g_bytes_unref(bytes);
  return p;
}

}  // namespace

// Lets the static on_main recognise the main thread without an App. It is atomic because workers
// read it. Until start() sets it, it holds the id of no thread, so on_main queues its work.
static std::atomic<std::thread::id> g_main_thread;

struct App::Impl {
  // Its address is given to WebKit as callback data, so each one lives behind a unique_ptr and
  // stays put when the vector grows. The impl pointer is here because that callback receives a
  // single pointer.
  struct Scheme {
    Impl* impl = nullptr;
    std::string name;
    SchemeHandler handler;
    // Labels of the windows whose pages may load this scheme; an empty list admits every window of
    // the program.
    std::vector<std::string> windows;
  };

  App* app = nullptr;
  // Null until start() has created it, which is how start() and create_window tell whether the
  // application has started.
  WebKitWebContext* context = nullptr;
  // Owns the windows. Signal handlers hold raw Window pointers, so the objects must not move; the
  // "destroy" handler removes them.
  std::vector<std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<Scheme>> schemes;
  // All three registration forms end up as a DeferredCommand, so serve_ipc has one way to call
  // them. Registering a name again replaces the earlier command.
  std::unordered_map<std::string, DeferredCommand> commands;
  std::function<Result<void>(App&)> setup;
  std::string page_policy;
  GdkPixbuf* icon = nullptr;
  bool automation = false;
  // True just while gtk_main runs, so that destroying the last window outside the loop does not
  // call gtk_main_quit.
  bool looping = false;
  std::thread::id main_thread;

  // Null when the view belongs to no listed window; serve_ipc and serve_custom answer that with
  // 403.
  Window* window_of(WebKitWebView* view) {
    for (auto& w : windows)
      if (w->view_ == view) return w.get();
    return nullptr;
  }

  void serve_page(WebKitURISchemeRequest* req);
  void serve_ipc(WebKitURISchemeRequest* req);
  void serve_custom(Scheme& scheme, WebKitURISchemeRequest* req);
  void ask_to_leave(Window& w, WebKitScriptDialog* dialog);
};

// --- page store -------------------------------------------------------------------------------

void App::Impl::serve_page(WebKitURISchemeRequest* req) {
  // WebKit lends the request to the callback, and finish gives up one reference, so one is taken
  // first.
  g_object_ref(req);
  const PageStore* store = app->config_.pages;
  const char* path = webkit_uri_scheme_request_get_path(req);
  // A null or empty path is looked up as "/".
  const PageEntry* entry = store ? store->lookup(path && *path ? path : "/") : nullptr;
  if (!entry) return finish(req, {.status = 404, .headers = {}, .body = {}});
  auto bytes = decompress(*entry);
  if (!bytes) return finish(req, {.status = 500, .headers = {}, .body = {}});
  Answer a{.status = 200, .headers = {{"Content-Type", std::string(entry->content_type)}},
           .body = std::move(*bytes)};
  // The prefix test also matches types with parameters, such as "text/html; charset=utf-8". Other
  // resources go out without the policy.
  if (entry->content_type.starts_with("text/html") && !page_policy.empty())
    a.headers.emplace_back("Content-Security-Policy", page_policy);
  finish(req, std::move(a));
}

// --- command bridge ---------------------------------------------------------------------------

void App::Impl::serve_ipc(WebKitURISchemeRequest* req) {
  g_object_ref(req);
  // Held as a string because the reply captures a copy and may run long after this call has
  // returned.
  const std::string origin = app->origin();
  // The allow-origin header is needed because the IPC address is a different origin from the page.
  // Without it the fetch would fail and the page would not see the refusal text. The lambda
  // captures by reference, so it must not outlive this call.
  auto refuse = [&](unsigned status, std::string text) {
    finish(req, {.status = status,
                 .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                             {"Access-Control-Allow-Origin", origin}},
                 .body = std::move(text)});
  };

  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  // Drops the leading slash and then decodes: "/open%20it" becomes "open it". Unescaping returns
  // null for a malformed escape, and the raw text then serves as the name.
  std::string raw = raw_path && *raw_path == '/' ? raw_path + 1 : (raw_path ? raw_path : "");
  char* unescaped = g_uri_unescape_string(raw.c_str(), nullptr);
  std::string name = unescaped ? unescaped : raw;
  g_free(unescaped);

  // The calling window and page are checked before anything else: the Origin header is set by
  // the web view, so a frame or a foreign page cannot pass as the program's own page.
  Window* w = window_of(webkit_uri_scheme_request_get_web_view(req));
  auto headers = read_headers(req);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  // The method is tested for null first because a string_view cannot be built from a null pointer.
  bool from_own_page = method && std::string_view(method) == "POST" &&
                       header_value(headers, "Origin") == origin;
  // Grants are checked before the command is looked up, so a caller without permission gets the
  // same 403 whether or not the command exists.
  if (!w || !from_own_page || !app->config_.grants.allows(name, w->label_))
    return refuse(403, not_allowed(name));

  auto it = commands.find(name);
  if (it == commands.end()) return refuse(404, not_found(name));

  Call call{.command = name, .args = Json::object(), .window = w->label_, .repeated = {}};
  if (!read_arguments(read_body(req), call))
    return refuse(400, std::string(kBadArguments) + name);

  // Owns the reference taken at the top, which finish releases, so a command must call its reply
  // exactly once. Without a call the page's promise stays pending and the request leaks; a second
  // call would release the reference twice.
  Reply reply = [req, origin](Result<Json> result) {
    Answer a;
    a.headers = {{"Access-Control-Allow-Origin", origin}};
    std::string text;
    if (result) {
      try {
        // Serialising can throw, so it happens before a status is chosen. A failure replaces the
        // result, and the test that follows then takes the error branch.
        text = result->dump();
      } catch (const std::exception& e) {
        result = fail(e.what());
      }
    }
    if (result) {
      a.headers.insert(a.headers.begin(), {"Content-Type", "application/json"});
      a.body = std::move(text);
    } else {
      a.status = 400;
      a.headers.insert(a.headers.begin(), {"Content-Type", "text/plain; charset=utf-8"});
      a.body = result.error().message;
    }
    // The reply may be called on a worker, while finish must run on the main thread. The request
    // and the finished answer travel together.
    App::on_main([req, a = std::move(a)]() mutable { finish(req, std::move(a)); });
  };
  it->second(*app, std::move(call), std::move(reply));
}

// fn runs inside serve_ipc on the main thread, so a slow one holds up every window. Exceptions
// become error replies here because they must not unwind through WebKit's C frames.
void App::sync_command(std::string name, SyncCommand fn) {
  impl_->commands[std::move(name)] = [fn = std::move(fn)](App& app, Call call, Reply reply) {
    // A placeholder; each path below overwrites it before the reply.
    Result<Json> result = fail("");
    try {
      result = fn(app, call);
    } catch (const std::exception& e) {
      result = fail(e.what());
    } catch (...) {
      result = fail("command " + call.command + " failed");
    }
    reply(std::move(result));
  };
}

// Starts fn as a coroutine on the runtime's executor, so serve_ipc need not wait for it. The
// coroutine refers to the App by reference, so the App must outlive commands still running. Each
// call carries its own copy of fn, which lets several calls of one command overlap.
void App::async_command(std::string name, AsyncCommand fn) {
  impl_->commands[std::move(name)] = [fn](App& app, Call call, Reply reply) {
    asio::co_spawn(
        platform::Runtime::instance().executor(),
        [fn, &app, call = std::move(call), reply]() mutable -> asio::awaitable<void> {
          Result<Json> result = fail("");
          // Copied because call is moved into fn, and the last catch still needs the name.
          std::string name = call.command;
          try {
            result = co_await fn(app, std::move(call));
          } catch (const std::exception& e) {
            result = fail(e.what());
          } catch (...) {
            result = fail("command " + name + " failed");
          }
          reply(std::move(result));
        },
        asio::detached);
  };
}

// Stored without a wrapper: the function decides when to reply, possibly after it has returned,
// and must turn its own exceptions into replies.
void App::deferred_command(std::string name, DeferredCommand fn) {
  impl_->commands[std::move(name)] = std::move(fn);
}

// Opens a file or folder chooser for the calling window. The page receives null when nothing was
// chosen, an array when "multiple" is set, and a single string otherwise. With "multiple" set, one
// chosen file "/a" still arrives as ["/a"].
void App::add_dialog_command() {
  deferred_command(std::string(kDialogCommand), [](App& app, Call call, Reply reply) {
    Args args(call.command, call.args);
    // Anything but a map of flags is refused rather than read as no flags.
    auto options = args.optional<Json>("options", [](const Json& v) -> Result<Json> {
      if (!v.is_object()) return fail(detail::mismatch(v, "a map"));
      return v;
    });
    if (!options) return reply(options.error());
    bool directory = false;
    bool multiple = false;
    // Options are optional, and so is each flag in them; what is left out counts as false. A flag
    // of the wrong type ends the command with an error before any dialog shows.
    if (*options) {
      Args flags(call.command, **options);
      auto d = flags.optional<bool>("directory");
      if (!d) return reply(d.error());
      auto m = flags.optional<bool>("multiple");
      if (!m) return reply(m.error());
      directory = d->value_or(false);
      multiple = m->value_or(false);
    }
    // The window is found again by its label; if it has gone, the lookup gives null and the dialog
    // opens without a parent.
    app.open_dialog(app.window(call.window), directory, multiple,
                    [reply, multiple](Result<std::vector<std::string>> chosen) {
                      if (!chosen) return reply(chosen.error());
                      if (chosen->empty()) return reply(Json(nullptr));
                      if (multiple) return reply(Json(*chosen));
                      reply(Json(chosen->front()));
                    });
  });
}

// --- private schemes --------------------------------------------------------------------------

namespace {

// A request being worked on. WebKit holds the only reference meanwhile, so the request's
// finalisation is how a stopped load shows (WebKitGTK has no signal for it): the handler is then
// told, and the answer, when it comes, is dropped. The responder keeps this alive until the
// answer has been handled on the main thread, which is where both ends run.
struct InFlight {
  WebKitURISchemeRequest* req = nullptr;  // null once answered or gone
  // Tells the handler that its load was stopped. Cleared once an answer arrives, so a request that
  // ended normally is not reported as abandoned.
  std::function<void()> abandon;
};

void on_request_gone(gpointer data, GObject*) {
  auto* in_flight = static_cast<InFlight*>(data);
  // The object is being disposed of, so the pointer is cleared before anything else runs; an
  // answer still queued will then find null. Taking abandon out with exchange means it runs at
  // most once.
  in_flight->req = nullptr;
  if (auto abandon = std::exchange(in_flight->abandon, nullptr)) abandon();
}

}  // namespace

void App::Impl::serve_custom(Scheme& scheme, WebKitURISchemeRequest* req) {
  Window* w = window_of(webkit_uri_scheme_request_get_web_view(req));
  // An empty list skips the search, so a scheme registered without labels is open to all windows.
  if (!w || (!scheme.windows.empty() && std::find(scheme.windows.begin(), scheme.windows.end(),
                                                  w->label_) == scheme.windows.end()))
    return finish(static_cast<WebKitURISchemeRequest*>(g_object_ref(req)),
                  {.status = 403, .headers = {}, .body = {}});
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(req);
  r.headers = read_headers(req);
  r.body = read_body(req);
  auto in_flight = std::make_shared<InFlight>();
  in_flight->req = req;
  // A weak reference leaves the request's lifetime to WebKit and still reports its end. It carries
  // a raw pointer to in_flight, which the responder's shared_ptr keeps alive.
  g_object_weak_ref(G_OBJECT(req), on_request_gone, in_flight.get());
  SchemeResponder responder([in_flight](SchemeResponse response) {
    App::on_main([in_flight, response = std::move(response)]() mutable {
      // Taking the pointer out makes a second answer find null and return. Both this and
      // on_request_gone run on the main thread, so no lock is needed.
      WebKitURISchemeRequest* req = std::exchange(in_flight->req, nullptr);
      if (!req) return;  // the load was stopped meanwhile
      in_flight->abandon = nullptr;
      // Removed before finishing, because the request can outlive in_flight and would otherwise
      // notify through a freed pointer.
      g_object_weak_unref(G_OBJECT(req), on_request_gone, in_flight.get());
      finish(static_cast<WebKitURISchemeRequest*>(g_object_ref(req)),
             {.status = response.status,
              .headers = std::move(response.headers),
              .body = std::move(response.body)});
    });
  });
  // Set before the handler runs, so a load that stops early is still reported to it.
  in_flight->abandon = responder.abandoner();
  try {
    scheme.handler(std::move(r), responder);
  } catch (...) {
    // A handler that throws has answered nothing; the page gets an empty 500, not a crash.
    responder.respond({.status = 500, .headers = {}, .body = {}});
  }
}

// Stores the scheme for start(), which walks this list once. One added after that is not
// registered with WebKit.
void App::register_scheme(std::string scheme, SchemeHandler handler,
                          std::vector<std::string> windows) {
  auto s = std::make_unique<Impl::Scheme>();
  s->impl = impl_.get();
  s->name = std::move(scheme);
  s->handler = std::move(handler);
  s->windows = std::move(windows);
  impl_->schemes.push_back(std::move(s));
}

void App::set_setup(std::function<Result<void>(App&)> setup) { impl_->setup = std::move(setup); }

// --- windows ----------------------------------------------------------------------------------

void Window::navigate(std::string_view url) {
  // A string_view need not end in a NUL, so a string is made for the C call.
  webkit_web_view_load_uri(view_, std::string(url).c_str());
}

void Window::focus() { gtk_window_present(GTK_WINDOW(window_)); }

void Window::close() {
  // The page has already been asked, so a further close brings the open question forward instead
  // of asking twice.
  if (question_) return gtk_window_present(GTK_WINDOW(question_));
  // WebKit runs the page's beforeunload and emits "close" when the page lets go; a page that
  // hangs would never let go, so it is not asked.
  if (!webkit_web_view_get_is_web_process_responsive(view_)) return destroy();
  // Returns without a verdict: the window goes later, if the page and the user agree.
  webkit_web_view_try_close(view_);
}

// Runs the "destroy" handler, which frees this Window before the call returns. Nothing may touch
// the object afterwards.
void Window::destroy() { gtk_widget_destroy(window_); }

// WebKit gives null before anything has been loaded, and that becomes "".
std::string Window::url() const {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

Window* App::window(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->label_ == label) return w.get();
  return nullptr;
}

std::string App::origin() const { return config_.app_scheme + "://localhost"; }

Result<Window*> App::create_window(WindowRecord r) {
  if (!impl_->context) return fail(std::string(kNotStarted));
  // Labels must be unique because window(), the grants and quit() identify windows by them.
  if (window(r.label)) return fail("a window labelled " + r.label + " already exists");

  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->label_ = r.label;
  w->app_ = this;
  w->navigation_filter_ = std::move(r.navigation_filter);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!config_.global_name.empty()) {
    std::string allowed = origin() + "/*";
    const char* allow[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(config_.global_name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  // These properties can be set only while the view is being constructed, so they are passed to
  // g_object_new. The cast to gboolean gives the variadic call the type it reads.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                          "user-content-manager", ucm,
                                          "is-controlled-by-automation",
                                          gboolean(impl_->automation), nullptr));
  g_object_unref(ucm);
  // Composited layers cost each web process a GL context, a software one where there is no GPU,
  // about 90 MB at rest; pages of DOM and 2D canvases draw as smoothly without them.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A driven run shows its pages' errors and policy refusals on standard output for the tests.
  if (impl_->automation)
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(w->view_), TRUE);

  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window_);
  gtk_window_set_title(win, r.title.c_str());
  if (impl_->icon) gtk_window_set_icon(win, impl_->icon);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accel);
  // The window now holds a reference, so accel stays valid for the menu bar built next.
  g_object_unref(accel);
  GtkWidget* bar = default_menu_bar(*w, accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(box);  // hidden items would not count in the bar's height

  int bar_height = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  // The requested size is meant for the page, so the bar is added: 800 by 600 with a 30 pixel bar
  // opens at 800 by 630. A zero or negative side leaves the size to GTK.
  if (r.size.width > 0 && r.size.height > 0)
    gtk_window_set_default_size(win, r.size.width, r.size.height + bar_height);
  // Set on the view rather than the window, so the minimum also excludes the menu bar.
  if (r.min_size) gtk_widget_set_size_request(GTK_WIDGET(w->view_), r.min_size->width,
                                              r.min_size->height);
  if (r.background) {
    // Bytes become fractions: 255 gives 1.0 and 51 gives 0.2. The floating divisor prevents
    // integer division, which would turn everything below 255 into 0.
    GdkRGBA c{r.background->red / 255.0, r.background->green / 255.0,
              r.background->blue / 255.0, r.background->alpha / 255.0};
    webkit_web_view_set_background_color(w->view_, &c);
  }

  // The page gets the keys first, so a terminal keeps Ctrl+W and the editor its own undo; only
  // keys the page leaves alone (WebKit hands them back) reach the menu's accelerators.
  g_signal_connect(win, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* e,
                                                          gpointer) -> gboolean {
                     GtkWindow* gw = GTK_WINDOW(widget);
                     // Returning TRUE stops GtkWindow's own handler, which would try the
                     // accelerators before the focused widget.
                     if (gtk_window_propagate_key_event(gw, e)) return TRUE;
                     return gtk_window_activate_key(gw, e);
                   }),
                   nullptr);
  g_signal_connect(w->view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     // FALSE leaves the decision to WebKit's default. This covers windows without
                     // a filter as well as decisions about new windows and responses.
                     if (!self->navigation_filter_ ||
                         type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                       return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // The filter returns true to let a navigation go ahead; a missing address is
                     // passed as "".
                     if (self->navigation_filter_(uri ? uri : "")) return FALSE;
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   w);
  // The page let go (after close()), window.close() from the page, a WebDriver session ending.
  g_signal_connect(w->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     static_cast<Window*>(data)->destroy();
                   }),
                   w);
  // The window manager's close button asks the page like every other close.
  g_signal_connect(win, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->close();
                     // TRUE keeps GTK from destroying the window itself, so it stays until the
                     // page lets go.
                     return TRUE;
                   }),
                   w);
  g_signal_connect(w->view_, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog,
                                  gpointer data) -> gboolean {
                     // Alerts, confirms and prompts keep WebKit's own dialogs.
                     if (webkit_script_dialog_get_dialog_type(dialog) !=
                         WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                       return FALSE;
                     auto* self = static_cast<Window*>(data);
                     self->app_->impl_->ask_to_leave(*self, dialog);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     // The question answers "stay" as it goes, while the window is still here.
                     if (self->question_) gtk_widget_destroy(self->question_);
                     auto& list = self->app_->impl_->windows;
                     // Read before the erase, which frees self. The list belongs to Impl, so its
                     // reference stays valid.
                     bool looping = self->app_->impl_->looping;
                     std::erase_if(list, [self](const auto& p) { return p.get() == self; });
                     if (list.empty() && looping) gtk_main_quit();
                   }),
                   w);

  std::string url = has_scheme(r.url) ? r.url : origin() + "/" + std::string(
      std::string_view(r.url).substr(r.url.starts_with("/") ? 1 : 0));
  // Listed before loading starts, because serve_ipc and serve_custom find the window by its view
  // and refuse requests from an unlisted one.
  impl_->windows.push_back(std::move(owned));
  webkit_web_view_load_uri(w->view_, url.c_str());
  gtk_widget_show_all(w->window_);
  return w;
}

// --- the application --------------------------------------------------------------------------

App::App(AppConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
}

App::~App() {
  // The windows' signal handlers point back here, so they go now, whatever their pages hold.
  while (!impl_->windows.empty()) impl_->windows.back()->destroy();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->icon) g_object_unref(impl_->icon);
}

Result<void> App::start() {
  if (impl_->context) return fail(std::string(kAlreadyStarted));
  // The checking form returns false without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string(kNoDisplay));
  impl_->main_thread = std::this_thread::get_id();
  g_main_thread = impl_->main_thread;

  WebKitWebsiteDataManager* data;
  // Without an identifier or a home directory there is nowhere to keep site data, so it stays in
  // memory and is lost at exit.
  if (auto dir = data_dir()) {
    auto base = (*dir / "webview").string();
    auto cache = (*dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(
      impl_->context, config_.app_scheme.c_str(),
      [](WebKitURISchemeRequest* req, gpointer d) { static_cast<Impl*>(d)->serve_page(req); },
      impl_.get(), nullptr);
  webkit_web_context_register_uri_scheme(
      impl_->context, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* req, gpointer d) { static_cast<Impl*>(d)->serve_ipc(req); },
      impl_.get(), nullptr);
  // Must come before the windows below, whose first page may already use these schemes.
  for (auto& s : impl_->schemes)
    webkit_web_context_register_uri_scheme(
        impl_->context, s->name.c_str(),
        [](WebKitURISchemeRequest* req, gpointer d) {
          auto* scheme = static_cast<Impl::Scheme*>(d);
          scheme->impl->serve_custom(*scheme, req);
        },
        s.get(), nullptr);

  // Worked out once, before any window loads, so the first HTML answer already carries it.
  if (config_.pages)
    impl_->page_policy = with_script_sources(config_.policy, config_.pages->script_digests());
  else
    impl_->page_policy = config_.policy;
  if (config_.icon) impl_->icon = pixbuf_of(*config_.icon);

  // Automation only when a WebDriver driver started us (it sets this variable).
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  impl_->automation = inspector && *inspector;
  if (impl_->automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(
        impl_->context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer d) {
          auto* impl = static_cast<Impl*>(d);
          auto* info = webkit_application_info_new();
          webkit_application_info_set_name(info, impl->app->config_.package.name.c_str());
          // Stands when the package version has no leading number. Missing parts count as zero:
          // "2.3" gives 2.3.0, while "dev" keeps 0.1.0.
          webkit_application_info_set_version(info, 0, 1, 0);
          unsigned major = 0;
          unsigned minor = 0;
          unsigned micro = 0;
          if (std::sscanf(impl->app->config_.package.version.c_str(), "%u.%u.%u", &major, &minor,
                          &micro) >= 1)
            webkit_application_info_set_version(info, guint64(major), guint64(minor),
                                                guint64(micro));
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             auto* impl = static_cast<Impl*>(d);
                             // The driver is given the first existing window rather than a new
                             // one, or null when there is none.
                             return impl->windows.empty() ? nullptr
                                                          : impl->windows.front()->view_;
                           }),
                           impl);
        }),
        impl_.get());
  }

  // The first failure ends the start. Windows already made stay listed until the App is destroyed.
  for (auto& record : config_.windows) {
    auto w = create_window(record);
    if (!w) return w.error();
  }
  if (impl_->setup) {
    // Runs after the configured windows exist, so it can find them by label, but before the main
    // loop turns.
    auto done = impl_->setup(*this);
    if (!done) return fail(std::string(kSetupFailed) + done.error().message);
  }
  return {};
}

Result<void> App::run() {
  auto started = start();
  if (!started) return started;
  // With no window left, nothing would later call gtk_main_quit, so the loop is not entered.
  if (impl_->windows.empty()) return {};
  impl_->looping = true;
  gtk_main();
  impl_->looping = false;
  return {};
}

// Asks each window to close and returns. The loop ends when the last one has gone, so a page whose
// user chooses to stay keeps the program running.
void App::quit() {
  // A window may go at once, inside close(), so each is looked up again by its label.
  std::vector<std::string> labels;
  for (const auto& w : impl_->windows) labels.push_back(w->label_);
  for (const auto& label : labels)
    if (Window* w = window(label)) w->close();
}

// Shown without waiting, so the loop goes on; WebKit holds the page until the dialog is closed.
void App::Impl::ask_to_leave(Window& w, WebKitScriptDialog* dialog) {
  // On the heap because the dialog outlives this call; its "destroy" handler frees it. leave
  // starts as false, so a dialog that vanishes without a response keeps the page.
  struct Question {
    WebKitScriptDialog* dialog;
    Window* window;
    bool leave = false;
  };
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(w.window_), GTK_DIALOG_MODAL,
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          std::string(kLeaveQuestion).c_str());
  gtk_window_set_title(GTK_WINDOW(box), app->config_.package.name.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(box), std::string(kLeaveCancel).c_str(), GTK_RESPONSE_CANCEL,
                         std::string(kLeaveDiscard).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  // Pressing Enter keeps the page and its changes.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  // The extra reference keeps the script dialog usable after the signal handler returns; the
  // "destroy" handler below gives it back.
  auto* q = new Question{webkit_script_dialog_ref(dialog), &w};
  w.question_ = box;
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer d) {
                     // Any other response, such as Escape or closing the dialog, means stay.
                     static_cast<Question*>(d)->leave = response == GTK_RESPONSE_ACCEPT;
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   q);
  // Every way the dialog goes answers the page exactly once.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* q = static_cast<Question*>(d);
                     q->window->question_ = nullptr;
                     // The answer must be set before the dialog is closed, since closing hands it
                     // to the waiting page.
                     webkit_script_dialog_confirm_set_confirmed(q->dialog, q->leave);
                     webkit_script_dialog_close(q->dialog);
                     webkit_script_dialog_unref(q->dialog);
                     delete q;
                   }),
                   q);
  gtk_widget_show(box);
}

void App::on_main(std::function<void()> fn) {
  // g_main_context_invoke would run fn right here on a worker whenever the main thread happens to
  // be outside an iteration; only a source attached to the context is sure to run on its owner.
  if (std::this_thread::get_id() == g_main_thread.load()) return fn();
  // The C callback takes a single pointer, so the function is boxed. The source's destroy notifier
  // frees the box, even if the source is removed without having run.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, which would leave answers waiting behind redraws and
  // other events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// --- opener and dialogs -----------------------------------------------------------------------

Result<void> App::open_uri(const std::string& uri) {
  GtkWindow* parent = impl_->windows.empty() ? nullptr : GTK_WINDOW(impl_->windows[0]->window_);
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    // The message is copied before the error that owns it is cleared.
    std::string text = error ? error->message : "cannot open " + uri;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

void App::open_dialog(Window* parent, bool directory, bool multiple,
                      std::function<void(Result<std::vector<std::string>>)> done) {
  show_file_chooser(parent ? GTK_WINDOW(parent->window_) : nullptr,
                    directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                    multiple, nullptr, std::move(done));
}

Result<std::optional<std::string>> App::save_dialog_blocking(std::string suggested_name) {
  // Waiting here would block the very loop that has to show the dialog, so neither could finish.
  if (std::this_thread::get_id() == impl_->main_thread)
    return fail(std::string(kDialogOnMainThread));
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto future = answer->get_future();
  on_main([this, answer, name = std::move(suggested_name)] {
    GtkWindow* parent = impl_->windows.empty() ? nullptr : GTK_WINDOW(impl_->windows[0]->window_);
    show_file_chooser(
        parent, GTK_FILE_CHOOSER_ACTION_SAVE, false, &name,
        [answer](Result<std::vector<std::string>> r) { answer->set_value(std::move(r)); });
  });
  // Blocks the calling worker until the user has answered.
  auto chosen = future.get();
  if (!chosen) return chosen.error();
  // Cancelling is a success with an empty optional, so callers can tell it from a dialog that
  // failed.
  if (chosen->empty()) return std::optional<std::string>();
  return std::optional<std::string>(chosen->front());
}

// --- directories ------------------------------------------------------------------------------

Result<std::filesystem::path> App::home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? std::size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when there is no entry, so found has to be tested as well.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return fail(std::string(kUnknownPath));
}

Result<std::filesystem::path> App::data_dir() const {
  // With an empty identifier the path would be the data directory shared by all programs.
  if (config_.package.identifier.empty()) return fail(std::string(kUnknownPath));
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask. "/d" with the identifier
  // "org.example.app" gives "/d/org.example.app".
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / config_.package.identifier;
  auto home = home_dir();
  if (!home) return home.error();
  return *home / ".local" / "share" / config_.package.identifier;
}

Result<std::filesystem::path> App::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return fail(std::string(kUnknownPath));
  // Goes up from the program's own directory: "/opt/app/bin/app" gives "/opt/app/Resources". The
  // link names the real executable, so starting it through a symlink makes no difference.
  return exe.parent_path().parent_path() / "Resources";
}

}  // namespace kestrune::shell
