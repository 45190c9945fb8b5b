// A real window under a private Xvfb: the page store at the app origin, the command bridge with
// its grants and origin checks, a private scheme answered from the runtime with its headers and
// policy enforced in the frame, window geometry, the navigation filter and the dialogs.
#include "harness.hpp"
#include "pages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace kestrune::shell {
namespace {

namespace asio = platform::asio;
using test::run_script;

// The page needs ipc: in connect-src to call commands and kestrune: in frame-src to embed the
// private scheme. The script digests are not written here; they are added when a page is served.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc:; frame-src kestrune:";
// Leaves out 'unsafe-inline' so that the frame's inline script is blocked. It does allow ipc:, so
// a failed command call from the frame cannot be put down to this policy.
constexpr std::string_view kFramePolicy = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:";

// frame.js comes before the inline script on purpose: its violation listener has to be registered
// by the time the parser reaches the script that the policy blocks.
constexpr std::string_view kFrameHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script src="frame.js"></script>
<script>window.inlineRan = true;</script>
</body></html>)";

// Runs its checks after the load event, when the inline script has had its chance to run, and
// posts one report to the parent. The command call has its own try block, so its refusal is noted
// and the remaining checks still run.
constexpr std::string_view kFrameJs = R"(
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
window.addEventListener('load', async () => {
  const report = { bridge: typeof window.__SHELL__ };
  try {
    const r = await fetch('ipc://localhost/echo', { method: 'POST', body: '{}' });
    report.ipc = r.status;
  } catch (e) {
    report.ipc = 'failed';
  }
  const r = await fetch('/api/echo?q=1', { method: 'POST', headers: { 'X-Test': 'yes' }, body: 'hello' });
  report.status = r.status;
  report.answer = r.headers.get('X-Answer');
  report.type = r.headers.get('Content-Type');
  report.body = await r.text();
  report.throws = (await fetch('/throws')).status;
  report.inline = window.inlineRan === true;
  report.violations = violations;
  report.done = true;
  parent.postMessage(report, '*');
});
)";

// What the handlers saw, shared between the threads that run them and the test. The request list
// needs the mutex; the counter is atomic and can be read without it.
struct Seen {
  std::mutex mutex;
  std::vector<SchemeRequest> requests;
  std::atomic<int> echo_runs{0};

  // Returns a copy made under the lock, so a test can walk the list while handlers go on adding to
  // it.
  std::vector<SchemeRequest> snapshot() {
    std::lock_guard g(mutex);
    return requests;
  }
};

using test::ScriptResult;

