/*
 * Checks how a panel configuration is read from text or from a JSON value, written back as text
 * and kept on disk, and which endpoint addresses are accepted. Most tests walk a table of cases,
 * naming each in the trace so that a failure points to its row. The file tests each work in their
 * own temporary directory and compare the bytes on disk as well as the returned results.
 */
#include "desktop/src/panel/config.hpp"

#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using namespace kestrune::panel;

namespace {

using kestrune::testing::TempDir;

// Replaces the file's content. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the next line can read the file.
void write(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The values follow the field order repo, root, nomad, consul, which is also the order of the
// positional form.
Config full() { return {"/src", "/exec", "http://127.0.0.1:4646", "http://127.0.0.1:8500"}; }

TEST(ParseConfig, ReadsTheFileForms) {
  struct Case {
    std::string_view name, text;
    std::optional<Config> want;  // nullopt: an error
  };
  // Undeclared keys are skipped with whatever they hold, even repeated or with declared names
  // nested inside. A declared key may appear only once, and an array needs exactly four entries:
  // three or five fail. In the UTF-8 case \xC3 opens a two-byte character that \x28 cannot
  // continue.
  const Case table[] = {
      {"all four",
       R"({"repo":"/src","root":"/exec","nomad":"http://127.0.0.1:4646","consul":"http://127.0.0.1:8500"})",
       full()},
      {"keys missing or null", R"({"root":null,"repo":"/src"})", Config{"/src", {}, {}, {}}},
      {"empty object", "{}", Config{}},
      {"undeclared key holding a number", R"({"theme":3,"repo":"/src"})",
       Config{"/src", {}, {}, {}}},
      {"undeclared key holding a declared name",
       R"({"old":{"repo":"/x","y":[{"repo":1}]},"repo":"/src"})", Config{"/src", {}, {}, {}}},
      {"undeclared key twice", R"({"x":1,"x":2})", Config{}},
      {"positional form", R"(["/src","/exec","http://127.0.0.1:4646","http://127.0.0.1:8500"])",
       full()},
      {"positional form with nulls", "[null,null,null,null]", Config{}},
      {"positional form too short", R"(["/src",null,null])", std::nullopt},
      {"positional form too long", "[null,null,null,null,null]", std::nullopt},
      {"declared key twice", R"({"repo":"/a","repo":"/b"})", std::nullopt},
      {"number for a path", R"({"repo":5})", std::nullopt},
      {"object for an endpoint", R"({"nomad":{}})", std::nullopt},
      {"a string", R"("repo")", std::nullopt},
      {"trailing text", "{} {}", std::nullopt},
      {"white space around", " \n{}\n ", Config{}},
      {"invalid UTF-8", "{\"repo\":\"\xC3\x28\"}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    if (c.want) {
      // Asserted, not expected, because the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// Only the start of each message is fixed, which leaves the parser free in what it appends.
TEST(ParseConfig, ErrorTexts) {
  EXPECT_TRUE(parse_config(R"({"repo":"/a","repo":"/b"})")
                  .error()
                  .message.starts_with("duplicate field `repo` at line 1"));
  EXPECT_TRUE(parse_config(R"(["/src"])")
                  .error()
                  .message.starts_with("invalid length 1, expected struct Config with 4 elements"));
  EXPECT_TRUE(parse_config("7").error().message.starts_with(
      "invalid type: integer `7`, expected struct Config"));
}

// The value arrives already parsed, so a repeated key has been merged by the JSON library and the
// last one counts, where parse_config reports a duplicate.
TEST(ConfigFromValue, ReadsTheCommandArgument) {
  using nlohmann::json;
  struct Case {
    std::string_view name;
    json value;
    std::optional<Config> want;
  };
  const Case table[] = {
      {"object", json::parse(R"({"repo":"/src","nomad":null,"extra":[1]})"),
       Config{"/src", {}, {}, {}}},
      {"repeated key keeps the last", json::parse(R"({"repo":"/a","repo":"/b"})"),
       Config{"/b", {}, {}, {}}},
      {"positional",
       json::parse(R"(["/src","/exec","http://127.0.0.1:4646","http://127.0.0.1:8500"])"), full()},
      {"short array", json::parse(R"(["/src"])"), std::nullopt},
      {"long array", json::parse("[null,null,null,null,null]"), std::nullopt},
      {"wrong type", json::parse(R"({"root":true})"), std::nullopt},
      {"number", json(3), std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto got = config_from_value(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // There is no source text here to give a position in, so the message is compared whole.
  EXPECT_EQ(config_from_value(json::parse(R"({"root":true})")).error().message,
            "invalid type: boolean `true`, expected a string");
}

TEST(ConfigJson, WritesTheFourKeysInOrderCompact) {
  // Unset fields are written as null and not left out, so the four keys are always present.
  EXPECT_EQ(*to_json(Config{}), R"({"repo":null,"root":null,"nomad":null,"consul":null})");
  // The accented letter is written as it is, not as an escape.
  EXPECT_EQ(*to_json(Config{"/s\u00e9", {}, "http://n", {}}),
            "{\"repo\":\"/s\u00e9\",\"root\":null,\"nomad\":\"http://n\",\"consul\":null}");
  EXPECT_EQ(*parse_config(*to_json(full())), full());
  // The byte \xff cannot occur in UTF-8, so the conversion fails instead of writing text that
  // could not be read back.
  EXPECT_FALSE(to_json(Config{"\xff", {}, {}, {}}));
}

TEST(Endpoints, AcceptsOnlyWhatTheLiveReadCanUse) {
  // The scheme matches in either case and a path prefix is allowed, but a user name, a query or a
  // fragment is not. 65536 is one above the highest port, and 1.2.3.4.5 has one part too many for
  // an IPv4 address.
  const struct {
    std::string_view text;
    std::string_view want;  // "" passes
  } table[] = {
      {"http://127.0.0.1:4646", ""},
      {"HTTPS://10.0.0.5:8500/prefix", ""},
      {"https://nomad.example", ""},
      {"http://[::1]:4646", ""},
      {"http://999999999.:4646", ""},
      {"127.0.0.1:4646", kBadEndpoint},
      {"localhost:4646", kBadEndpoint},
      {"ftp://10.0.0.5:21", kBadEndpoint},
      {"http://ops@127.0.0.1:4646", kBadEndpoint},
      {"http://127.0.0.1:4646/?x", kBadEndpoint},
      {"http://127.0.0.1:4646/#x", kBadEndpoint},
      {"http:/127.0.0.1:4646", kBadEndpoint},
      {"http:127.0.0.1:4646", kBadEndpoint},
      {"http://", kBadEndpoint},
      {"", kBadEndpoint},
      // Each of these once passed as a port followed by a path without its "/".
      {"http://127.0.0.1:46x6", kEndpointPort},
      {"http://nomad:port", kEndpointPort},
      {"http://h:4646:1", kEndpointPort},
      {"http://h:65536", kEndpointPort},
      {"http://127.0.0 .1:4646", kEndpointHostCharacter},
      {"http://nomad%zz:4646", kEndpointHostCharacter},
      {"http://xn--:4646", kEndpointDomain},
      {"http://1.2.3.4.5:4646", kEndpointIpv4},
      {"http://[::1:4646", kEndpointIpv6},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    auto got = check_endpoint(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST(Endpoints, BothOrNeitherAndNomadFirst) {
  // The result has two layers: the outer one tells whether the check passed, the inner one whether
  // there are endpoints at all. Having neither is a success without a value.
  EXPECT_FALSE(check_endpoints(Config{})->has_value());
  EXPECT_EQ(check_endpoints(Config{{}, {}, "http://127.0.0.1:4646", {}}).error().message,
            kOneEndpoint);
  // A lone endpoint is reported as lacking its partner before its own text is looked at, even when
  // that text is bad.
  EXPECT_EQ(check_endpoints(Config{{}, {}, {}, "bad"}).error().message, kOneEndpoint);
  auto both = check_endpoints(full());
  ASSERT_TRUE(both && both->has_value());
  EXPECT_EQ((**both).nomad, "http://127.0.0.1:4646");
  // Both addresses are wrong in different ways, so the message shows that nomad is checked first.
  EXPECT_EQ(check_endpoints(Config{{}, {}, "ftp://x", "http://127.0.0.1 :1"}).error().message,
            kBadEndpoint);
  // The port ends in two letters O, not zeros. With nomad valid, this shows that consul is checked
  // as well.
  EXPECT_EQ(check_endpoints(Config{{}, {}, "http://127.0.0.1:4646", "http://c:85OO"})
                .error()
                .message,
            kEndpointPort);
}

TEST(ReadConfigFile, AnythingButAValidFileIsEmpty) {
  TempDir tmp;
  auto file = tmp.path() / "kestrune.json";
  EXPECT_EQ(read_config_file(file), Config{}) << "missing";

  write(file, R"({"repo":"/src"})");
  EXPECT_EQ(read_config_file(file), (Config{"/src", {}, {}, {}}));

  // An undeclared key's value is skipped however deep it goes.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The nesting is 100000 levels deep, where a reader that recursed once per level could exhaust
  // the stack.
  write(file, "{\"old\":" + deep + ",\"repo\":\"/src\"}");
  EXPECT_EQ(read_config_file(file), (Config{"/src", {}, {}, {}}));

  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // The binary case gives its length because the text starts with a NUL. The huge case is valid
  // JSON with a usable repo, so only its size, just over the limit, can make the result empty.
  const Case table[] = {
      {"invalid UTF-8", "{\"repo\":\"\xff\xfe\"}"},
      {"binary", std::string("\0\x01\x02{}", 5)},
      {"wrong types", R"({"repo":["/src"],"root":1})"},
      {"huge", "{\"x\":\"" + std::string(kMaxConfigFileBytes, 'a') + "\",\"repo\":\"/src\"}"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"truncated", R"({"repo":"/sr)"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    write(file, c.bytes);
    EXPECT_EQ(read_config_file(file), Config{});
    EXPECT_EQ(slurp(file), c.bytes) << "reading changed the file";
  }

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_config_file(file), Config{}) << "directory";
  fs::remove(file);
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that did not
  // allow for this would hang the test here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_config_file(file), Config{}) << "named pipe";
}

TEST(WriteConfigFile, ReplacesTheFileWhole) {
  TempDir tmp;
  // Neither parent directory exists yet, so the write has to create them.
  auto file = tmp.path() / "deep" / "er" / "kestrune.json";
  ASSERT_TRUE(write_config_file(file, full()));
  EXPECT_EQ(slurp(file), *to_json(full()));
  // The content goes through a file named with ".tmp" added, which must be gone after a success.
  EXPECT_FALSE(fs::exists(tmp.path() / "deep" / "er" / "kestrune.json.tmp"));

  // The second text is shorter than the first; comparing it whole shows that nothing of the old
  // content is left at the end.
  ASSERT_TRUE(write_config_file(file, Config{}));
  EXPECT_EQ(slurp(file), R"({"repo":null,"root":null,"nomad":null,"consul":null})");
}

TEST(WriteConfigFile, FailedTemporaryWriteLeavesTheOldFile) {
  TempDir tmp;
  auto file = tmp.path() / "kestrune.json";
  write(file, "old");
  // A directory in the temporary file's place makes opening it for writing fail before the real
  // file is touched.
  fs::create_directory(tmp.path() / "kestrune.json.tmp");
  auto written = write_config_file(file, full());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Is a directory");
  EXPECT_EQ(slurp(file), "old");
}

TEST(WriteConfigFile, WriteCutShortLeavesTheOldFile) {
  TempDir tmp;
  auto file = tmp.path() / "kestrune.json";
  write(file, "old");
  // The file-size limit makes the temporary write stop part way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, passing the limit makes write fail with an error instead of ending the
  // test process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit is put back before the assertions: a failing ASSERT leaves the function at once and
  // would keep 16 bytes as the limit for later tests.
  auto written = write_config_file(file, full());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "File too large");
  EXPECT_EQ(slurp(file), "old");
  // The first 16 bytes fit under the limit and were written.
  EXPECT_EQ(slurp(tmp.path() / "kestrune.json.tmp").size(), 16u) << "the cut-short temporary stays";
}

}  // namespace
