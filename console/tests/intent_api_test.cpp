// "/api/intent" through the console's real router.
#include "workspace/support.hpp"

using namespace kestrune::web;
using namespace kestrune::testing;

// Each row posts one body and checks status, body and headers. The rows also fix the order of
// refusals: 16385 spaces sent as text/plain get 415 for the type, so the type is judged before the
// length. After that, broken JSON gives 400, while well-formed JSON of the wrong shape gives 422.
TEST(IntentApi, DecisionsAndRefusals) {
  TempTree ws;
  auto router = sample_router(ws.path);
  const std::string json = "application/json";
  struct Case {
    std::string name;
    std::string type;  // no Content-Type when empty
    std::string body;
    http::status status;
    std::string want;  // whole body, or its start for the reader's own texts
  };
  // Columns in the texts count from 1 and mark where reading stopped. In
  // {"text":"x","comment":"y"} the key "comment" fills columns 13 to 21, so the refusal names
  // column 21, the key's closing quote.
  const Case cases[] = {
      {"free text", json, R"({"text":"scale web to 3 replicas"})", http::status::ok,
       R"({"executable":false,"reason":"Desired-state language; create a declarative proposal","route":"kestrune"})"},
      {"typed action", "application/json; charset=utf-8", R"({"text":"x","action":"plan"})",
       http::status::ok,
       R"({"executable":false,"reason":"Explicit declarative action; use the enrolled CLI workspace","route":"kestrune"})"},
      {"suffixed type", "application/vnd.intent+json", R"(["restart the web job"])",
       http::status::ok,
       R"({"executable":false,"reason":"Ambiguous text needs classifier/NLP and structured Qwen proposal; model not configured","route":"tembrisk"})"},
      {"no type", "", R"({"text":"x"})", http::status::unsupported_media_type,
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
    // Only as many characters as the row gives are compared, so a row may leave out the parser's
    // own wording. A body shorter than the wanted text still fails, because substr stops at its
    // end.
    EXPECT_EQ(r.body().substr(0, c.want.size()), c.want) << c.name;
    // Decisions go out as JSON, but refusals are plain text, so a client has to look at the status
    // before parsing.
    EXPECT_EQ(header(r, "Content-Type"),
              c.status == http::status::ok ? "application/json" : "text/plain; charset=utf-8")
        << c.name;
    // The policy header is expected on refusals as well as on decisions.
    EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy) << c.name;
  }
  expect_bare(serve(router, http::verb::get, "/api/intent"), http::status::method_not_allowed,
              "GET /api/intent");
}

TEST(IntentApi, BodyLimitIsExactly16384Bytes) {
  TempTree ws;
  auto router = sample_router(ws.path);
  // White space after the value is read with the body but never examined.
  std::string at_limit = R"({"text":"open the security group"})";
  // Padding with spaces changes the length but not the JSON value, so the two requests in this
  // test differ in size alone.
  at_limit.resize(kMaxBodyBytes, ' ');
  auto ok = serve(router, http::verb::post, "/api/intent", "application/json", at_limit);
  EXPECT_EQ(ok.result(), http::status::ok);
  // The route comes from the words "security group", which shows that the full-size body was
  // parsed and classified, not merely let through.
  EXPECT_NE(ok.body().find("\"route\":\"kestrune\""), std::string::npos);

  // One more space crosses the limit, and the refusal must be about length although the JSON is
  // still valid.
  auto over = serve(router, http::verb::post, "/api/intent", "application/json", at_limit + " ");
  EXPECT_EQ(over.result(), http::status::payload_too_large);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(header(over, "Content-Type"), "text/plain; charset=utf-8");
}
