/*
 * Checks how a pod description becomes a Snapshot of resources, edges and diagnostics, and how
 * that is written as JSON. The from_pod tests start from JSON parsed in memory, while the
 * marrowgleam tests lay out a unit file and a pod file under a temporary root and read them from
 * there. The writer tests compare exact bytes, since key order and escaping are part of the
 * result. Each file case builds its own directory, so no case depends on another.
 */
#include "console/src/inventory/inventory.hpp"
#include "platform/file.hpp"

#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace kestrune::inventory;
namespace fs = std::filesystem;

namespace {

// Reads at most 1 MiB from the source tree. A failed read is recorded with EXPECT, as ASSERT
// cannot be used in a function that returns a value; the empty string returned then lets the
// caller go on without touching an empty result.
std::string fixture_file(const std::string& name) {
  auto text = kestrune::platform::read_regular_file(
      fs::path(KESTRUNE_SOURCE_DIR) / "console/tests/inventory" / name, std::size_t{1} << 20);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

using kestrune::testing::TempDir;

}  // namespace

TEST(Fixture, ExactBytes) {
  auto s = Snapshot::fixture();
  ASSERT_TRUE(s);
  // A byte comparison, so a change in spacing, key order, escaping or the final byte fails.
  EXPECT_EQ(to_json(*s), fixture_file("sample-snapshot.json"));
  // The middle dot is its own two bytes, not an escape.
  EXPECT_EQ(s->resources.back().label, "Home server \xC2\xB7 fixture");
  // Counts bytes, not characters: 12 for "Home server ", 2 for the dot and 8 for " fixture".
  EXPECT_EQ(s->resources.back().label.size(), 22u);
}

// The last byte is a newline, so 45 newlines mean 45 complete lines. An edit to the sample has to
// update these figures.
TEST(Fixture, SamplePodDocumentShape) {
  EXPECT_EQ(kSamplePod.size(), 824u);
  EXPECT_EQ(std::count(kSamplePod.begin(), kSamplePod.end(), '\n'), 45);
  EXPECT_EQ(kSamplePod.back(), '\n');
}

TEST(Json, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The control row passes its length because it is built from raw bytes. The literal "a\xFF" "b"
  // is split since a hex escape would otherwise take the b as another digit. A lone 0xC2, the
  // start of a two-byte character, gives one replacement character.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"controls", std::string("\n\t\x01\x1f", 4), R"("\n\t\u0001\u001f")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"non-ASCII stays raw", "\xC2\xB7\xF0\x9F\x9A\x80", "\"\xC2\xB7\xF0\x9F\x9A\x80\""},
      {"slash stays raw", "a/b", R"("a/b")"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated sequence", "\xC2", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(Json(c.input)), c.want) << c.name;
    std::string direct;
    append_json_string(direct, c.input);
    EXPECT_EQ(direct, c.want) << c.name << " (the snapshot's own string writer)";
  }
}

// The snapshot writes its strings itself; every byte comes out as the JSON writer would put it.
TEST(Json, StringWriterAgreesWithTheJsonWriterOnEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Each byte is tried alone and then between an "a" and a two-byte character. The second form
    // puts a lead byte such as 0xC2 before 0xC3, which cannot continue it, so both writers must
    // agree on where reading resumes.
    for (std::string text : {std::string(1, char(b)), "a" + std::string(1, char(b)) + "\xC3\xA9z"}) {
      std::string direct;
      append_json_string(direct, text);
      EXPECT_EQ(direct, dump_json(Json(text))) << "byte " << b;
    }
  }
}

TEST(Json, DataKeysInByteOrderAtEveryDepth) {
  auto data = Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":0},"_":3})");
  // Byte order puts "B" (0x42) before "_" (0x5F) and "_" before "a" (0x61). Objects inside arrays
  // are sorted too, but array elements keep their places.
  EXPECT_EQ(dump_json(data), R"({"_":3,"a":{"B":0,"z":[{"x":2,"y":1}]},"b":1})");
}

// Unlike the keys inside data, the snapshot's own fields are not sorted: "mode" comes before
// "edges", and "id" before "data".
TEST(Json, SnapshotFieldsInDeclaredOrder) {
  Snapshot s{"source", {{"i", "k", "l", "s", Json::array({1})}}, {{"a", "b", "c"}}, {"d"}};
  EXPECT_EQ(to_json(s),
            R"({"mode":"source","resources":[{"id":"i","kind":"k","label":"l","status":"s","data":[1]}],)"
            R"("edges":[{"source":"a","target":"b","kind":"c"}],"diagnostics":["d"]})");
}

