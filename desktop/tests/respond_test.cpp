/*
 * Sends requests of the desktop scheme through the panel's answering code and checks status,
 * headers and body. Most tests use a small router whose handlers echo the request, set a chosen
 * policy or return a body of a chosen size, and wait for the result with run_sync. The Respond
 * tests use a real panel and receive the answer through a callback, including while the
 * configuration changes. The last tests take the responder alone and check that a request gets at
 * most one answer.
 */
#include "desktop/tests/panel_fixture.hpp"

#include "platform/runtime.hpp"

#include <boost/beast/http/field.hpp>

#include <future>
#include <latch>

using namespace kestrune::panel;
using namespace kestrune::panel::testing;
namespace web = kestrune::web;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using kestrune::shell::SchemeRequest;
using kestrune::shell::SchemeResponder;
using kestrune::shell::SchemeResponse;

namespace {

// What the console's policy must look like after the framing clause is taken out. The echo handler
// sets no policy itself, yet its answers are expected to carry this one.
const std::string kFramedPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; "
    "img-src 'self' data:; connect-src 'self'";

// Returns the request as text: method and target, one line per header in arrival order, a blank
// line, then the body. Tests can thus see exactly what reached the router.
asio::awaitable<web::Response> echo(const web::Call& call) {
  std::string text =
      std::string(call.request.method_string()) + " " + std::string(call.request.target()) + "\n";
  for (const auto& f : call.request)
    text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  text += "\n" + call.request.body();
  co_return web::text_answer(http::status::ok, text);
}

// The coroutine reads policy through the closure, which is stored in the router and not in the
// coroutine frame, so the router must outlive the call.
web::Handler with_policy(std::string policy) {
  return [policy](const web::Call&) -> asio::awaitable<web::Response> {
    auto r = web::text_answer(http::status::ok, "p");
    r.insert("Content-Security-Policy", policy);
    co_return r;
  };
}

// The body is built per call, so merely creating a router does not allocate the large answers.
web::Handler sized(std::size_t bytes) {
  return [bytes](const web::Call&) -> asio::awaitable<web::Response> {
    co_return web::bytes_answer("application/octet-stream", std::string(bytes, 'x'));
  };
}

web::SharedRouter test_router() {
  using http::verb;
  // Only /echo takes POST. The other paths are GET only, which lets a test obtain a 405 from
  // /app.js.
  std::vector<web::Route> routes = {
      {"/", verb::get, echo},
      {"/echo", verb::get, echo},
      {"/echo", verb::post, echo},
      {"/app.js", verb::get,
       [](const web::Call&) -> asio::awaitable<web::Response> {
         co_return web::bytes_answer("text/javascript", "console();");
       }},
      {"/policy/twice", verb::get,
       with_policy("a; frame-ancestors 'none'; b; frame-ancestors 'none'")},
      {"/policy/none", verb::get, with_policy("default-src 'self'")},
      {"/policy/tab", verb::get, with_policy("a\t; frame-ancestors 'none'")},
      {"/policy/utf8", verb::get, with_policy("a \xC3\xA9; frame-ancestors 'none'")},
      {"/size/limit", verb::get, sized(kMaxAnswerBytes)},
      {"/size/over", verb::get, sized(kMaxAnswerBytes + 1)},
  };
  return web::make_router(std::move(routes),
                          web::Console{"/", std::string(web::kUnenrolledWorkspace), {}},
                          web::OperationRoot{"/"}, web::AssetRoot{"/nonexistent"});
}

SchemeRequest request(std::string method, std::string uri,
                      kestrune::shell::SchemeHeaders headers = {}, std::string body = {}) {
  // Version 11 is Beast's encoding of HTTP/1.1.
  return SchemeRequest{.method = std::move(method),
                       .uri = std::move(uri),
                       .version = 11,
                       .headers = std::move(headers),
                       .body = std::move(body)};
}

SchemeResponse status(unsigned code) {
  return SchemeResponse{.status = code, .headers = {}, .body = {}};
}

// Blocks until the coroutine has finished. The default argument is evaluated per call, so each
// request gets a fresh router.
SchemeResponse ask(SchemeRequest request, web::SharedRouter router = test_router()) {
  return kestrune::platform::run_sync(answer(std::move(router), std::move(request)));
}

SchemeResponse get(std::string uri) { return ask(request("GET", std::move(uri))); }

std::string_view header(const SchemeResponse& r, std::string_view name) {
  return kestrune::shell::header_value(r.headers, name);
}

// Comparing Beast's field values makes the match ignore case. Names unknown to Beast all map to
// the same value and would match each other, so pass only standard header names.
bool has_header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (http::string_to_field(key) == http::string_to_field(name)) return true;
  return false;
}