// Each test calls start() with a config, usually the unchanged one, then drives the page through
// scripts and checks both the page's answer and what the handlers recorded in seen_.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without its display.
    ASSERT_TRUE(test::Xvfb::instance().ok()) << "Xvfb did not start";
    auto dir = test::scratch_dir("shell");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }

  void TearDown() override {
    // app_ is null when a test builds its own App or when SetUp failed.
    if (app_) app_->quit();
    // Let the web views go before the next test's context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The size lies above the minimum so that the resize test can shrink the window down to it. The
  // three colour channels differ, so a swapped channel would show.
  static WindowRecord main_record() {
    return {.label = "main",
            .title = "Shell test",
            .url = "index.html",
            .size = {800, 600},
            .min_size = Size{500, 400},
            .background = Rgba{7, 9, 13, 255},
            .navigation_filter = {}};
  }

  AppConfig config() {
    std::vector<Grant> grants;
    // ghost is granted but no handler is registered for it, which separates the answer for an
    // unknown command from the answer for a forbidden one.
    for (auto name : {"echo", "slow", "labels", "fails", "decode", "bad_utf8", "ghost",
                      "plugin:dialog|open"})
      grants.push_back({name, {"main"}});
    // Registered and granted, but to another window: the main window must be refused and the
    // second one served.
    grants.push_back({"second_only", {"second"}});
    return {.package = {.name = "Tester",
                        .version = "1.2.3",
                        .identifier = "org.example.ShellTest",
                        .description = "shell tests",
                        .authors = {"Tests"}},
            .app_scheme = "app",
            .global_name = "__SHELL__",
            .policy = std::string(kPolicy),
            .pages = &shelltest::pages(),
            .windows = {main_record()},
            .grants = Grants(std::move(grants)),
            .icon = std::nullopt};
  }

  // Starts the app with its test commands and the private scheme, and waits for the main page.
  void start(AppConfig cfg) {
    app_ = std::make_unique<App>(std::move(cfg));
    // The handlers keep this pointer to a fixture member, so seen_ has to exist for as long as
    // they can be called.
    auto* seen = &seen_;
    app_->sync_command("echo", [seen](App&, const Call& call) -> Result<Json> {
      // The count shows whether the handler was reached. A page that gets no answer cannot tell a
      // refused call from one that ran with its reply withheld.
      ++seen->echo_runs;
      return Json{{"args", call.args}, {"window", call.window}};
    });
    app_->sync_command("second_only", [](App&, const Call& call) -> Result<Json> {
      return Json(call.window);
    });
    // Takes the Call by value so that the coroutine frame owns it across the suspension below.
    app_->async_command("slow", [](App&, Call call) -> asio::awaitable<Result<Json>> {
      Args args(call.command, call.args);
      auto x = args.required<std::uint32_t>("x");
      if (!x) co_return x.error();
      // The short wait makes the coroutine suspend, so the answer is produced after the call into
      // the handler has returned. An x of 21 comes back as 42.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      co_return Json(*x * 2);
    });
    app_->async_command("labels", [](App& app, Call) -> asio::awaitable<Result<Json>> {
      // Window state belongs to the main thread; a runtime command asks for it there.
      auto look = [&app] {
        // Lists just the labels that have a window, so with the main window alone the answer is
        // ["main"].
        Json found = Json::array();
        for (auto label : {"main", "second", "nav"})
          if (app.window(label)) found.push_back(label);
        return Result<Json>(found);
      };
      Result<Json> labels = co_await on_main_thread(std::move(look));
      co_return labels;
    });
    app_->sync_command("fails", [](App&, const Call&) -> Result<Json> { return fail("it failed"); });
    // Decodes in the order id, rows, cols and returns at the first failure. With rows at 70000 and
    // cols a string, the error names rows.
    app_->sync_command("decode", [](App&, const Call& call) -> Result<Json> {
      Args args(call.command, call.args);
      auto id = args.required<std::uint32_t>("id");
      if (!id) return id.error();
      auto rows = args.required<std::uint16_t>("rows");
      if (!rows) return rows.error();
      auto cols = args.required<std::uint16_t>("cols");
      if (!cols) return cols.error();
      return Json::array({*id, *rows, *cols});
    });
    app_->sync_command("bad_utf8", [](App&, const Call&) -> Result<Json> {
      // The byte 0xff cannot occur in UTF-8. The handler itself succeeds and the failure comes
      // later, when its answer is turned into JSON text.
      return Json(std::string("\xff"));
    });
    app_->add_dialog_command();
    app_->register_scheme(
        "kestrune",
        [seen](SchemeRequest r, SchemeResponder responder) {
          {
            // Recorded before anything can throw, so a request whose handler fails is in the list
            // too.
            std::lock_guard g(seen->mutex);
            seen->requests.push_back(r);
          }
          // Thrown before the responder has been used, so the answer has to come from the code
          // that called this handler.
          if (r.uri.ends_with("/throws")) throw std::runtime_error("handler fault");
          // Answered from a runtime worker, as real handlers do.
          asio::post(platform::Runtime::instance().executor(), [r, responder] {
            SchemeResponse a;
            if (r.uri.ends_with("/frame.html")) {
              a.headers = {{"Content-Type", "text/html; charset=utf-8"},
                           {"Content-Security-Policy", std::string(kFramePolicy)}};
              a.body = kFrameHtml;
            } else if (r.uri.ends_with("/frame.js")) {
              a.headers = {{"Content-Type", "text/javascript"}};
              a.body = kFrameJs;
            } else if (r.uri.find("/api/echo") != std::string::npos) {
              // A status other than 200 shows that the handler's own status reaches the page. The
              // address is searched, not matched at its end, because a query string follows the
              // path.
              a.status = 201;
              a.headers = {{"Content-Type", "text/plain"}, {"X-Answer", "42"}};
              a.body = "echo:" + r.body;
            } else {
              a.status = 404;
            }
            responder.respond(std::move(a));
          });
        },
        {"main"});
    // Commands and scheme are registered before this call because it opens the configured windows,
    // whose pages may use them at once.
    auto started = app_->start();
    ASSERT_TRUE(started) << started.error().message;
    // A borrowed pointer: the window belongs to the app, and main_ must not be used once that
    // window has closed.
    main_ = app_->window("main");
    ASSERT_NE(main_, nullptr);
    test::LoadWatch load(main_->web_view());
    load.wait();
  }

  // Calls a command from the page and turns a rejected promise into a value. The outer ok tells
  // whether the script ran, the ok inside the value whether the command succeeded. The name is
  // quoted as JSON, but the arguments are pasted in as script source, which lets a test pass
  // undefined or a BigInt.
  ScriptResult invoke(Window* w, std::string_view name, std::string_view args_json) {
    return run_script(w->web_view(),
                      "try { return { ok: true, value: await window.__SHELL__.core.invoke(" +
                          Json(std::string(name)).dump() + ", " + std::string(args_json) +
                          ") }; } catch (e) { return { ok: false, error: String(e) }; }");
  }

  std::unique_ptr<App> app_;
  Window* main_ = nullptr;
  Seen seen_;
};

