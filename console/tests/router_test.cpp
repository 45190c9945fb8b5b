// The router's layers on a router built around the test's own handlers: body limit, per-route
// concurrency limit, default policy, query records and the routing layer's own answers.
#include "console/src/web/web.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace kestrune::web;
namespace platform = kestrune::platform;

namespace {

// Builds small routers from handlers defined here and checks what comes back when requests are
// handed straight to them, with no socket in between. The helpers make a request, build a router
// from a route list and block the test thread until the answer is ready, so most tests are a table
// of inputs and expected answers. The concurrency tests instead spawn requests on the shared
// runtime and park them in a Gate, which counts handler entries and lets the test release them one
// at a time. There, waiting for the expected count has to come before each release.
Request request(http::verb method, std::string target, std::string body = {}) {
  Request r{method, target, 11};
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

Response serve(const SharedRouter& router, Request r) {
  return platform::run_sync(router->serve(std::move(r)));
}

// The console and both roots are filler that satisfies make_router; the handlers below never look
// at them, so an answer depends only on the routes passed in and the router's own layers.
SharedRouter router_of(std::vector<Route> routes) {
  return make_router(std::move(routes), Console{"/", std::string(kUnenrolledWorkspace), {}},
                     OperationRoot{"/"}, AssetRoot{"/"});
}

// Echoes the body's length, so a test can tell that the whole body arrived. The size limit
// surfaces here, as an error from request_body, and it is the handler that turns it into a 413.
asio::awaitable<Response> body_size(const Call& call) {
  auto body = request_body(call);
  if (!body) co_return rejection(http::status::payload_too_large, body.error());
  co_return text_answer(http::status::ok, std::to_string(body->size()));
}

// Never asks for the body, so a body of any size cannot make it fail; it also serves as the quick
// route in the concurrency test.
asio::awaitable<Response> ignores_body(const Call&) {
  co_return text_answer(http::status::ok, "ignored");
}

// Echoes the decoded path, which lets the table below check percent-decoding and UTF-8 repair as
// well as rejections.
asio::awaitable<Response> source(const Call& call) {
  auto q = source_query(call.query);
  if (!q) co_return rejection(http::status::bad_request, q.error());
  co_return text_answer(http::status::ok, q->path);
}

// Joins both fields with a slash, so swapped values would show: context=c and namespace=n must
// give "c/n" in whichever order they were sent.
asio::awaitable<Response> cluster(const Call& call) {
  auto q = cluster_query(call.query);
  if (!q) co_return rejection(http::status::bad_request, q.error());
  co_return text_answer(http::status::ok, q->context + "/" + q->namespace_);
}

}  // namespace

// The limit is inclusive: 16384 bytes are accepted and echoed as "16384", while 16385 get a 413.
// The same 1048576 bytes that are refused on /read pass on /ignore, because the check happens when
// a handler asks for the body and not when the request arrives.
TEST(BodyLimit, OnlyAHandlerThatReadsTheBodyMeetsIt) {
  auto router = router_of({{"/read", http::verb::post, body_size},
                           {"/ignore", http::verb::post, ignores_body}});
  struct Case {
    const char* name;
    const char* path;
    std::size_t bytes;
    http::status status;
    std::string body;
  };
  const Case cases[] = {
      {"empty", "/read", 0, http::status::ok, "0"},
      {"at the limit", "/read", kMaxBodyBytes, http::status::ok, "16384"},
      {"one past", "/read", kMaxBodyBytes + 1, http::status::payload_too_large,
       "Failed to buffer the request body: length limit exceeded"},
      {"far past", "/read", 1 << 20, http::status::payload_too_large,
       "Failed to buffer the request body: length limit exceeded"},
      {"ignored body is never refused", "/ignore", 1 << 20, http::status::ok, "ignored"},
  };
  for (const auto& c : cases) {
    auto r = serve(router, request(http::verb::post, c.path, std::string(c.bytes, 'x')));
    EXPECT_EQ(r.result(), c.status) << c.name;
    EXPECT_EQ(r.body(), c.body) << c.name;
    EXPECT_EQ(r[http::field::content_type], kTextPlain) << c.name;
    // Refusals must carry the default policy too, not just successful answers.
    EXPECT_EQ(r[kPolicyHeader], kPolicy) << c.name;
  }
}

// Pins the exact rejection wording and the lenient parts of parsing. Unknown keys and empty pairs
// are skipped, a key without "=" has an empty value, and key names are case-sensitive. A repeated
// field is an error even when both values agree.
TEST(QueryRecord, RejectionTextsAndAcceptedForms) {
  auto router = router_of({{"/file", http::verb::get, source},
                           {"/kube", http::verb::get, cluster}});
  struct Case {
    const char* target;
    http::status status;
    std::string body;
  };
  const std::string refused = "Failed to deserialize query string: ";
  // Pairs split at the first "=", so path=a=b yields "a=b". Keys are decoded as well: pa%74h is
  // path. Malformed escapes such as %zz stay as written. A four-byte sequence cut short (F0 9F 98)
  // is one ill-formed subpart and gives one U+FFFD, whereas the surrogate ED A0 80 gives three. A
  // duplicate is reported before a missing field: two namespace values without a context complain
  // about the duplicate.
  const Case cases[] = {
      {"/file", http::status::bad_request, refused + "missing field `path`"},
      {"/file?", http::status::bad_request, refused + "missing field `path`"},
      {"/file?Path=a", http::status::bad_request, refused + "missing field `path`"},
      {"/file?path=a&path=b", http::status::bad_request, refused + "duplicate field `path`"},
      {"/file?path=a&path=a", http::status::bad_request, refused + "duplicate field `path`"},
      {"/file?path=a&extra=1", http::status::ok, "a"},
      {"/file?path=", http::status::ok, ""},
      {"/file?path", http::status::ok, ""},
      {"/file?&&path=x&", http::status::ok, "x"},
      {"/file?path=a=b", http::status::ok, "a=b"},
      {"/file?path=a+b%20c%2B", http::status::ok, "a b c+"},
      {"/file?pa%74h=encoded+key", http::status::ok, "encoded key"},
      {"/file?path=%zz%4", http::status::ok, "%zz%4"},
      {"/file?path=%C2%B7", http::status::ok, "\xC2\xB7"},
      // Bytes that are not UTF-8 become U+FFFD, one per ill-formed subpart.
      {"/file?path=%FF", http::status::ok, "\xEF\xBF\xBD"},
      {"/file?path=%F0%9F%98", http::status::ok, "\xEF\xBF\xBD"},
      {"/file?path=%ED%A0%80x", http::status::ok, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"/kube", http::status::bad_request, refused + "missing field `context`"},
      {"/kube?namespace=n", http::status::bad_request, refused + "missing field `context`"},
      {"/kube?context=c", http::status::bad_request, refused + "missing field `namespace`"},
      {"/kube?namespace=a&namespace=b", http::status::bad_request,
       refused + "duplicate field `namespace`"},
      {"/kube?context=c&namespace=n&x=1", http::status::ok, "c/n"},
      {"/kube?namespace=n&context=c", http::status::ok, "c/n"},
  };
  for (const auto& c : cases) {
    auto r = serve(router, request(http::verb::get, c.target));
    EXPECT_EQ(r.result(), c.status) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
    EXPECT_EQ(r[http::field::content_type], kTextPlain) << c.target;
  }
}

TEST(RoutingLayer, OwnAnswersAndPolicy) {
  // Sets its own policy header, which the router must leave alone; the default is only filled in
  // where a handler set none.
  auto keeps_policy = [](const Call&) -> asio::awaitable<Response> {
    auto r = text_answer(http::status::ok, "own");
    r.set(kPolicyHeader, "default-src 'none'");
    co_return r;
  };
  // The unreachable co_return is what makes this lambda a coroutine. Without it the throw would
  // happen while the handler is being called, rather than when its awaitable is resumed, which is
  // the path under test.
  auto throws = [](const Call&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler fault");
    co_return text_answer(http::status::ok, "unreached");
  };
  auto router = router_of({{"/own", http::verb::get, keeps_policy},
                           {"/fault", http::verb::get, throws},
                           {"/read", http::verb::post, body_size}});
  struct Case {
    http::verb method;
    const char* target;
    http::status status;
    std::string_view policy;
  };
  // Paths match exactly and undecoded: a trailing slash, another case or %6F for "o" all miss. The
  // query plays no part in matching, and an absolute-form target is matched by its path. A known
  // path with the wrong method gives 405 instead of 404.
  const Case cases[] = {
      {http::verb::get, "/own", http::status::ok, "default-src 'none'"},
      {http::verb::get, "/own?x=1", http::status::ok, "default-src 'none'"},
      {http::verb::get, "/own/", http::status::not_found, kPolicy},
      {http::verb::get, "/OWN", http::status::not_found, kPolicy},
      {http::verb::get, "/%6Fwn", http::status::not_found, kPolicy},
      {http::verb::get, "", http::status::not_found, kPolicy},
      {http::verb::get, "*", http::status::not_found, kPolicy},
      {http::verb::get, "http://localhost/own", http::status::ok, "default-src 'none'"},
      {http::verb::post, "/own", http::status::method_not_allowed, kPolicy},
      {http::verb::get, "/read", http::status::method_not_allowed, kPolicy},
      {http::verb::get, "/fault", http::status::internal_server_error, kPolicy},
  };
  for (const auto& c : cases) {
    auto r = serve(router, request(c.method, c.target));
    EXPECT_EQ(r.result(), c.status) << c.target;
    EXPECT_EQ(r[kPolicyHeader], c.policy) << c.target;
    // Answers made by the router itself, including the 500 for a throwing handler, are bare: no
    // body and no Content-Type, so the handler's exception text does not leak into the reply.
    if (c.status != http::status::ok) {
      EXPECT_EQ(r.body(), "") << c.target;
      EXPECT_EQ(r.count(http::field::content_type), 0u) << c.target;
    }
  }
  // Pins the length of the policy text, so an edit to it has to be acknowledged here.
  EXPECT_EQ(kPolicy.size(), 162u);
}

// A handler that holds its request until the test lets it go, counting who got in.
struct Gate {
  // The buffer lets a release be sent before its handler has started to receive, since entry is
  // counted first. try_send fails once 64 releases are queued, so a test must not let more than
  // that pile up.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> release{
      platform::Runtime::instance().executor(), 64};
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;

