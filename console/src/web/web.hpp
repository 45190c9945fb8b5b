// The console's HTTP service, driven in-process: the three values the desktop hands over, the
// request and response types, the handler signature, the route table and the layers every route
// gets (body limit, per-route concurrency limit, default content security policy).
// A Router is immutable once built; a request in flight keeps the build it started on.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Endpoints {
  std::string nomad;   // as configured: the desktop has checked it is an http(s) URL
  std::string consul;
};

// The router's shared state, read-only once built.
struct Console {
  std::filesystem::path repo;  // the canonical source root
  std::string workspace_id;    // lower-case hyphenated UUID, or kUnenrolledWorkspace
  std::optional<Endpoints> endpoints;  // absent in sample mode
};

struct OperationRoot {
  std::filesystem::path path;  // the canonical execution root
};

struct AssetRoot {
  std::filesystem::path path;  // the editor library's folder; canonicalised per request
};

inline constexpr std::string_view kUnenrolledWorkspace = "fixture-unenrolled";

inline constexpr std::size_t kMaxBodyBytes = 16384;
inline constexpr std::size_t kMaxInFlight = 32;  // per route, per router build

inline constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "worker-src 'self' blob:; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'";

inline constexpr std::string_view kPolicyHeader = "Content-Security-Policy";

inline constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kQueryRejected = "Failed to deserialize query string: ";
inline constexpr std::string_view kInvalidUrl = "Invalid URL: ";

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// What a handler gets: the request, the shared Console, both roots, and the parts of the target.
// Everything here lives until the handler's coroutine has finished.
struct Call {
  const Request& request;
  const std::shared_ptr<const Console>& console;
  const OperationRoot& operation_root;
  const AssetRoot& asset_root;
  std::string_view path;   // the target's path, still percent-encoded
  std::string_view query;  // after the first '?'; empty without one
  std::string_view rest;   // for a "/prefix/*name" route: what follows the prefix, still encoded
  std::string_view rest_name;  // "name" of that pattern
  std::size_t body_limit = kMaxBodyBytes;
};

using Handler = std::function<asio::awaitable<Response>(const Call&)>;

// path is matched exactly against the request's path (no query, no decoding); a path ending in
// "/*name" matches every path with that prefix and a non-empty rest.
struct Route {
  std::string_view path;
  http::verb method;
  Handler handler;
};

// Answers. Each sets only the headers named; the router adds the policy and Content-Length.
Response empty_answer(http::status status);
Response text_answer(http::status status, std::string text);  // text/plain; charset=utf-8
Response json_answer(std::string json);                       // 200, application/json
Response bytes_answer(std::string_view content_type, std::string body);  // 200

// The routing layer's plain-text refusal carrying an extractor's error text (below).
Response rejection(http::status status, const Error& error);

// The body as a handler that reads it sees it: kBodyTooLarge (answer 413) past call.body_limit.
Result<std::string_view> request_body(const Call& call);

// The rest of a "/*name" route, percent-decoded; "Invalid URL: Invalid UTF-8 in `name`" (answer
// 400) when the bytes are not UTF-8.
Result<std::string> path_rest(const Call& call);

// application/x-www-form-urlencoded pairs in their order: "+" is a space, percent escapes are
// decoded (malformed ones kept as written), bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// A query record's values in the order of `fields`, each required exactly once; other keys are
// skipped. Errors are the decoder's own texts: "duplicate field `x`", "missing field `x`".
Result<std::vector<std::string>> query_fields(std::string_view query,
                                              const std::vector<std::string_view>& fields);

struct SourceQuery {
  std::string path;
};

struct ClusterQuery {
  std::string context;
  std::string namespace_;  // "namespace" in the query
};

// Errors carry the whole 400 text: kQueryRejected followed by the decoder's message.
Result<SourceQuery> source_query(std::string_view query);
Result<ClusterQuery> cluster_query(std::string_view query);

class Router {
 public:
  Router(std::vector<Route> routes, Console console, OperationRoot operation_root,
         AssetRoot asset_root);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // One request to its answer, through every layer. Any number may run at once.
  asio::awaitable<Response> serve(Request request) const;

  const Console& console() const { return *console_; }

 private:
  struct Limiter;
  struct Entry;

  std::vector<Entry> entries_;
  std::unique_ptr<Limiter> unmatched_;  // the routing layer's own 404 and 405 answers
  std::shared_ptr<const Console> console_;
  OperationRoot operation_root_;
  AssetRoot asset_root_;
};

// Copying the pointer clones the router; clones share the concurrency counts.
using SharedRouter = std::shared_ptr<const Router>;

// A router with the given routes and the console's layers: what tests build around their own
// handlers.
SharedRouter make_router(std::vector<Route> routes, Console console, OperationRoot operation_root,
                         AssetRoot asset_root);

// The console's router: its routes in their order (routes.cpp). Cannot fail.
SharedRouter router_with_assets(Console console, OperationRoot operation_root,
                                AssetRoot asset_root);

// The console's route table, in registration order.
std::vector<Route> console_routes();

}  // namespace kestrune::web