TEST_F(Shell, ServesThePageStoreWithItsPolicyAndFallBacks) {
  start(config());
  auto title = run_script(main_->web_view(), "return [document.title, document.getElementById('out').textContent];");
  ASSERT_TRUE(title.ok) << title.error;
  // The page's own script ran under the policy.
  EXPECT_EQ(title.value, Json::array({"Shell test page", "script ran"}));
  // No driver started us, so nothing may automate the view.
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(main_->web_view()));

  // The header must carry the digests of the store's scripts in addition to the configured policy.
  std::string want_policy = with_script_sources(kPolicy, shelltest::pages().script_digests());
  struct Case {
    std::string_view path, title_or_text, type;
    bool has_policy;
  };
  // A page is recognised by its title and a file without one by its whole text. In these cases the
  // HTML answers carry the policy and the plain text one does not.
  const Case cases[] = {
      {"/index.html", "Shell test page", "text/html; charset=utf-8", true},
      {"/about", "About page", "text/html; charset=utf-8", true},
      {"/sub", "Sub index", "text/html; charset=utf-8", true},
      {"/sub/", "Sub index", "text/html; charset=utf-8", true},
      {"/no/such/page", "Shell test page", "text/html; charset=utf-8", true},
      {"/LICENSE", "A licence text with no extension.\n", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    auto got = run_script(main_->web_view(),
                          "const r = await fetch(" + Json(std::string(c.path)).dump() +
                              "); const t = await r.text();"
                              "const m = t.match(/<title>(.*)<\\/title>/);"
                              "return [r.status, r.headers.get('Content-Type'),"
                              " r.headers.get('Content-Security-Policy'), m ? m[1] : t];");
    ASSERT_TRUE(got.ok) << c.path << ": " << got.error;
    // An unknown path also answers 200, because the look-up falls back to the root index and does
    // not report a missing page.
    EXPECT_EQ(got.value[0], 200) << c.path;
    EXPECT_EQ(got.value[1], c.type) << c.path;
    if (c.has_policy)
      EXPECT_EQ(got.value[2], want_policy) << c.path;
    else
      EXPECT_TRUE(got.value[2].is_null()) << c.path;
    EXPECT_EQ(got.value[3], c.title_or_text) << c.path;
  }
}

