// "/api/intent" through the console's real router.
#include "console/src/web/web.hpp"

#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace kestrune::web;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kestrune-intent-api-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

SharedRouter sample_router(const fs::path& repo) {
  return router_with_assets(Console{repo, std::string(kUnenrolledWorkspace), std::nullopt},
                            OperationRoot{repo}, AssetRoot{repo / "no-editor"});
}

Response serve(const SharedRouter& router, http::verb method, std::string target,
               std::optional<std::string> content_type = std::nullopt, std::string body = {}) {
  Request request{method, target, 11};
  if (content_type) request.set(http::field::content_type, *content_type);
  request.body() = std::move(body);
  request.prepare_payload();
  return kestrune::platform::run_sync(router->serve(std::move(request)));
}

std::string header(const Response& r, http::field f) { return std::string(r[f]); }

// An empty answer: the status alone, with the console's policy and no Content-Type.
void expect_bare(const Response& r, http::status status, const std::string& what) {
  EXPECT_EQ(r.result(), status) << what;
  EXPECT_EQ(r.body(), "") << what;
  EXPECT_EQ(r.count(http::field::content_type), 0u) << what;
  EXPECT_EQ(std::string(r["Content-Security-Policy"]), kPolicy) << what;
}

}  // namespace

TEST(IntentApi, DecisionsAndRefusals) {
  TempDir ws;
  auto router = sample_router(ws.path);
  const std::string json = "application/json";
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::string body;
    http::status status;
    std::string want;  // whole body, or its start for the reader's own texts
  };
  const Case cases[] = {
      {"free text", json, R"({"text":"scale web to 3 replicas"})", http::status::ok,
       R"({"executable":false,"reason":"Desired-state language; create a declarative proposal","route":"kestrune"})"},
      {"typed action", "application/json; charset=utf-8", R"({"text":"x","action":"plan"})",
       http::status::ok,
       R"({"executable":false,"reason":"Explicit declarative action; use the enrolled CLI workspace","route":"kestrune"})"},
      {"suffixed type", "application/vnd.intent+json", R"(["restart the web job"])",
       http::status::ok,
       R"({"executable":false,"reason":"Ambiguous text needs classifier/NLP and structured Qwen proposal; model not configured","route":"tembrisk"})"},
      {"no type", std::nullopt, R"({"text":"x"})", http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"plain text", "text/plain", R"({"text":"x"})", http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"type checked before size", "text/plain", std::string(16385, ' '),
       http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", json, R"({"text":)", http::status::bad_request,
       "Failed to parse the request body as JSON: "},
      {"extra key", json, R"({"text":"x","comment":"y"})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: unknown field `comment`, "
       "expected `text` or `action` at line 1 column 21"},
      {"no text", json, R"({"action":"plan"})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: missing field `text` at line 1 "
       "column 17"},
      {"key twice", json, R"({"text":"a","text":"b"})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: duplicate field `text`"},
      {"numeric text", json, R"({"text":5})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: text: invalid type: integer "
       "`5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = serve(router, http::verb::post, "/api/intent", c.type, c.body);
    EXPECT_EQ(r.result(), c.status) << c.name;
    EXPECT_EQ(r.body().substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(header(r, http::field::content_type),
              c.status == http::status::ok ? "application/json" : "text/plain; charset=utf-8")
        << c.name;
    EXPECT_EQ(std::string(r["Content-Security-Policy"]), kPolicy) << c.name;
  }
  expect_bare(serve(router, http::verb::get, "/api/intent"), http::status::method_not_allowed,
              "GET /api/intent");
}

TEST(IntentApi, BodyLimitIsExactly16384Bytes) {
  TempDir ws;
  auto router = sample_router(ws.path);
  // White space after the value is read with the body but never examined.
  std::string at_limit = R"({"text":"open the security group"})";
  at_limit.resize(kMaxBodyBytes, ' ');
  auto ok = serve(router, http::verb::post, "/api/intent", "application/json", at_limit);
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_NE(ok.body().find("\"route\":\"kestrune\""), std::string::npos);

  auto over = serve(router, http::verb::post, "/api/intent", "application/json", at_limit + " ");
  EXPECT_EQ(over.result(), http::status::payload_too_large);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(header(over, http::field::content_type), "text/plain; charset=utf-8");
}