TEST(FromPod, Cases) {
  struct Case {
    const char* name;
    const char* pod;
    const char* error;  // nullptr when it succeeds
    std::vector<std::string> ids;
    std::vector<std::string> edges;  // "source>target"
  };
  // The pod itself comes first, then containers, then volumes, whatever their order in the text.
  // Edges run from pod to container and from container to mounted volume; a mount without a name
  // still yields an edge to volume/unknown, though no such resource is listed. Twin containers are
  // both kept, with equal ids, so an id is not a unique key. One container with a bad name fails
  // the whole pod.
  const Case cases[] = {
      {"not an object", "[]", "missing containers", {}, {}},
      {"no spec", R"({"kind":"Pod"})", "missing containers", {}, {}},
      {"containers an object", R"({"spec":{"containers":{}}})", "missing containers", {}, {}},
      {"empty containers", R"({"spec":{"containers":[]}})", nullptr, {"marrowgleam"}, {}},
      {"number name", R"({"spec":{"containers":[{"name":"a"},{"name":7}]}})", "missing name", {}, {}},
      {"non-object container", R"({"spec":{"containers":["x"]}})", "missing name", {}, {}},
      {"empty name passes", R"({"spec":{"containers":[{"name":""}]}})", nullptr,
       {"marrowgleam", "marrowgleam/"}, {"marrowgleam>marrowgleam/"}},
      {"mount without name", R"({"spec":{"containers":[{"name":"c","volumeMounts":[{}]}]}})",
       nullptr, {"marrowgleam", "marrowgleam/c"},
       {"marrowgleam>marrowgleam/c", "marrowgleam/c>volume/unknown"}},
      {"mounts as an object", R"({"spec":{"containers":[{"name":"c","volumeMounts":{"name":"v"}}]}})",
       nullptr, {"marrowgleam", "marrowgleam/c"}, {"marrowgleam>marrowgleam/c"}},
      {"twin containers", R"({"spec":{"containers":[{"name":"c"},{"name":"c"}]}})", nullptr,
       {"marrowgleam", "marrowgleam/c", "marrowgleam/c"},
       {"marrowgleam>marrowgleam/c", "marrowgleam>marrowgleam/c"}},
      {"volume a plain string", R"({"spec":{"containers":[],"volumes":["x",{"name":"v"}]}})",
       nullptr, {"marrowgleam", "volume/unknown", "volume/v"}, {}},
      {"volumes before containers in the text",
       R"({"spec":{"volumes":[{"name":"v"}],"containers":[{"name":"c"}]}})", nullptr,
       {"marrowgleam", "marrowgleam/c", "volume/v"}, {"marrowgleam>marrowgleam/c"}},
      {"metadata ignored", R"({"metadata":{"name":"other"},"spec":{"containers":[]}})", nullptr,
       {"marrowgleam"}, {}},
      {"repeated key: the last wins", R"({"spec":{"containers":[{"name":"a"}],"containers":[]}})",
       nullptr, {"marrowgleam"}, {}},
  };
  for (const auto& c : cases) {
    auto s = Snapshot::from_pod(Json::parse(c.pod));
    if (c.error) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
      // A failed result holds no snapshot, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(s->mode, "source") << c.name;
    std::vector<std::string> ids, edges;
    for (auto& r : s->resources) ids.push_back(r.id);
    for (auto& e : s->edges) edges.push_back(e.source + ">" + e.target);
    // Vectors compare in order, so this checks the sequence and the repeats as well as the
    // contents.
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(edges, c.edges) << c.name;
    // The declared diagnostic must be the only one, even where an entry was odd and became
    // "unknown".
    EXPECT_EQ(s->diagnostics, std::vector<std::string>{std::string(kDeclaredDiagnostic)}) << c.name;
  }
}

TEST(FromPod, VolumeDataIsTheElementUnchanged) {
  auto s = Snapshot::from_pod(Json::parse(R"({"spec":{"containers":[],"volumes":["x"]}})"));
  ASSERT_TRUE(s);
  // Index 0 is the pod, so the volume is at index 1. A plain string has no name to read, hence the
  // label, but the element itself is kept as data.
  EXPECT_EQ(s->resources[1].label, "unknown");
  EXPECT_EQ(dump_json(s->resources[1].data), R"("x")");
}