TEST_F(Shell, BridgeAnswersGrantedCommandsAndRefusesTheRest) {
  start(config());
  struct Case {
    std::string_view name, args;
    bool ok;
    Json want;
  };
  // The JSON type builds an array from a braced list unless each element is a pair led by a
  // string. So {"main"} is the array ["main"], and {{"a", {1, "x"}}} is an object holding an
  // array. Refused names come back unchanged: the trailing blank of "echo " leaves two blanks in
  // the message, and a slash, question mark or hash does not cut a name down to echo. 4294967295
  // is the largest id that fits, while 70000 is above the 65535 that rows can hold.
  const Case cases[] = {
      {"echo", R"({"a":[1,"x"]})", true, {{"args", {{"a", {1, "x"}}}}, {"window", "main"}}},
      {"echo", "undefined", true, {{"args", Json::object()}, {"window", "main"}}},
      {"slow", R"({"x":21,"app":"ignored"})", true, 42},
      {"slow", "{}", false, "invalid args `x` for command `slow`: command slow missing required key x"},
      {"slow", R"({"x":null})", false,
       "invalid args `x` for command `slow`: invalid type: null, expected an unsigned 32-bit integer"},
      {"labels", "{}", true, {"main"}},
      {"fails", "{}", false, "it failed"},
      {"decode", R"({"id":1,"rows":70000,"cols":"not decoded"})", false,
       "invalid args `rows` for command `decode`: invalid value: integer 70000, expected an "
       "unsigned 16-bit integer"},
      {"decode", R"({"id":"1"})", false,
       "invalid args `id` for command `decode`: invalid type: string \"1\", expected an "
       "unsigned 32-bit integer"},
      {"decode", R"({"id":-1})", false,
       "invalid args `id` for command `decode`: invalid value: integer -1, expected an "
       "unsigned 32-bit integer"},
      {"decode", R"({"id":1.5})", false,
       "invalid args `id` for command `decode`: invalid type: floating point `1.5`, expected an "
       "unsigned 32-bit integer"},
      {"decode", R"({"id":4294967295,"rows":1,"cols":2})", true, {4294967295u, 1, 2}},
      {"secret", "{}", false, "Command secret not allowed by ACL"},
      {"Echo", "{}", false, "Command Echo not allowed by ACL"},
      {"echo ", "{}", false, "Command echo  not allowed by ACL"},
      {"echo/x?y#z", "{}", false, "Command echo/x?y#z not allowed by ACL"},
      {"second_only", "{}", false, "Command second_only not allowed by ACL"},
      {"ghost", "{}", false, "Command ghost not found"},
  };
  for (const auto& c : cases) {
    auto got = invoke(main_, c.name, c.args);
    // Checks that the script itself ran; whether the command succeeded is compared on the next
    // line.
    ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
    EXPECT_EQ(got.value["ok"], c.ok) << c.name << " " << c.args << ": " << got.value.dump();
    // The value crosses into the test through the web process's own serialisation, which does
    // not keep an object's key order: compare as unordered maps.
    EXPECT_EQ(nlohmann::json(got.value[c.ok ? "value" : "error"]), nlohmann::json(c.want))
        << c.name << " " << c.args;
  }
  // Arguments that are no JSON never leave the page, and the call still answers by its promise.
  int runs = seen_.echo_runs;
  // 1n is a BigInt, which JSON.stringify refuses with an exception. The unchanged count below
  // shows that no call was made.
  auto unsendable = invoke(main_, "echo", "{ big: 1n }");
  ASSERT_TRUE(unsendable.ok) << unsendable.error;
  EXPECT_EQ(unsendable.value["ok"], false);
  EXPECT_EQ(seen_.echo_runs, runs);

  // The handler succeeds but its answer cannot be written as JSON. The promise must still be
  // rejected with the reason, or the page would wait for good.
  auto bad = invoke(main_, "bad_utf8", "{}");
  ASSERT_TRUE(bad.ok) << bad.error;
  EXPECT_EQ(bad.value["ok"], false);
  EXPECT_NE(bad.value["error"].get<std::string>().find("invalid UTF-8"), std::string::npos)
      << bad.value.dump();

  // Only a POST counts as a call, even from the program's own page.
  int before = seen_.echo_runs;
  // fetch without a method sends a GET. The page can read this 403 and its text because the
  // request comes from the program's own origin.
  auto get = run_script(main_->web_view(),
                        "const r = await fetch('ipc://localhost/echo'); return [r.status, await r.text()];");
  ASSERT_TRUE(get.ok) << get.error;
  EXPECT_EQ(get.value, Json::array({403, "Command echo not allowed by ACL"}));
  EXPECT_EQ(seen_.echo_runs, before);
}

