/*
 * Calls the intent functions directly, without a router or HTTP. A request body passes through
 * read_intent, which yields a text and an action or an error with a kind and a message; classify
 * turns text and action into a route and a reason, and to_json prepares that decision for writing.
 * The content type check stands apart and takes just the header value. The tests share no state,
 * and most of them walk a table of inputs and print the input when a row fails.
 */
#include "console/src/intent/intent.hpp"

#include "console/src/inventory/inventory.hpp"

#include <gtest/gtest.h>

using namespace kestrune::intent;

// An action that isn't empty is matched exactly, so "Plan" and " plan" are unsupported, and the
// text "replicas" cannot rescue the unknown action "deploy". Only an empty action lets the text
// decide.
TEST(IntentClassify, ActionsAndFreeText) {
  struct Case {
    std::string_view text, action, route, reason;
  };
  const Case cases[] = {
      // A typed action decides alone; the text is never looked at.
      {"provision more", "snapshot", kTypedRead, kDiagnosticReason},
      {"", "logs", kTypedRead, kDiagnosticReason},
      {"", "restart", kOperational, kTransactionReason},
      {"", "stop", kOperational, kTransactionReason},
      {"", "init", kKestrune, kDeclarativeActionReason},
      {"anything at all", "plan", kKestrune, kDeclarativeActionReason},
      {"", "validate", kKestrune, kDeclarativeActionReason},
      {"", "apply", kKestrune, kDeclarativeActionReason},
      {"", "Plan", kClarification, kUnsupportedReason},
      {"", " plan", kClarification, kUnsupportedReason},
      {"", "deploy", kClarification, kUnsupportedReason},
      {"replicas", "deploy", kClarification, kUnsupportedReason},
      // Free text: a keyword anywhere, after lower-casing, reads as desired state.
      {"scale web to 3 replicas", "", kKestrune, kDesiredStateReason},
      {"Provision a box", "", kKestrune, kDesiredStateReason},
      {"undeclared ports", "", kKestrune, kDesiredStateReason},
      {"more CAPACITY", "", kKestrune, kDesiredStateReason},
      {"Open the Security Group", "", kKestrune, kDesiredStateReason},
      {"make it permanent", "", kKestrune, kDesiredStateReason},
      {"SÉCURITÉ PERMANENT", "", kKestrune, kDesiredStateReason},  // non-ASCII text lowers too
      {"open the securitygroup", "", kTembrisk, kAmbiguousReason},
      {"open the security  group", "", kTembrisk, kAmbiguousReason},
      {"restart the web job", "", kTembrisk, kAmbiguousReason},
      {"", "", kTembrisk, kAmbiguousReason},
      // The root locale's mapping: a dotted capital I lowers to "i" plus a combining dot.
      {"PROV\xC4\xB0SION", "", kTembrisk, kAmbiguousReason},
      {"\xC3\x89T\xC3\x89 REPLICAS", "", kKestrune, kDesiredStateReason},
  };
  for (const auto& c : cases) {
    // A string_view does not turn into a std::string by itself, hence the explicit copies.
    auto d = classify({std::string(c.text), std::string(c.action)});
    EXPECT_EQ(d.route, c.route) << c.text << " / " << c.action;
    EXPECT_EQ(d.reason, c.reason) << c.text << " / " << c.action;
    // Holds for each row, even a typed "restart" or "stop": a decision names a route and does not
    // grant execution.
    EXPECT_FALSE(d.executable);
  }
}

// Comparing the whole text fixes the key order (executable, reason, route) and the absence of
// spaces, which a comparison of parsed values would not notice.
TEST(IntentDecision, WrittenAsAByteOrderedMap) {
  auto d = classify({"scale web to 3 replicas", ""});
  EXPECT_EQ(kestrune::inventory::dump_json(to_json(d)),
            R"({"executable":false,"reason":"Desired-state language; create a declarative proposal","route":"kestrune"})");
}

