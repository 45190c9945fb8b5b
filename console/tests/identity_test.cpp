/*
 * Writes identity files into scratch folders and checks which ones Identity::load accepts and with
 * what text it refuses the others; path splitting and UUID parsing are also tested alone. The
 * recorded root has to match the folder loaded from, so cases carry {root} and {base} marks that
 * are filled in once the scratch path is known. Error texts are fixed here, in places down to line
 * and column, so rewording one breaks tests.
 */
#include "console/src/identity/identity.hpp"

#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;
using kestrune::identity::Identity;
using kestrune::identity::kMovedOrSchema;

namespace {

using kestrune::testing::TempDir;

// The temporary stream is flushed and closed when the statement ends, so a load right after it
// sees the whole text. An existing file is overwritten, which tests that write twice depend on.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The search goes on behind the inserted text, so a replacement may contain what it replaces: the
// "key twice" case turns the name pair into itself plus a second one, just once. An empty from
// would loop forever.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

constexpr std::string_view kId = "0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f";

// schema goes in without quotes, so a case can pass -1, null or a quoted string. id and root are
// quoted but not escaped and must hold nothing that JSON escapes.
std::string object(std::string_view id = kId, std::string_view root = "{root}",
                   std::string_view schema = "1") {
  return "{\"schema\":" + std::string(schema) + ",\"workspace_id\":\"" + std::string(id) +
         "\",\"name\":\"home\",\"root\":\"" + std::string(root) +
         "\",\"backend\":\"local\",\"tofu_workspace\":\"default\",\"tofu_binary\":\"/usr/bin/tofu\"}";
}

// The execution root is <tmp>/w/x; "{root}" in a case stands for it, "{base}" for <tmp>.
struct Case {
  std::string name;
  std::string file;
  std::string want;  // "" to load, else the start of the error text
};

std::vector<Case> cases() {
  const std::string tail = ",\"home\",\"{root}\",\"local\",\"default\",\"/usr/bin/tofu\"";
  // Columns count from 1 and name the last character read: in {"comment" the closing quote is the
  // tenth, and {} ends at 2. The root is compared by components, so a trailing or doubled slash
  // and a final /. pass, while .. is refused even where it spells the same folder. A schema of 2
  // and a wrong root share one message.
  return {
      {"keys in another order",
       R"({"tofu_binary":"t","root":"{root}","name":"n","schema":1,"backend":"b","tofu_workspace":"w","workspace_id":")" +
           std::string(kId) + "\"}",
       ""},
      {"positional form", "[1,\"" + std::string(kId) + "\"" + tail + "]", ""},
      {"positional form with an eighth value", "[1,\"" + std::string(kId) + "\"" + tail + ",8]",
       "trailing characters at line 1 column "},
      {"positional form too short", "[1,\"" + std::string(kId) + "\",\"home\"]",
       "invalid length 3, expected struct Identity with 7 elements at line 1 column "},
      {"white space around the value", "\n " + object() + " \n\t", ""},
      {"text after the value", object() + " x", "trailing characters at line 1 column "},
      {"second value after the first", object() + object(),
       "trailing characters at line 1 column "},
      {"schema 2 with a matching root", object(kId, "{root}", "2"), std::string(kMovedOrSchema)},
      {"schema -1", object(kId, "{root}", "-1"),
       "invalid value: integer `-1`, expected u32 at line 1 column "},
      {"schema past u32", object(kId, "{root}", "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column "},
      {"schema as a float", object(kId, "{root}", "1.0"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column "},
      {"schema null", object(kId, "{root}", "null"),
       "invalid type: null, expected u32 at line 1 column "},
      {"schema as a string", object(kId, "{root}", "\"1\""),
       "invalid type: string \"1\", expected u32 at line 1 column "},
      {"name null", replace_all(object(), "\"home\"", "null"),
       "invalid type: null, expected a string at line 1 column "},
      {"name an object", replace_all(object(), "\"home\"", "{}"),
       "invalid type: map, expected a string at line 1 column "},
      {"root with a trailing slash", object(kId, "{root}/"), ""},
      {"root with a doubled slash", replace_all(object(), "{root}", "{base}//w/x"), ""},
      {"root ending in /.", object(kId, "{root}/."), ""},
      {"root through ..", object(kId, "{base}/w/y/../x"), std::string(kMovedOrSchema)},
      {"root relative", object(kId, "w/x"), std::string(kMovedOrSchema)},
      {"root of another directory", object(kId, "{base}/w"), std::string(kMovedOrSchema)},
      {"workspace id in upper case", object("0B8F1F4E-3C2A-4D5E-9F60-7A1B2C3D4E5F"), ""},
      {"workspace id without hyphens", object("0b8f1f4e3c2a4d5e9f607a1b2c3d4e5f"), ""},
      {"workspace id in braces", object("{0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f}"), ""},
      {"workspace id as a URN", object("urn:uuid:0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f"), ""},
      {"workspace id not hex", object("0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5g"),
       "UUID parsing failed: invalid character"},
      {"workspace id too short", object("0b8f1f4e"), "UUID parsing failed: invalid length"},
      {"workspace id with a short group", object("0b8f1f4e-3c2a-4d5e-9f6-07a1b2c3d4e5f"),
       "UUID parsing failed: invalid group length in group 4"},
      {"workspace id as a number", replace_all(object(), "\"" + std::string(kId) + "\"", "7"),
       "invalid type: integer `7`, expected a string at line 1 column "},
      {"an extra key", "{\"comment\":\"x\"," + object().substr(1),
       "unknown field `comment`, expected one of `schema`, `workspace_id`, `name`, `root`, `backend`, "
       "`tofu_workspace`, `tofu_binary` at line 1 column 10"},
      {"a key twice",
       replace_all(object(), "\"name\":\"home\"", "\"name\":\"home\",\"name\":\"other\""),
       "duplicate field `name` at line 1 column "},
      {"a key missing", replace_all(object(), ",\"backend\":\"local\"", ""),
       "missing field `backend` at line 1 column "},
      {"every key missing", "{}", "missing field `schema` at line 1 column 2"},
      {"empty file", "", "syntax error while parsing value - unexpected end of input"},
      {"not JSON", "schema = 1", "syntax error while parsing value"},
      {"a string", "\"identity\"",
       "invalid type: string \"identity\", expected struct Identity at line 1 column 10"},
      {"null", "null", "invalid type: null, expected struct Identity at line 1 column 4"},
  };
}

TEST(IdentityLoad, AcceptsAndRefusesAsTheRecordRules) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto root = tmp.path() / "w" / "x";
    auto text =
        replace_all(replace_all(c.file, "{root}", root.native()), "{base}", tmp.path().native());
    write(root / ".kestrune/identity.json", text);
    auto id = Identity::load(root);
    if (c.want.empty()) {
      ASSERT_TRUE(id) << id.error().message;
      // Every accepted spelling must come out as kId, so text() shows the parsed value and not the
      // file's spelling.
      EXPECT_EQ(id->workspace_id.text(), kId);
    } else {
      ASSERT_FALSE(id) << c.want;
      // Only the start is compared, as a column behind the root value shifts with the length of
      // the scratch path.
      EXPECT_TRUE(id.error().message.starts_with(c.want)) << id.error().message;
    }
  }
}

TEST(IdentityLoad, ErrorPositionCountsLines) {
  TempDir tmp;
  write(tmp.path() / ".kestrune/identity.json", "{\n\"schema\": 1,\n\"extra\": 0}");
  auto id = Identity::load(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message.ends_with(" at line 3 column 7")) << id.error().message;
}

TEST(IdentityLoad, KeepsTheOtherFields) {
  TempDir tmp;
  write(tmp.path() / ".kestrune/identity.json",
        replace_all(object(), "{root}", tmp.path().native()));
  auto id = Identity::load(tmp.path());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->schema, 1u);
  EXPECT_EQ(id->name, "home");
  EXPECT_EQ(id->root, tmp.path());
  EXPECT_EQ(id->backend, "local");
  EXPECT_EQ(id->tofu_workspace, "default");
  EXPECT_EQ(id->tofu_binary, "/usr/bin/tofu");
}