TEST_F(Shell, FrameOnPrivateSchemeGetsItsAnswerAndCannotCallCommands) {
  start(config());
  // frameReported is a promise of the page, so the script returns once the frame's message has
  // arrived.
  auto got = run_script(main_->web_view(), "return await window.frameReported;");
  ASSERT_TRUE(got.ok) << got.error;
  // One element means that one report arrived; the entry pairs the sender's origin with the data
  // it posted.
  ASSERT_EQ(got.value.size(), 1u) << got.value.dump();
  const Json& report = got.value[0];
  EXPECT_EQ(report["origin"], "kestrune://localhost");
  const Json& r = report["data"];
  EXPECT_EQ(r["bridge"], "undefined");  // the page global is for the top frame only
  EXPECT_EQ(r["ipc"], "failed");        // refused, and the answer is not for this origin
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["answer"], "42");
  EXPECT_EQ(r["type"], "text/plain");
  EXPECT_EQ(r["body"], "echo:hello");
  EXPECT_EQ(r["throws"], 500);  // a handler that throws still answers
  EXPECT_EQ(r["inline"], false);  // the frame's own policy header holds
  EXPECT_FALSE(r["violations"].empty());
  // The failed fetch shows just that the frame got no answer. The zero shows that the command did
  // not run either.
  EXPECT_EQ(seen_.echo_runs, 0);

  auto requests = seen_.snapshot();
  // The frame sends several requests, so the one of interest is searched for and not taken by its
  // position.
  auto api = std::find_if(requests.begin(), requests.end(), [](const SchemeRequest& q) {
    return q.uri.find("/api/echo") != std::string::npos;
  });
  ASSERT_NE(api, requests.end());
  EXPECT_EQ(api->method, "POST");
  // The handler gets the full address, query included, although the frame asked with a path alone.
  EXPECT_EQ(api->uri, "kestrune://localhost/api/echo?q=1");
  EXPECT_EQ(api->body, "hello");
  // The page sent this header as X-Test; HTTP header names do not depend on case.
  EXPECT_EQ(header_value(api->headers, "x-test"), "yes");
}

TEST_F(Shell, OtherWindowsGetNoCommandsAndNoPrivateScheme) {
  start(config());
  auto second = app_->create_window({.label = "second",
                                     .title = "Second",
                                     .url = "second.html",
                                     .size = {600, 400},
                                     .min_size = std::nullopt,
                                     .background = std::nullopt,
                                     .navigation_filter = {}});
  ASSERT_TRUE(second) << second.error().message;
  test::LoadWatch load((*second)->web_view());
  load.wait();
  // Waits until the page's frame has settled. Checked earlier, the list could lack the request
  // merely because it had not been made yet.
  auto frame = run_script((*second)->web_view(), "return await window.frameLoaded;");
  ASSERT_TRUE(frame.ok) << frame.error;
  // The main window's frame uses the same scheme and fills the same list, so the test looks for
  // this frame's address and does not expect an empty list.
  for (const auto& r : seen_.snapshot())
    EXPECT_EQ(r.uri.find("second-frame"), std::string::npos) << "handler reached from " << r.uri;

  // The two calls mirror the main window's grants: echo is refused here, while second_only runs
  // and answers with the label of the calling window.
  auto echo = invoke(*second, "echo", "{}");
  ASSERT_TRUE(echo.ok) << echo.error;
  EXPECT_EQ(echo.value["error"], "Command echo not allowed by ACL");
  auto own = invoke(*second, "second_only", "{}");
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.value["value"], "second");
  EXPECT_EQ(seen_.echo_runs, 0);

  // Windows are found and commands are granted by label, so a label in use cannot be given to
  // another window.
  EXPECT_FALSE(app_->create_window({.label = "second", .title = "", .url = "about.html",
                                    .size = {}, .min_size = {}, .background = {},
                                    .navigation_filter = {}}))
      << "a second window with the same label";
}

TEST_F(Shell, ForeignPageInTheMainWindowIsRefused) {
  start(config());
  // Made before the load begins so that its end cannot be missed.
  test::LoadWatch load(main_->web_view());
  // The base address gives this document an origin of its own without fetching anything from a
  // network.
  webkit_web_view_load_html(main_->web_view(), "<html><body>foreign</body></html>",
                            "http://evil.localhost/");
  load.wait();
  // typeof answers "undefined" for a missing global where a plain read of a property on it would
  // throw.
  auto got = run_script(main_->web_view(),
                        "let ipc;"
                        "try { const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{}'});"
                        "  ipc = r.status; } catch (e) { ipc = 'failed'; }"
                        "return [typeof window.__SHELL__, ipc];");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, Json::array({"undefined", "failed"}));
  // Needed besides the failed fetch, which would look the same if the command had run and only its
  // answer had been held back.
  EXPECT_EQ(seen_.echo_runs, 0);
}