TEST(IntentBody, AcceptedShapes) {
  struct Case {
    std::string_view body, text, action;
  };
  const Case cases[] = {
      {R"({"text":"hello"})", "hello", ""},
      {R"({"action":"plan","text":"x"})", "x", "plan"},
      {R"({"text":"x","action":""})", "x", ""},
      {R"(["only text"])", "only text", ""},
      {R"(["t","stop"])", "t", "stop"},
      {" \n{\"text\":\"a\"}", "a", ""},
      {R"({"text":"a"} trailing junk {)", "a", ""},  // nothing after the first value is read
      {R"({"text":"caf\u00e9"})", "caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    auto got = read_intent(c.body);
    // ASSERT leaves the test here on failure, because the lines below read through the result.
    ASSERT_TRUE(got) << c.body << ": " << got.error().message;
    EXPECT_EQ(got->text, c.text) << c.body;
    EXPECT_EQ(got->action, c.action) << c.body;
  }
}

TEST(IntentBody, RefusalsNameTheFaultAndItsPosition) {
  struct Case {
    std::string_view body;
    // The kind separates broken JSON (syntax) from sound JSON of the wrong shape (data); the API
    // test sees them as 400 and 422.
    BodyError::Kind kind;
    std::string want;  // exact message
  };
  const Case cases[] = {
      {R"({"text":"a","comment":"b"})", BodyError::data,
       "unknown field `comment`, expected `text` or `action` at line 1 column 21"},
      {R"({"text":"a","text":"b"})", BodyError::data, "duplicate field `text` at line 1 column 18"},
      {R"({"action":"a","action":"b"})", BodyError::data,
       "duplicate field `action` at line 1 column 22"},
      {R"({"action":"plan"})", BodyError::data, "missing field `text` at line 1 column 17"},
      {"{\n\"text\": 5}", BodyError::data,
       "text: invalid type: integer `5`, expected a string at line 2 column 10"},
      {R"({"text":null})", BodyError::data,
       "text: invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"a","action":null})", BodyError::data,
       "action: invalid type: null, expected a string at line 1 column 25"},
      {R"({"text":{"deep":[1]}})", BodyError::data,
       "text: invalid type: map, expected a string at line 1 column 9"},
      {R"(["a",true])", BodyError::data,
       "1: invalid type: boolean `true`, expected a string at line 1 column 9"},
      {"[]", BodyError::data, "invalid length 0, expected struct Intent with 2 elements at line 1 column 2"},
      {R"("text")", BodyError::data, "invalid type: string \"text\", expected struct Intent at line 1 column 6"},
      {"42", BodyError::data, "invalid type: integer `42`, expected struct Intent at line 1 column 2"},
      {R"(["a","b","c"])", BodyError::syntax, "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto got = read_intent(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind, c.kind) << c.body;
    EXPECT_EQ(got.error().message, c.want) << c.body;
  }
}

TEST(IntentBody, MalformedJsonIsASyntaxFault) {
  // Covers empty input, input cut short, misspelt literals, a lost colon and a raw byte that is
  // not UTF-8 inside a string.
  for (std::string_view body : {"", "{", R"({"text":"a")", R"({"text":tru})", "{\"text\":\"\xff\"}",
                                R"({"text" "a"})", "nul"}) {
    auto got = read_intent(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().kind, BodyError::syntax) << body;
    // These inputs have no line breaks, so the line must be 1; the column is left open.
    EXPECT_NE(got.error().message.find(" at line 1 column "), std::string::npos)
        << got.error().message;
    // The reader's own prefix and its echo of the input (maybe not UTF-8) stay out.
    EXPECT_EQ(got.error().message.find("json.exception"), std::string::npos)
        << got.error().message;
    EXPECT_EQ(got.error().message.find("last read"), std::string::npos) << got.error().message;
    // Refusals are sent as text with charset=utf-8, so a bad input byte must not leak into the
    // message.
    EXPECT_TRUE(kestrune::inventory::is_utf8(got.error().message));
  }
}

TEST(IntentContentType, JsonAndItsSuffixedKindsOnly) {
  struct Case {
    std::string_view value;
    bool want;
  };
  // Case is ignored and parameters after the semicolon are allowed, but "+json" has to end the
  // subtype: "json+xml" and "jsonx" fail. A byte outside ASCII in a parameter spoils the whole
  // value, even after a good type.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/merge-patch+json;x=y", true},
      {"", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/x-www-form-urlencoded", false},
      {"application/json; charset=\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.want) << c.value;
}