TEST(EditorPages, ServedFromMemoryWithTheirOwnPolicy) {
  struct Case {
    std::string method, uri, content_type, asset;
  };
  // The method and the query do not matter for these paths: a POST and a "?x=1" get the same page
  // as a plain GET.
  const Case table[] = {
      {"GET", "kestrune://localhost/workspace-editor", "text/html; charset=utf-8",
       "workspace-editor.html"},
      {"GET", "kestrune://localhost/workspace-editor?x=1", "text/html; charset=utf-8",
       "workspace-editor.html"},
      {"POST", "kestrune://localhost/workspace-editor.js", "text/javascript; charset=utf-8",
       "workspace-editor.js"},
      {"GET", "kestrune://localhost/workspace-editor.css", "text/css; charset=utf-8",
       "workspace-editor.css"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.uri);
    auto r = ask(request(c.method, c.uri));
    EXPECT_EQ(r.status, 200u);
    const kestrune::shell::SchemeHeaders want = {
        {"Content-Type", c.content_type}, {"Content-Security-Policy", std::string(kEditorPolicy)}};
    // The whole list is compared, so an additional header fails the test as well.
    EXPECT_EQ(r.headers, want);
    EXPECT_EQ(r.body, panel_asset(c.asset));
  }
  // Pins the length of the policy, so an edit to its text has to be made here too.
  EXPECT_EQ(kEditorPolicy.size(), 155u);
}

TEST(EditorPages, NearMissesGoToTheConsole) {
  // The editor paths match exactly, including case and the absence of a trailing slash. Other
  // spellings reach the router, whose 404 still carries the console's policy.
  for (auto uri :
       {"kestrune://localhost/workspace-editor/", "kestrune://localhost/workspace-editor.html",
        "kestrune://localhost/Workspace-editor"}) {
    SCOPED_TRACE(uri);
    auto r = get(uri);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(header(r, "Content-Security-Policy"), kFramedPolicy);
  }
}

TEST(Forwarding, TargetIsPathAndQuery) {
  struct Case {
    std::string uri, first_line;
  };
  // An empty path becomes "/", also before a query, so "?q" turns into "/?q". Escapes such as %20
  // are forwarded undecoded.
  const Case table[] = {
      {"kestrune://localhost", "GET /"},
      {"kestrune://localhost/", "GET /"},
      {"kestrune://localhost/echo?a=1&b=%20", "GET /echo?a=1&b=%20"},
      {"kestrune://localhost?q", "GET /?q"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.uri);
    auto r = get(c.uri);
    EXPECT_EQ(r.status, 200u);
    // The added newline makes the match exact; without it "GET /" would also accept "GET /echo".
    EXPECT_TRUE(r.body.starts_with(c.first_line + "\n")) << r.body;
  }
}

TEST(Forwarding, MethodHeadersAndBodyArriveUnchanged) {
  auto r = ask(request("POST", "kestrune://localhost/echo",
                       {{"Content-Type", "application/json"}, {"X-Test", "a"}, {"X-Test", "b"}},
                       "{\"intent\":\"open\"}"));
  EXPECT_EQ(r.status, 200u);
  // Repeated headers stay separate and in order. The exact comparison also shows that no header is
  // added on the way.
  EXPECT_EQ(
      r.body,
      "POST /echo\nContent-Type: application/json\nX-Test: a\nX-Test: b\n\n{\"intent\":\"open\"}");
}

TEST(AppScript, AdapterAppendedWithoutContentLength) {
  const auto adapter = std::string(panel_asset("panel-adapter.js"));
  // The query does not hide the script's path, so the adapter is still appended.
  auto plain = get("kestrune://localhost/app.js?v=2");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, "console();" + adapter);
  // The router's length would cover only the script before the adapter was added and would cut the
  // answer short.
  EXPECT_FALSE(has_header(plain, "Content-Length"));
  EXPECT_EQ(header(plain, "Content-Type"), "text/javascript");

  // The adapter follows the path and not the status, so even the 405 for this path ends with it.
  auto post = ask(request("POST", "kestrune://localhost/app.js"));
  EXPECT_EQ(post.status, 405u);
  EXPECT_TRUE(post.body.ends_with(adapter));
  EXPECT_FALSE(has_header(post, "Content-Length"));

  // On other paths the body is unchanged, so the length stays and must equal the real size.
  auto other = get("kestrune://localhost/echo");
  EXPECT_EQ(header(other, "Content-Length"), std::to_string(other.body.size()));
  EXPECT_EQ(other.body.find("kestrune-save-proposal"), std::string::npos);
}

TEST(AppScript, AdapterOpensAsDocumented) {
  // The leading newline separates the adapter from the script it is appended to, even when that
  // script has no line end, as with "console();" above.
  EXPECT_TRUE(
      panel_asset("panel-adapter.js")
          .starts_with(
              "\n// Runs only in the private desktop protocol. Browser download behavior is unchanged.\n"));
}

TEST(Policy, FramingClauseRemovedFromVisibleAsciiValues) {
  struct Case {
    std::string path, want;
  };
  // Each framing clause is removed, not just the first, leaving "a; b" from four clauses. A tab
  // does not prevent the removal, but a value with bytes outside ASCII is passed on untouched,
  // framing clause included.
  const Case table[] = {
      {"/echo", kFramedPolicy},
      {"/policy/twice", "a; b"},
      {"/policy/none", "default-src 'self'"},
      {"/policy/tab", "a\t"},
      {"/policy/utf8", "a \xC3\xA9; frame-ancestors 'none'"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.path);
    auto r = get("kestrune://localhost" + c.path);
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.want);
  }
}