  // The predicate is checked under the lock before sleeping, so entries that happened earlier are
  // not missed. There is no timeout: if fewer than n requests get in, the test hangs here.
  void wait_for_entered(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return entered;
  }
  // The returned handler captures this, and copies of it share one gate, so the Gate must outlive
  // the requests using it.
  Handler handler() {
    return [this](const Call&) -> asio::awaitable<Response> {
      {
        // The lock's scope ends before the co_await; holding it across the suspension would block
        // count() and other entering handlers.
        std::lock_guard lock(mutex);
        ++entered;
      }
      changed.notify_all();
      co_await release.async_receive(asio::use_awaitable);
      co_return text_answer(http::status::ok, "slow");
    };
  }
};

TEST(ConcurrencyLimit, ThirtyThirdWaitsWhileOtherRoutesAnswer) {
  Gate gate;
  auto slow = gate.handler();
  auto router = router_of({{"/slow", http::verb::get, slow},
                           {"/fast", http::verb::get, ignores_body}});

  std::vector<std::future<Response>> pending;
  // The bound is inclusive, so one request more than the limit is started.
  for (std::size_t i = 0; i <= kMaxInFlight; ++i)
    pending.push_back(asio::co_spawn(platform::Runtime::instance().executor(),
                                     router->serve(request(http::verb::get, "/slow")),
                                     asio::use_future));
  gate.wait_for_entered(kMaxInFlight);

  // Another route and the routing layer's own answers have counts of their own.
  EXPECT_EQ(serve(router, request(http::verb::get, "/fast")).result(), http::status::ok);
  EXPECT_EQ(serve(router, request(http::verb::get, "/none")).result(), http::status::not_found);
  // The extra request must still be outside the handler after two other requests have been
  // answered in full.
  EXPECT_EQ(gate.count(), static_cast<int>(kMaxInFlight));

  // A clone shares the build's counts.
  SharedRouter clone = router;
  auto cloned = asio::co_spawn(platform::Runtime::instance().executor(),
                               clone->serve(request(http::verb::get, "/slow")),
                               asio::use_future);

  // Each release finishes one held request and frees one slot, which a waiting request takes. The
  // entered count therefore climbs by one per release, while the number inside stays at the limit.
  ASSERT_TRUE(gate.release.try_send(boost::system::error_code{}));
  gate.wait_for_entered(kMaxInFlight + 1);
  ASSERT_TRUE(gate.release.try_send(boost::system::error_code{}));
  gate.wait_for_entered(kMaxInFlight + 2);
  // Two of the kMaxInFlight + 2 requests are already released, so this many releases let the rest
  // finish and the futures below complete.
  for (std::size_t i = 0; i < kMaxInFlight; ++i)
    ASSERT_TRUE(gate.release.try_send(boost::system::error_code{}));

  for (auto& f : pending) {
    auto r = f.get();
    EXPECT_EQ(r.result(), http::status::ok);
    EXPECT_EQ(r.body(), "slow");
  }
  EXPECT_EQ(cloned.get().result(), http::status::ok);
  EXPECT_EQ(gate.count(), static_cast<int>(kMaxInFlight) + 2);
}

// Both routers share one gate. With the first router full, the count can reach kMaxInFlight + 1
// only if the second admits its request under a limit of its own.
TEST(ConcurrencyLimit, EachBuildStartsAfresh) {
  Gate gate;
  auto slow = gate.handler();
  auto first = router_of({{"/slow", http::verb::get, slow}});
  auto second = router_of({{"/slow", http::verb::get, slow}});
  std::vector<std::future<Response>> pending;
  for (std::size_t i = 0; i < kMaxInFlight; ++i)
    pending.push_back(asio::co_spawn(platform::Runtime::instance().executor(),
                                     first->serve(request(http::verb::get, "/slow")),
                                     asio::use_future));
  gate.wait_for_entered(kMaxInFlight);
  pending.push_back(asio::co_spawn(platform::Runtime::instance().executor(),
                                   second->serve(request(http::verb::get, "/slow")),
                                   asio::use_future));
  gate.wait_for_entered(kMaxInFlight + 1);
  for (std::size_t i = 0; i <= kMaxInFlight; ++i)
    ASSERT_TRUE(gate.release.try_send(boost::system::error_code{}));
  for (auto& f : pending) EXPECT_EQ(f.get().result(), http::status::ok);
}