TEST(IdentityLoad, InvalidUtf8GivesAValidUtf8Message) {
  TempDir tmp;
  write(tmp.path() / ".kestrune/identity.json", "{\"name\":\"a\xff\"}");
  auto id = Identity::load(tmp.path());
  ASSERT_FALSE(id);
  // The byte 0xFF never occurs in UTF-8, so finding it here would mean the message repeats the
  // file's raw bytes.
  EXPECT_EQ(id.error().message.find('\xff'), std::string::npos) << id.error().message;
}

TEST(IdentityLoad, FileSystemFailuresGiveTheSystemText) {
  TempDir tmp;
  auto missing = Identity::load(tmp.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  auto no_dir = Identity::load(tmp.path());  // no ".kestrune" at all
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "No such file or directory");

  fs::create_directories(tmp.path() / ".kestrune/identity.json");
  auto directory = Identity::load(tmp.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory");
}

TEST(IdentityLoad, RootCutShortByANulIsRefused) {
  TempDir tmp;
  write(tmp.path() / ".kestrune/identity.json",
        replace_all(object(), "{root}", tmp.path().native()));
  // Shows that the folder itself loads, so the refusal below can come only from the changed path.
  ASSERT_TRUE(Identity::load(tmp.path()));
  // The length 7 keeps the NUL and /other in the string. A system call given this path would stop
  // at the NUL and open the valid folder.
  auto cut = Identity::load(tmp.path().native() + std::string("\0/other", 7));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "path holds a NUL byte");
}