TEST_F(Shell, WindowKeepsItsSizeMinimumAndBackground) {
  auto cfg = config();
  // Four bytes a pixel, so 4 * 2 * 4 = 32 bytes. Width and height differ so that mixing them up
  // would show.
  cfg.icon = Icon{.width = 4, .height = 2, .rgba = std::vector<std::uint8_t>(4 * 2 * 4, 200)};
  start(std::move(cfg));
  GtkWidget* view = GTK_WIDGET(main_->web_view());
  // GTK gives a widget a placeholder width of 1 until its first layout, so sizes read earlier
  // would be meaningless.
  test::pump_until([&] { return gtk_widget_get_allocated_width(view) > 1; });
  EXPECT_EQ(gtk_widget_get_allocated_width(view), 800);
  EXPECT_EQ(gtk_widget_get_allocated_height(view), 600);
  GdkRGBA c;
  webkit_web_view_get_background_color(main_->web_view(), &c);
  // The colour is stored as fractions of 1. Adding 0.5 rounds to the nearest integer; otherwise a
  // product just under 7 would be cut to 6.
  EXPECT_EQ(int(c.red * 255 + 0.5), 7);
  EXPECT_EQ(int(c.green * 255 + 0.5), 9);
  EXPECT_EQ(int(c.blue * 255 + 0.5), 13);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(main_->widget()))), "Shell test");
  // The window keeps ownership of the icon, so it is not released here.
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(main_->widget()));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 4);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 2);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));

  // Asks for less than the 500 by 400 minimum in both directions; the window must stop at the
  // minimum and not ignore the request.
  gtk_window_resize(GTK_WINDOW(main_->widget()), 100, 100);
  test::pump_until([&] { return gtk_widget_get_allocated_width(view) != 800; });
  EXPECT_EQ(gtk_widget_get_allocated_width(view), 500);
  EXPECT_EQ(gtk_widget_get_allocated_height(view), 400);
}

TEST_F(Shell, NavigationFilterKeepsTheWindowWhereItIs) {
  start(config());
  std::vector<std::string> asked;
  auto nav = app_->create_window(
      {.label = "nav",
       .title = "Nav",
       .url = "about.html",
       .size = {400, 300},
       .min_size = std::nullopt,
       .background = std::nullopt,
       .navigation_filter = [&](std::string_view url) {
         asked.emplace_back(url);
         return url.find("blocked") == std::string_view::npos;
       }});
  ASSERT_TRUE(nav) << nav.error().message;
  test::LoadWatch load((*nav)->web_view());
  load.wait();
  EXPECT_EQ((*nav)->url(), "app://localhost/about.html");

  run_script((*nav)->web_view(), "location.href = '/blocked.html';");
  // The address is unchanged before the filter has been asked as well, so the test waits for the
  // question before checking that the window stayed.
  test::pump_until([&] { return !asked.empty() && asked.back().ends_with("/blocked.html"); });
  EXPECT_EQ((*nav)->url(), "app://localhost/about.html");

  // An allowed navigation after the refused one shows that the window can still move. The address
  // stays /sub/ although the store answers it with /sub/index.html.
  run_script((*nav)->web_view(), "location.href = '/sub/';");
  load.wait();
  EXPECT_EQ((*nav)->url(), "app://localhost/sub/");
}

// A key as the X server would deliver it to the window.
void send_key(Window* w, guint keyval, GdkModifierType mods) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Finds the physical keys that produce this symbol on the current layout. The first one is used
  // below; with none found, key code and group are 0.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free drops the event's reference to its window, so the event must be given one of
    // its own.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w->widget())));
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = guint(mods);
    e->key.keyval = keyval;
    e->key.hardware_keycode = n ? guint16(keys[0].keycode) : 0;
    e->key.group = n ? guint8(keys[0].group) : 0;
    // GTK expects an input event to name its device, which a hand-made event lacks.
    gdk_event_set_device(e, keyboard);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  // The key array was allocated by the look-up and belongs to the caller; g_free accepts null when
  // nothing was found.
  g_free(keys);
}

