// Argument decoding and grants of the command bridge, without a window.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace kestrune::shell {
namespace {

// Folds success and failure into one string, so that a table row can state either outcome: "ok"
// when the value was read, the full error message otherwise.
template <class T>
std::string required_error(std::string_view args, std::string_view key = "v") {
  auto json = Json::parse(args);
  auto got = Args("cmd", json).required<T>(key);
  return got ? "ok" : got.error().message;
}

// The messages are compared whole, so a change of wording fails here. An integer out of range is
// an "invalid value", while a number with a fraction or another JSON type is an "invalid type".
TEST(Args, ValuesThatDoNotFitAreRefusedWithTheReadersText) {
  const std::string p = "invalid args `v` for command `cmd`: ";
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  // The limits are tested from both sides: 65535 fits 16 bits and 70000 does not, 255 fits a byte
  // and 256 does not. A bad list element is reported by its own value under the argument's key. An
  // array has no keys, so "[1]" gives the same error as an object that lacks the key.
  const Case cases[] = {
      {"u16 fits", required_error<std::uint16_t>(R"({"v":65535})"), "ok"},
      {"u16 too big", required_error<std::uint16_t>(R"({"v":70000})"),
       p + "invalid value: integer 70000, expected an unsigned 16-bit integer"},
      {"u32 negative", required_error<std::uint32_t>(R"({"v":-5})"),
       p + "invalid value: integer -5, expected an unsigned 32-bit integer"},
      {"u32 fraction", required_error<std::uint32_t>(R"({"v":2.5})"),
       p + "invalid type: floating point `2.5`, expected an unsigned 32-bit integer"},
      {"u32 string", required_error<std::uint32_t>(R"({"v":"7"})"),
       p + "invalid type: string \"7\", expected an unsigned 32-bit integer"},
      {"u32 bool", required_error<std::uint32_t>(R"({"v":true})"),
       p + "invalid type: boolean `true`, expected an unsigned 32-bit integer"},
      {"string null", required_error<std::string>(R"({"v":null})"),
       p + "invalid type: null, expected a string"},
      {"string map", required_error<std::string>(R"({"v":{}})"),
       p + "invalid type: a map, expected a string"},
      {"bytes fit", required_error<std::vector<std::uint8_t>>(R"({"v":[0,255]})"), "ok"},
      {"byte 256", required_error<std::vector<std::uint8_t>>(R"({"v":[1,256,2]})"),
       p + "invalid value: integer 256, expected an unsigned 8-bit integer"},
      {"bytes not a list", required_error<std::vector<std::uint8_t>>(R"({"v":"ab"})"),
       p + "invalid type: string \"ab\", expected a sequence"},
      {"missing", required_error<std::string>(R"({"w":"x"})"),
       p + "command cmd missing required key v"},
      {"keys match exactly", required_error<std::string>(R"({"V":"x"})"),
       p + "command cmd missing required key v"},
      {"not an object", required_error<std::string>("[1]"), p + "command cmd missing required key v"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The outer value() is the outcome of the read and the inner optional tells whether there was a
// value. Null under "a" and the missing "z" both succeed with nothing, but a present value of the
// wrong type, as under "c", is still an error.
TEST(Args, OptionalValuesAreAbsentWhenMissingOrNull) {
  auto json = Json::parse(R"({"a":null,"b":3,"c":"x"})");
  Args args("cmd", json);
  EXPECT_FALSE(args.optional<std::uint32_t>("a").value().has_value());
  EXPECT_FALSE(args.optional<std::uint32_t>("z").value().has_value());
  EXPECT_EQ(args.optional<std::uint32_t>("b").value(), 3u);
  EXPECT_EQ(args.optional<std::uint32_t>("c").error().message,
            "invalid args `c` for command `cmd`: invalid type: string \"x\", expected an unsigned "
            "32-bit integer");
}

// A reader passed by the caller supplies only the reason; Args puts the key and the command in
// front of it.
TEST(Args, RecordReadersKeepTheirOwnMessage) {
  struct Server {
    std::string destination;
  };
  auto read_server = [](const Json& v) -> Result<Server> {
    // The type is checked first, and the field's presence before it is read below, so bad input
    // ends in an error result.
    if (!v.is_object() || !v.contains("destination")) return fail("missing field `destination`");
    return Server{v["destination"].get<std::string>()};
  };
  auto json = Json::parse(R"({"server":{"port":22},"other":{"destination":"h"}})");
  Args args("browse_directory", json);
  EXPECT_EQ((args.required<Server>("server", read_server).error().message),
            "invalid args `server` for command `browse_directory`: missing field `destination`");
  EXPECT_EQ((args.optional<Server>("other", read_server).value()->destination), "h");
  // This reader refuses anything without a destination, so an empty success means its refusal does
  // not turn an absent key into an error.
  EXPECT_FALSE((args.optional<Server>("none", read_server).value().has_value()));
}

// The parse keeps a repeated key's last value, so the repeats are all a strict record has left.
TEST(ReadArguments, NotesTheKeysGivenTwiceInsideEachArgument) {
  struct Case {
    std::string_view name, body;
    Repeats want;
  };
  // Repeats are recorded one level down, under the argument's name. When "server" itself comes
  // twice, the first object is dropped along with its repeats: with a and b in the first and only
  // c in the second, nothing is noted. Repeats inside "config.x" or inside list elements lie
  // outside that level. An empty body is accepted as a call without repeats.
  const Case cases[] = {
      {"none", R"({"server":{"destination":"web","port":22},"path":"."})", {}},
      {"inside an argument",
       R"({"server":{"destination":"-oProxyCommand=x","destination":"web","port":1,"port":2}})",
       {{"server", {"destination", "port"}}}},
      {"only the kept value counts",
       R"({"server":{"destination":"a","destination":"b"},"server":{"destination":"c"}})", {}},
      {"and the kept value's own",
       R"({"server":{"destination":"a"},"server":{"destination":"b","destination":"c"}})",
       {{"server", {"destination"}}}},
      {"not deeper", R"({"config":{"x":{"k":1,"k":2}},"list":[{"k":1,"k":2}]})", {}},
      {"arguments themselves keep their last value", R"({"id":1,"id":2})", {}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    // A fresh Call for each row keeps one row's repeats out of the next.
    Call call;
    ASSERT_TRUE(read_arguments(c.body, call)) << c.name;
    EXPECT_EQ(call.repeated, c.want) << c.name;
  }
  // Noting repeats must not change the parsed values: the last one still wins, so destination is
  // "b" and id is 2. The cut-off body at the end must be refused.
  Call call;
  ASSERT_TRUE(read_arguments(R"({"server":{"destination":"a","destination":"b"},"id":1,"id":2})",
                             call));
  EXPECT_EQ(call.args["server"]["destination"], "b");
  EXPECT_EQ(call.args["id"], 2);
  EXPECT_FALSE(read_arguments("{\"a\":", call));
}

// Args is built from the whole Call here, which brings the command name and the noted repeats
// along. A reader with a second parameter receives the repeats of its own argument only:
// "destination" for "server", and an empty list for "other".
TEST(Args, ReadersThatAskAreGivenTheRepeatedKeys) {
  Call call;
  call.command = "browse_directory";
  ASSERT_TRUE(read_arguments(R"({"server":{"destination":"a","destination":"b"},"other":{}})", call));
  Args args(call);
  auto strict = [](const Json&, const std::vector<std::string>& repeated) -> Result<int> {
    if (!repeated.empty()) return fail("duplicate field `" + repeated.front() + "`");
    return 1;
  };
  EXPECT_EQ(args.required<int>("server", strict).error().message,
            "invalid args `server` for command `browse_directory`: duplicate field `destination`");
  EXPECT_EQ(args.required<int>("other", strict).value(), 1);
  // A reader that does not ask reads the kept value.
  auto lenient = [](const Json& v) -> Result<std::string> {
    return v["destination"].get<std::string>();
  };
  EXPECT_EQ(args.required<std::string>("server", lenient).value(), "b");
}

// Command and window names must match exactly. Other letter case, a trailing space, an empty
// window label and a command without a grant are all refused.
TEST(Grants, OnlyTheNamedWindowsGetACommand) {
  Grants grants({{"configure", {"main"}}, {"shared", {"main", "other"}}});
  struct Case {
    std::string_view command, window;
    bool allowed;
  };
  const Case cases[] = {
      {"configure", "main", true},   {"configure", "other", false}, {"Configure", "main", false},
      {"configure ", "main", false}, {"shared", "other", true},     {"unknown", "main", false},
      {"configure", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grants.allows(c.command, c.window), c.allowed) << c.command << "@" << c.window;
  EXPECT_EQ(not_allowed("x"), "Command x not allowed by ACL");
  EXPECT_EQ(not_found("x"), "Command x not found");
}

}  // namespace
}  // namespace kestrune::shell