TEST(Marrowgleam, ReadsTheDeclaredSource) {
  const std::string unit = "[Kube]\nYaml=/opt/marrowgleam/pod.json\n";
  const std::string pod = R"({"spec":{"containers":[{"name":"c"}]}})";
  struct Case {
    const char* name;
    // A nullopt means the file is not created, which differs from a file with empty contents.
    std::optional<std::string> unit, pod;
    std::string error;  // empty when it succeeds
  };
  // The section name is matched by case, yet text after the Yaml path is tolerated. Bad UTF-8 is
  // reported differently by file: the unit has its own message, while in the pod it surfaces as a
  // JSON parse error. The deep row has 100000 open brackets against a limit of 256 and must end in
  // an ordinary error.
  const Case cases[] = {
      {"valid", unit, pod, ""},
      {"suffix after the Yaml path passes", "[Kube]\nYaml=/opt/marrowgleam/pod.json.bak\n", pod, ""},
      {"lower-case section", "[kube]\nYaml=/opt/marrowgleam/pod.json\n", pod,
       std::string(kUnrecognizedQuadlet)},
      {"no Yaml line", "[Kube]\n", pod, std::string(kUnrecognizedQuadlet)},
      {"unit missing", std::nullopt, pod, "No such file or directory"},
      {"pod missing", unit, std::nullopt, "No such file or directory"},
      {"unit not UTF-8", "[Kube]\nYaml=/opt/marrowgleam/pod.json\n\xFF", pod, std::string(kNotUtf8)},
      {"pod not JSON", unit, "{", "<json>"},
      {"pod not UTF-8", unit, "{\"spec\":\"\xFF\"}", "<json>"},
      {"pod wrong type", unit, R"({"spec":{"containers":"all"}})", std::string(kMissingContainers)},
      {"pod too deep", unit, std::string(100000, '[') + std::string(100000, ']'),
       "JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps files written for an earlier row from hiding an absent
    // one.
    TempDir dir;
    if (c.unit) dir.write(std::string(kQuadletPath), *c.unit);
    if (c.pod) dir.write(std::string(kPodPath), *c.pod);
    auto s = Snapshot::marrowgleam(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message;
      // Two resources: the pod and its container "c".
      EXPECT_EQ(s->resources.size(), 2u) << c.name;
    } else if (c.error == "<json>") {
      ASSERT_FALSE(s) << c.name;
      // Only the parser's tag is looked for, so the test does not depend on the rest of the
      // library's wording.
      EXPECT_NE(s.error().message.find("[json.exception.parse_error"), std::string::npos)
          << c.name << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

// Either declared file may be anything a repository can hold: each must fail at once, as an
// unreadable file, rather than wait for a writer or read without end.
TEST(Marrowgleam, DeclaredFilesMustBeRegularAndBounded) {
  const std::string unit = "[Kube]\nYaml=/opt/marrowgleam/pod.json\n";
  const std::string pod = R"({"spec":{"containers":[]}})";
  enum class Make { fifo, zero, sparse, exact, over };
  struct Case {
    const char* name;
    std::string_view path;
    Make make;
    std::string error;  // empty when it succeeds
  };
  const Case cases[] = {
      {"unit is a pipe", kQuadletPath, Make::fifo, "not a regular file"},
      {"pod is a pipe", kPodPath, Make::fifo, "not a regular file"},
      {"unit links to /dev/zero", kQuadletPath, Make::zero, "not a regular file"},
      {"pod links to /dev/zero", kPodPath, Make::zero, "not a regular file"},
      {"pod is a sparse tebibyte", kPodPath, Make::sparse, "file too large"},
      {"pod of exactly 16 MiB", kPodPath, Make::exact, ""},
      {"pod of 16 MiB and a byte", kPodPath, Make::over, "file too large"},
  };
  // The row names speak of 16 MiB; this stops the test if the limit changes and they no longer
  // hold.
  ASSERT_EQ(kMaxDeclaredSourceBytes, std::size_t{16} << 20);
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(std::string(kQuadletPath), unit);
    dir.write(std::string(kPodPath), pod);
    // The declared paths must be relative: joining an absolute path would replace the temporary
    // root, and the removal below would then act outside it.
    const auto file = dir.path() / c.path;
    // Both files were first written in valid form, which also created their directories. Removing
    // one frees its name, as mkfifo and symlink creation fail on an existing entry, and leaves the
    // other valid, so an error can come only from the replaced file.
    fs::remove(file);
    switch (c.make) {
      case Make::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case Make::zero: fs::create_symlink("/dev/zero", file); break;
      case Make::sparse:
        dir.write(std::string(c.path), "");
        // Sets the length to 2^40 bytes without writing them, so the test needs almost no disk
        // space where sparse files are supported.
        fs::resize_file(file, std::uintmax_t{1} << 40);
        break;
      case Make::exact:
      case Make::over:
        // The pod text is 26 bytes, so 16777190 spaces bring it to exactly 16 MiB; for "over", the
        // comparison adds 1 as a number. Trailing spaces keep the JSON valid, so size is all that
        // separates the two rows.
        dir.write(std::string(c.path),
                  pod + std::string(kMaxDeclaredSourceBytes - pod.size() + (c.make == Make::over),
                                    ' '));
        break;
    }
    auto s = Snapshot::marrowgleam(dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

// Reads the sample directory in the source tree through the same entry point, so editing the
// sample may mean updating both counts.
TEST(Marrowgleam, BundledSampleIsAValidDeclaredSource) {
  auto s = Snapshot::marrowgleam(fs::path(KESTRUNE_SOURCE_DIR) / "console/sample");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->resources.size(), 5u);
  EXPECT_EQ(s->edges.size(), 5u);
}