TEST(IdentityLoad, NamedPipeIsRefusedWithoutBlocking) {
  TempDir tmp;
  fs::create_directories(tmp.path() / ".kestrune");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((tmp.path() / ".kestrune/identity.json").c_str(), 0600), 0);
  auto id = Identity::load(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "not a regular file");
}

TEST(IdentityLoad, ReadsAMebibyteAtMost) {
  TempDir tmp;
  const auto file = tmp.path() / ".kestrune/identity.json";
  const auto text = replace_all(object(), "{root}", tmp.path().native());
  const std::size_t limit = kestrune::identity::kMaxIdentityBytes;
  // The sizes below are computed from the limit and would follow a changed value without failing,
  // so the value is checked by itself.
  ASSERT_EQ(limit, 1u << 20);

  // White space after the value is allowed, so spaces bring the file to exactly the limit, which
  // is still accepted; one more space below is refused.
  write(file, text + std::string(limit - text.size(), ' '));
  auto exact = Identity::load(tmp.path());
  EXPECT_TRUE(exact) << exact.error().message;

  write(file, text + std::string(limit - text.size() + 1, ' '));
  auto over = Identity::load(tmp.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file too large");

  // Sparse: claims a tebibyte without using the disk; it must be refused, not allocated.
  write(file, text);
  fs::resize_file(file, std::uintmax_t{1} << 40);
  auto huge = Identity::load(tmp.path());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "file too large");
}

TEST(IdentityLoad, RootThroughSymbolicLinkMustNameTheTarget) {
  TempDir tmp;
  auto target = tmp.path() / "real";
  auto link = tmp.path() / "link";
  fs::create_directories(target);
  fs::create_directory_symlink(target, link);

  write(target / ".kestrune/identity.json", replace_all(object(), "{root}", target.native()));
  // The folder's real path is what gets compared, so a load through the link matches the target's
  // name.
  auto by_target = Identity::load(link);
  EXPECT_TRUE(by_target) << by_target.error().message;

  // The recorded root is compared as written and not resolved, so naming the link fails even when
  // the caller used the same link.
  write(target / ".kestrune/identity.json", replace_all(object(), "{root}", link.native()));
  auto by_link = Identity::load(link);
  ASSERT_FALSE(by_link);
  EXPECT_EQ(by_link.error().message, kMovedOrSchema);
}

TEST(PathComponents, SplitsAsTheConsoleComparesPaths) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view input;
    V want;
  };
  // A leading slash is a component of its own, which keeps /w apart from w. A dot is kept only as
  // the first component, and .. is never resolved, as it may lead elsewhere when the folder before
  // it is a symbolic link.
  const Case cases[] = {
      {"docs/a.md", {"docs", "a.md"}},
      {"/w//x/", {"/", "w", "x"}},
      {"./docs/a.md", {".", "docs", "a.md"}},
      {"docs/./a.md", {"docs", "a.md"}},
      {"/./x/.", {"/", "x"}},
      {"w/y/../x", {"w", "y", "..", "x"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrune::identity::path_components(c.input), c.want) << c.input;
}

TEST(PathComponents, ComparesByComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Equal means equal component lists: //w and /w both give / and w, while an empty path has no
  // components and . has one.
  const Case table[] = {
      {"/w/x", "/w/x/", true},
      {"/w/x", "/w//x", true},
      {"/w/x", "/w/x/.", true},
      {"/w/x", "/w/./x", true},
      {"/w/x", "/w/y/../x", false},
      {"/w/x", "w/x", false},
      {"./w", "w", false},
      {"./w", ".//w", true},
      {"//w", "/w", true},
      {"/", "///", true},
      {"", ".", false},
      {"a/..", "a/..", true},
  };
  for (const auto& c : table)
    EXPECT_EQ(kestrune::identity::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Uuid, WritesLowerCaseHyphenated) {
  auto id = kestrune::identity::Uuid::parse("{0B8F1F4E-3C2A-4D5E-9F60-7A1B2C3D4E5F}");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), kId);
  // Each of these three has all 32 digits and is refused for its shape: a hyphen too many at the
  // end, one inside the last group, and a prefix that is not urn:uuid:.
  EXPECT_FALSE(kestrune::identity::Uuid::parse("0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f-"));
  EXPECT_FALSE(kestrune::identity::Uuid::parse("0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5-f"));
  EXPECT_FALSE(kestrune::identity::Uuid::parse("urx:uuid:0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f"));
}

}  // namespace
