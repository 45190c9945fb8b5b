#include "console/src/web/web.hpp"

#include "platform/runtime.hpp"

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

// Each route admits kMaxInFlight requests at a time; further ones wait their turn.
struct Router::Limiter : platform::AsyncSemaphore {
  Limiter() : AsyncSemaphore(kMaxInFlight) {}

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

Router::~Router() = default;

asio::awaitable<Response> Router::serve(Request request) const {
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
