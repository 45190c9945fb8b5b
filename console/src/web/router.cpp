/*
 * Routes a request to the first entry whose path and method match, and runs its handler under a
 * limit on concurrent requests. Router::serve splits the target, picks the entry, waits on that
 * entry's Limiter, calls the handler while a Held keeps the slot, and then finishes the headers
 * common to all answers. Each route has its own Limiter, so a crowded one does not take slots from
 * the others; requests with no match share one more.
 */
#include "console/src/web/web.hpp"

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

namespace kestrune::web {

namespace {

struct Target {
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view target) {
  // An absolute-form target ("http://host/path") routes by its path, as an origin-form one would.
  if (!target.starts_with('/')) {
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && target.find('/') > scheme_end) {
      auto path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/")
                                                     : target.substr(path_start);
      if (target.starts_with('?')) return {"/", target.substr(1)};
    }
  }
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace

// A counting semaphore with a lock-free fast path: `counted` holds the requests admitted plus
// those waiting, so a request that counts itself past the limit waits for a release to hand it
// a slot. The mutex is touched only when some request is waiting.
struct Router::Limiter {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };

  std::atomic<std::size_t> counted{0};
  std::mutex mutex;
  std::deque<std::unique_ptr<Waiter>> waiters;
  std::size_t handed_over = 0;  // releases that found their waiter not yet queued

  asio::awaitable<void> acquire() {
    // fetch_add returns the count before this request, so the first kMaxInFlight callers pass
    // without the mutex.
    if (counted.fetch_add(1, std::memory_order_acq_rel) < kMaxInFlight) co_return;
    auto initiation = [this](auto handler) {
      using H = decltype(handler);
      // Hides the handler's type so that one queue can hold it. `h` must be declared before
      // `work`, whose initializer reads the executor from it; the work guard keeps that executor's
      // context from running out of work while the request waits.
      struct Of : Waiter {
        H h;
        asio::executor_work_guard<asio::associated_executor_t<H>> work;
        explicit Of(H x) : h(std::move(x)), work(asio::get_associated_executor(h)) {}
        void wake() override {
          auto ex = work.get_executor();
          // Posting, rather than calling, keeps the waiting request from running inside another
          // request's release.
          asio::post(ex, std::move(h));
        }
      };
      auto waiter = std::make_unique<Of>(std::move(handler));
      std::unique_lock lock(mutex);
      // A release came between a request's count and its queueing; taking the credit it left
      // avoids waiting for a wake-up that has already been spent.
      if (handed_over > 0) {
        --handed_over;
        lock.unlock();
        waiter->wake();
        return;
      }
      waiters.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                         asio::use_awaitable);
  }

  void release() {
    // With a limit of N, a count of N + 1 before the subtraction means one request is waiting or
    // about to queue. That request is already counted, so handing it the slot does not raise the
    // count again.
    if (counted.fetch_sub(1, std::memory_order_acq_rel) <= kMaxInFlight) return;
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        ++handed_over;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    next->wake();
  }

  // Create it only after acquire has finished; its destructor gives the slot back on every way out
  // of the scope, exceptions included.
  struct Held {
    Limiter* limiter;
    ~Held() { limiter->release(); }
  };
};

struct Router::Entry {
  Route route;
  std::string_view prefix;     // for "/prefix/*name": "/prefix/"
  std::string_view rest_name;  // "name"
  std::unique_ptr<Limiter> limiter;

  // The rest for a prefix route; nullopt when the path does not match.
  std::optional<std::string_view> match(std::string_view path) const {
    if (prefix.empty()) return path == route.path ? std::optional(std::string_view()) : std::nullopt;
    // The rest must not be empty: "/prefix/" alone does not match.
    if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
  }
};

Router::Router(std::vector<Route> routes, Console console, OperationRoot operation_root,
               AssetRoot asset_root)
    : unmatched_(std::make_unique<Limiter>()),
      console_(std::make_shared<const Console>(std::move(console))),
      operation_root_(std::move(operation_root)),
      asset_root_(std::move(asset_root)) {
  entries_.reserve(routes.size());
  for (auto& route : routes) {
    Entry entry{std::move(route), {}, {}, std::make_unique<Limiter>()};
    auto star = entry.route.path.find("/*");
    if (star != std::string_view::npos) {
      entry.prefix = entry.route.path.substr(0, star + 1);
      entry.rest_name = entry.route.path.substr(star + 2);
    }
    entries_.push_back(std::move(entry));
  }
}

// Defined here, where Limiter and Entry are complete types, as destroying the members requires.
Router::~Router() = default;

asio::awaitable<Response> Router::serve(Request request) const {
  // The path, query and rest are views into `request`, which lives in this coroutine's frame until
  // the answer is ready.
  auto target = split_target(request.target());
  const Entry* chosen = nullptr;
  std::string_view rest;
  std::string allow;
  for (const auto& entry : entries_) {
    auto matched = entry.match(target.path);
    if (!matched) continue;
    if (entry.route.method == request.method()) {
      chosen = &entry;
      rest = *matched;
      break;
    }
    // Collected in case no method fits: a non-empty list then turns the 404 into a 405.
    if (!allow.empty()) allow += ", ";
    allow += http::to_string(entry.route.method);
  }

  Response response;
  if (!chosen) {
    co_await unmatched_->acquire();
    Limiter::Held held{unmatched_.get()};
    response = empty_answer(allow.empty() ? http::status::not_found
                                          : http::status::method_not_allowed);
    if (!allow.empty()) response.set(http::field::allow, allow);
  } else {
    co_await chosen->limiter->acquire();
    Limiter::Held held{chosen->limiter.get()};
    Call call{request,          console_, operation_root_, asset_root_, target.path,
              target.query,     rest,     chosen->rest_name, kMaxBodyBytes};
    try {
      response = co_await chosen->route.handler(call);
    } catch (const std::exception&) {
      // A handler fault costs this request only.
      response = empty_answer(http::status::internal_server_error);
    }
  }

  if (response.find(kPolicyHeader) == response.end())
    response.set(kPolicyHeader, kPolicy);
  response.version(request.version());
  response.prepare_payload();
  co_return response;
}

SharedRouter make_router(std::vector<Route> routes, Console console, OperationRoot operation_root,
                         AssetRoot asset_root) {
  return std::make_shared<const Router>(std::move(routes), std::move(console),
                                        std::move(operation_root), std::move(asset_root));
}

}  // namespace kestrune::web