TEST_F(Shell, PageGetsKeysBeforeTheMenuShortcuts) {
  start(config());
  {
    test::LoadWatch load(main_->web_view());
    main_->navigate("app://localhost/keys.html");
    load.wait();
  }
  // Two kinds of focus are needed: GTK's sends key events to the web view, and the page's own puts
  // the typed text into the field.
  gtk_widget_grab_focus(GTK_WIDGET(main_->web_view()));
  run_script(main_->web_view(), "document.getElementById('field').focus();");
  // Until the page saw the key, or the window went (a shortcut took it first).
  auto saw = [&](std::string key) {
    bool seen = false;
    test::pump_until([&] {
      // Must come before main_ is used, because the pointer no longer refers to a window once a
      // shortcut has closed it. In that case the result stays false.
      if (!app_->window("main")) return true;
      auto keys = run_script(main_->web_view(), "return window.keys;");
      seen = keys.ok && std::find(keys.value.begin(), keys.value.end(), key) != keys.value.end();
      return seen;
    });
    return seen;
  };
  send_key(main_, GDK_KEY_a, GdkModifierType(0));
  ASSERT_TRUE(saw("a"));
  // The key was not just noted by the page but also typed into the field.
  EXPECT_EQ(run_script(main_->web_view(), "return document.getElementById('field').value;").value,
            "a");

  // The page keeps Ctrl+W: the window's Close Window shortcut must not fire.
  send_key(main_, GDK_KEY_w, GDK_CONTROL_MASK);
  ASSERT_TRUE(saw("Ctrl+w")) << "the shortcut took a key the page handles";
  send_key(main_, GDK_KEY_b, GdkModifierType(0));  // answered after Ctrl+W's outcome
  ASSERT_TRUE(saw("b")) << "the shortcut took a key the page handled";
  ASSERT_NE(app_->window("main"), nullptr) << "the shortcut took a key the page handled";

  // A key the page leaves alone reaches the menu.
  run_script(main_->web_view(), "window.keep = false;");
  send_key(main_, GDK_KEY_w, GDK_CONTROL_MASK);
  // Here the closed window is the expected outcome: the same keys that the page kept before now
  // reach Close Window.
  test::pump_until([&] { return app_->window("main") == nullptr; });
  // The window is gone, so the borrowed pointer is cleared.
  main_ = nullptr;
}

// Dialogs open from the main loop, so this pumps the loop and looks through the top-level windows
// until a file chooser shows. The result is borrowed from GTK.
GtkFileChooser* wait_for_chooser() {
  GtkFileChooser* found = nullptr;
  test::pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_FILE_CHOOSER(l->data);
    // Frees just the list; the windows in it are not owned by the caller.
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

TEST_F(Shell, FolderPickerAnswersTheChosenFolderOrNull) {
  start(config());
  auto folder = test::scratch_dir("picked");
  struct Case {
    GtkResponseType response;
    Json want;
  };
  // The folder is selected in both cases, so the null for a cancelled dialog comes from the
  // response and not from an empty selection.
  const Case cases[] = {{GTK_RESPONSE_ACCEPT, folder.string()}, {GTK_RESPONSE_CANCEL, nullptr}};
  for (const auto& c : cases) {
    // Stores the promise without awaiting it. This thread must first answer the dialog, so a
    // script that waited for the choice here could not finish.
    run_script(main_->web_view(),
               "window.picked = window.__SHELL__.core.invoke('plugin:dialog|open',"
               " { options: { directory: true, multiple: false } });");
    GtkFileChooser* chooser = wait_for_chooser();
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_file_chooser_set_current_folder(chooser, folder.parent_path().c_str());
    gtk_file_chooser_select_filename(chooser, folder.c_str());
    // The chooser reads folders in the background, so a selection takes effect only after the loop
    // has run for a while. Responding earlier could return another folder or none.
    test::pump_until([&] {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      bool chosen = files && folder.string() == static_cast<const char*>(files->data);
      // The caller owns both the list and the strings in it.
      g_slist_free_full(files, g_free);
      return chosen;
    });
    gtk_dialog_response(GTK_DIALOG(chooser), c.response);
    // With the dialog answered, the stored promise can settle and is awaited now.
    auto got = run_script(main_->web_view(), "return await window.picked;");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, c.want);
  }
}