// The limit is inclusive. One byte more gives up the whole answer: no shortened body and none of
// the handler's headers are passed on.
TEST(Collection, SixteenMebibytesPassOneMoreByteIsAnEmpty500) {
  auto limit = get("kestrune://localhost/size/limit");
  EXPECT_EQ(limit.status, 200u);
  EXPECT_EQ(limit.body.size(), kMaxAnswerBytes);
  EXPECT_EQ(header(limit, "Content-Type"), "application/octet-stream");

  auto over = get("kestrune://localhost/size/over");
  EXPECT_EQ(over.status, 500u);
  EXPECT_TRUE(over.headers.empty());
  EXPECT_TRUE(over.body.empty());
}

std::future<SchemeResponse> respond_async(const Panel& panel, std::string uri) {
  // The callback shares ownership of the promise, because the answer may arrive after this
  // function has returned.
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  respond(panel, request("GET", std::move(uri)),
          SchemeResponder([promise](SchemeResponse r) { promise->set_value(std::move(r)); }));
  return future;
}

TEST(Respond, ConsoleAnswersCarryThePolicyWithoutFramingClause) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  auto r = respond_async(*panel, "kestrune://localhost/api/status").get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "Content-Security-Policy"), kFramedPolicy);
}

TEST(Respond, RequestInFlightDuringConfigureUsesTheOldConsole) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  auto enrolled = app.workspace("enrolled", kUpperId);

  // Hold every runtime worker, so the request's asynchronous part can only run after configure.
  auto& runtime = kestrune::platform::Runtime::instance();
  // Each task blocks after counting down, so no worker can take two. The latch therefore opens
  // only when all workers are held.
  std::latch held(static_cast<std::ptrdiff_t>(runtime.workers()));
  std::promise<void> release;
  auto go = release.get_future().share();
  for (std::size_t i = 0; i < runtime.workers(); ++i)
    asio::post(runtime.executor(), [&held, go] {
      held.count_down();
      go.wait();
    });
  held.wait();

  // respond has to pick its router before it returns; its remaining work waits in the queue.
  // configure runs on this thread and needs no free worker.
  auto before = respond_async(*panel, "kestrune://localhost/api/status");
  ASSERT_TRUE(panel->configure(Config{enrolled.native(), {}, {}, {}}));
  auto after = respond_async(*panel, "kestrune://localhost/api/status");
  // Must come before the two get calls, which would otherwise wait forever for the held workers.
  release.set_value();

  auto old_answer = before.get();
  auto new_answer = after.get();
  EXPECT_NE(old_answer.body.find(web::kUnenrolledWorkspace), std::string::npos) << old_answer.body;
  EXPECT_NE(new_answer.body.find(kLowerId), std::string::npos) << new_answer.body;
}

TEST(Responder, AnswersExactlyOnce) {
  std::vector<unsigned> seen;
  {
    SchemeResponder responder([&](SchemeResponse r) { seen.push_back(r.status); });
    auto copy = responder;
    // Copies share one state, so an answer through the copy uses up the original too.
    EXPECT_TRUE(copy.respond(status(201)));
    EXPECT_FALSE(responder.respond(status(202)));
  }
  {
    // Going out of scope unanswered delivers a 500, so the web view is not left waiting. The block
    // above adds none, because its request was answered.
    SchemeResponder dropped([&](SchemeResponse r) { seen.push_back(r.status); });
  }
  EXPECT_EQ(seen, (std::vector<unsigned>{201, 500}));
}

// The web view's abandoning: the handler hears of it once, and its late answer (or none) reaches
// nobody, not even as the empty 500 of a dropped responder; an answered request is never abandoned.
TEST(Responder, AbandonedRequestTellsTheHandlerOnceAndTakesNoAnswer) {
  std::vector<unsigned> seen;
  int told = 0;
  {
    SchemeResponder responder([&](SchemeResponse r) { seen.push_back(r.status); });
    responder.on_abandon([&] { ++told; });
    auto abandon = responder.abandoner();
    // The second call must have no effect: the handler has already been told.
    abandon();
    abandon();
    EXPECT_FALSE(responder.respond(status(200)));
    responder.on_abandon([&] { told += 10; });  // registered late: runs at once
  }
  {
    SchemeResponder answered([&](SchemeResponse r) { seen.push_back(r.status); });
    answered.on_abandon([&] { told += 100; });
    EXPECT_TRUE(answered.respond(status(204)));
    // Abandoning after the answer does nothing, so the handler that adds 100 never runs.
    answered.abandoner()();
  }
  // 1 from the first handler, run once despite two calls, plus 10 from the late one.
  EXPECT_EQ(told, 11);
  // The refused 200 is absent, and so is the 500 that a dropped responder would otherwise send.
  EXPECT_EQ(seen, (std::vector<unsigned>{204}));
}

}  // namespace