TEST_F(Shell, SaveDialogWaitsOffTheMainThreadWithTheSuggestedName) {
  start(config());
  EXPECT_FALSE(app_->save_dialog_blocking("x.txt")) << "waiting on the main thread would hang";

  auto folder = test::scratch_dir("saved");
  // Starts as a failure, so a call that delivered nothing could not pass for a success.
  Result<std::optional<std::string>> answer = fail("not answered");
  std::atomic<bool> done{false};
  // The call blocks its own thread while this one keeps the loop running for the dialog. Until the
  // join the test uses EXPECT and not ASSERT: an early return would destroy a thread that is still
  // joinable, which ends the whole program.
  std::thread waiter([&] {
    answer = app_->save_dialog_blocking("web.nomad.hcl");
    done = true;
  });
  GtkFileChooser* chooser = wait_for_chooser();
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "web.nomad.hcl");
  g_free(name);
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // The file name is null or incomplete until the chooser has taken over the folder set above, so
  // the response waits for the full path.
  test::pump_until([&] {
    char* now = gtk_file_chooser_get_filename(chooser);
    bool there = now && (folder / "web.nomad.hcl").string() == now;
    g_free(now);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // Pumps until the call has returned and joins after that. Joining at once would stop the loop
  // while the waiter may still depend on it.
  test::pump_until([&] { return done.load(); });
  waiter.join();
  ASSERT_TRUE(answer) << answer.error().message;
  // A result can hold no path without being an error, so both levels are checked before the path
  // is read.
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, (folder / "web.nomad.hcl").string());
}

// The user's default browser, as the desktop names it, is a script that notes what it was given.
TEST_F(Shell, OpenerHandsTheUrlToTheDefaultBrowser) {
  start(config());
  // GLib keeps the directories it read first in the process. Asking it, and not the environment,
  // finds the folders in which it will look for the browser.
  auto apps = std::filesystem::path(g_get_user_data_dir()) / "applications";
  auto conf = std::filesystem::path(g_get_user_config_dir());
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(conf);
  auto opened = apps / "opened.txt";
  auto script = apps / "fake-browser.sh";
  {
    std::ofstream s(script);
    // Writes to a temporary name and then renames. The test polls for the final name, so it cannot
    // read a file that is still being written.
    s << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened.string() << ".tmp && mv "
      << opened.string() << ".tmp " << opened.string() << "\n";
  }
  // The desktop entry starts the script as a program, so it needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  {
    // %u in the Exec line is where the desktop hands over the address, and the MimeType line
    // claims both web schemes.
    std::ofstream d(apps / "fake-browser.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  }
  {
    // Names the entry above as the default for http and https, so the choice does not depend on
    // what the machine has installed.
    std::ofstream m(conf / "mimeapps.list");
    m << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
         "x-scheme-handler/https=fake-browser.desktop\n";
  }
  auto done = app_->open_uri("https://example.invalid/path?q=1#frag");
  ASSERT_TRUE(done) << done.error().message;
  // The browser is a separate process, so a successful return does not mean that it has run yet.
  test::pump_until([&] { return std::filesystem::exists(opened); });
  std::ifstream in(opened);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "https://example.invalid/path?q=1#frag");
}

TEST_F(Shell, SetupRunsAfterTheWindowsAndItsFailureIsReported) {
  auto cfg = config();
  // Uses an App of its own because the fixture's start() treats a failed start as a test failure,
  // and here the failure is what is wanted.
  App app(std::move(cfg));
  bool had_window = false;
  // The hook runs inside app.start(), so the locals it refers to are still alive.
  app.set_setup([&](App& a) -> Result<void> {
    had_window = a.window("main") != nullptr;
    // State is kept by type: the first int is accepted, and a second one is refused without
    // replacing it.
    EXPECT_TRUE(a.manage(std::make_shared<int>(1)));
    EXPECT_FALSE(a.manage(std::make_shared<int>(2)));
    return fail("no sample");
  });
  auto started = app.start();
  // Shows both that the hook ran and that the main window existed by then.
  EXPECT_TRUE(had_window);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "error encountered during setup hook: no sample");
  // What the hook stored outlives the failed start, and it is the first value that was kept.
  auto kept = app.state<int>();
  ASSERT_TRUE(kept);
  EXPECT_EQ(**kept, 1);
  // Asking for a type that was not stored is reported as an error and not as a null pointer.
  EXPECT_EQ(app.state<double>().error().message, "state not managed");
  // TearDown quits only app_, which is null in this test, so this App has to be stopped here.
  app.quit();
}

}  // namespace
}  // namespace kestrune::shell
