/*
 * Tests how a panel starts from its stored configuration and how later changes take effect. Each
 * test lays out a temporary application and starts a panel, then compares the active
 * configuration, the console behind the router and the bytes of the configuration file. Calling
 * configure with nullopt only reads the active configuration; calling it with a value builds a
 * console, stores the file and swaps the router. The three must agree after a success and stay as
 * they were after a refusal or a failed write.
 */
#include "desktop/tests/panel_fixture.hpp"

#include <sys/stat.h>

#include <thread>

using namespace kestrune::panel;
using namespace kestrune::panel::testing;
namespace web = kestrune::web;

namespace {

// Unset fields are stored as null and not left out, so an empty configuration has exactly these
// bytes.
const std::string kNullFile = R"({"repo":null,"root":null,"nomad":null,"consul":null})";

// Sets both endpoints, so building it also requires an identity file in the given folder.
Config live(const fs::path& repo) {
  return Config{repo.native(), {}, "http://127.0.0.1:4646", "http://127.0.0.1:8500"};
}

TEST(PanelStart, WithoutAFileServesTheSampleAndWritesNothing) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  EXPECT_EQ(*panel->configure(std::nullopt), Config{});
  EXPECT_EQ(panel->router()->console().repo, fs::canonical(app.sample()));
  EXPECT_EQ(panel->router()->console().workspace_id, web::kUnenrolledWorkspace);
  EXPECT_FALSE(panel->router()->console().endpoints);
  // Falling back to the sample is not a configuration choice, so nothing is stored until configure
  // is called with a value.
  EXPECT_FALSE(fs::exists(app.config_file()));
}

TEST(PanelStart, UsesAStoredConfigurationThatBuilds) {
  Layout app;
  auto repo = app.workspace("repo", kUpperId);
  auto stored = live(repo);
  write_file(app.config_file(), *to_json(stored));
  auto panel = app.start();
  ASSERT_TRUE(panel);
  EXPECT_EQ(*panel->configure(std::nullopt), stored);
  // The workspace was enrolled with the upper-case id; the console reports it in lower case.
  EXPECT_EQ(panel->router()->console().workspace_id, kLowerId);
  ASSERT_TRUE(panel->router()->console().endpoints);
  EXPECT_EQ(panel->router()->console().endpoints->consul, "http://127.0.0.1:8500");
}

TEST(PanelStart, BadFilesNeverStopTheStartNorChange) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool warns;  // valid but cannot be built
  };
  // Rows that parse but cannot be built give one warning; rows that do not parse as a
  // configuration are ignored silently. The repeated key belongs to the second kind: if either
  // value were taken, its missing folder would fail to build and warn.
  const Case table[] = {
      {"missing source root", R"({"repo":"/nonexistent/kestrune"})", true},
      {"endpoints without an identity",
       "{\"nomad\":\"http://127.0.0.1:1\",\"consul\":\"http://127.0.0.1:2\"}", true},
      {"one endpoint", R"({"nomad":"http://127.0.0.1:1"})", true},
      {"invalid UTF-8", "{\"repo\":\"\xff\"}", false},
      {"not JSON", "repo=/x", false},
      {"wrong types", R"({"repo":7})", false},
      {"a key twice", R"({"repo":"/nonexistent/a","repo":"/nonexistent/b"})", false},
      {"huge", std::string(kMaxConfigFileBytes + 1, ' ') + "{}", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Layout app;
    write_file(app.config_file(), c.bytes);
    std::vector<std::string> warnings;
    auto panel = app.start(&warnings);
    ASSERT_TRUE(panel);
    EXPECT_EQ(*panel->configure(std::nullopt), Config{});
    EXPECT_EQ(panel->router()->console().repo, fs::canonical(app.sample()));
    // Start never rewrites a file it could not use; the bytes stay for the user to correct.
    EXPECT_EQ(read_file(app.config_file()), c.bytes);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(std::string(kSampleFallback) + " | ")) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  // The loop checks only how a warning begins. This run pins one in full: the fixed text, the
  // separator, then the cause.
  Layout app;
  std::vector<std::string> warnings;
  write_file(app.config_file(), R"({"repo":"/nonexistent/kestrune"})");
  app.start(&warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::string(kSampleFallback) + " | No such file or directory");
}

TEST(PanelStart, DirectoryInPlaceOfTheFile) {
  Layout app;
  // With a directory at this path there are no bytes to read, so the panel starts with the sample
  // and leaves the directory alone.
  fs::create_directories(app.config_file());
  auto panel = app.start();
  ASSERT_TRUE(panel);
  EXPECT_EQ(*panel->configure(std::nullopt), Config{});
  EXPECT_TRUE(fs::is_directory(app.config_file()));
}

TEST(PanelStart, FailsWithoutItsDirectoriesOrTheSample) {
  Layout app;
  // Both directory arguments may carry a failure instead of a path, and create hands that failure
  // back with its text unchanged.
  auto no_resources = Panel::create(kestrune::fail("no resource directory"), app.data());
  ASSERT_FALSE(no_resources);
  EXPECT_EQ(no_resources.error().message, "no resource directory");
  auto no_data = Panel::create(app.resources(), kestrune::fail("no data directory"));
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message, "no data directory");

  // With the sample gone there is nothing to fall back to: the stored configuration fails to
  // build, the sample fails too, and create returns an error instead of a panel.
  fs::remove_all(app.sample());
  write_file(app.config_file(), R"({"repo":"/nonexistent/kestrune"})");
  auto no_sample = Panel::create(app.resources(), app.data());
  ASSERT_FALSE(no_sample);
  EXPECT_EQ(no_sample.error().message, "No such file or directory");
}

// A sparse tebibyte claims more memory than the machine has: reading it whole would throw.
TEST(PanelStart, HugeIdentityIsABuildFailureNotTheEnd) {
  Layout app;
  auto huge = app.workspace("huge");
  write_file(huge / ".kestrune/identity.json", "{}");
  // Growing the file this way sets its size without writing data. The cast is needed because
  // shifting a plain int by 40 bits is undefined.
  fs::resize_file(huge / ".kestrune/identity.json", std::uintmax_t{1} << 40);

  write_file(app.config_file(), *to_json(live(huge)));
  std::vector<std::string> warnings;
  auto panel = app.start(&warnings);
  ASSERT_TRUE(panel);
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(kSampleFallback) + " | file too large"});
  EXPECT_EQ(panel->router()->console().repo, fs::canonical(app.sample()));

  // The same failure that start turns into a warning and a fallback is returned to the caller
  // here, since a running console already exists.
  auto chosen = panel->configure(live(huge));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "file too large");
  // Without endpoints an identity is optional, and the panel still takes changes.
  auto unenrolled = panel->configure(Config{huge.native(), {}, {}, {}});
  ASSERT_TRUE(unenrolled) << unenrolled.error().message;
  EXPECT_EQ(panel->router()->console().workspace_id, web::kUnenrolledWorkspace);
}

TEST(Configure, EmptyConfigurationBuildsTheSampleAndWritesTheFile) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  auto before = panel->router();
  EXPECT_EQ(*panel->configure(Config{}), Config{});
  EXPECT_EQ(read_file(app.config_file()), kNullFile);
  // The file is written under this temporary name first, so a successful call must leave no trace
  // of it.
  EXPECT_FALSE(fs::exists(app.data() / "kestrune.json.tmp"));
  EXPECT_NE(panel->router(), before) << "an equal configuration is still rebuilt and swapped";
}

TEST(Configure, CreatesTheDataDirectory) {
  Layout app;
  // A missing data directory does not stop the start; the first configure that stores something
  // creates it.
  fs::remove_all(app.data());
  auto panel = app.start();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->configure(Config{}));
  EXPECT_EQ(read_file(app.config_file()), kNullFile);
}

TEST(Configure, RefusalsChangeNeitherFileNorConsole) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  // A configuration other than the default is made active first, so a refusal that fell back to
  // the sample would be noticed.
  auto good = Config{app.workspace("good").native(), {}, {}, {}};
  ASSERT_TRUE(panel->configure(good));
  const auto file = read_file(app.config_file());
  const auto router = panel->router();

  auto unenrolled = app.workspace("unenrolled");
  struct Case {
    std::string_view name;
    Config config;
    std::string want;
  };
  // Some rows also fix the order of checks: the missing source root comes with a single endpoint,
  // yet the path error wins over kOneEndpoint. In the NUL rows the part before the NUL is the
  // existing sample folder, so a path cut there would be accepted; the whole string has to be
  // examined.
  const Case table[] = {
      {"nomad alone", Config{{}, {}, "http://127.0.0.1:4646", {}}, std::string(kOneEndpoint)},
      {"consul alone", Config{{}, {}, {}, "http://127.0.0.1:8500"}, std::string(kOneEndpoint)},
      {"missing source root before the endpoints",
       Config{"/nonexistent/kestrune", {}, "http://127.0.0.1:4646", {}},
       "No such file or directory"},
      {"missing execution root", Config{{}, "/nonexistent/kestrune", {}, {}},
       "No such file or directory"},
      {"endpoint without a scheme", Config{{}, {}, "127.0.0.1:4646", "http://127.0.0.1:8500"},
       std::string(kBadEndpoint)},
      {"bad consul after a good nomad",
       Config{{}, {}, "http://127.0.0.1:4646", "http://a@127.0.0.1:8500"},
       std::string(kBadEndpoint)},
      {"endpoints without an identity", live(unenrolled), "No such file or directory"},
      {"source root cut short by a NUL",
       Config{app.sample().native() + std::string("\0/x", 3), {}, {}, {}},
       "path holds a NUL byte"},
      {"execution root cut short by a NUL",
       Config{{}, app.sample().native() + std::string("\0/x", 3), {}, {}},
       "path holds a NUL byte"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto got = panel->configure(c.config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    // Checked after each row and not once at the end, so the row that caused a change is the one
    // that fails.
    EXPECT_EQ(read_file(app.config_file()), file);
    EXPECT_EQ(panel->router(), router);
    EXPECT_EQ(*panel->configure(std::nullopt), good);
  }
}

TEST(Configure, WorkspaceIdAndRoots) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);

  // A folder without an identity is accepted as long as no endpoints are given.
  auto plain = app.workspace("plain");
  ASSERT_TRUE(panel->configure(Config{plain.native(), {}, {}, {}}));
  EXPECT_EQ(panel->router()->console().workspace_id, web::kUnenrolledWorkspace);

  // Without `root` the identity is read from the source root.
  auto enrolled = app.workspace("enrolled", kUpperId);
  ASSERT_TRUE(panel->configure(Config{enrolled.native(), {}, {}, {}}));
  EXPECT_EQ(panel->router()->console().workspace_id, kLowerId);

  // With `root` it is read from there and not from the source root.
  ASSERT_TRUE(panel->configure(Config{enrolled.native(), plain.native(), {}, {}}));
  EXPECT_EQ(panel->router()->console().workspace_id, web::kUnenrolledWorkspace);
  // Endpoints need an identity in the execution root. The source root is enrolled, but plain is
  // not, so the pair is refused.
  EXPECT_FALSE(panel->configure(
      Config{enrolled.native(), plain.native(), "http://127.0.0.1:1", "http://127.0.0.1:2"}));
}

TEST(Configure, StoresPathsAsGivenAndServesThemCanonical) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  auto real = app.workspace("real");
  fs::create_directory_symlink(real, app.base() / "link");
  // The path goes through the link, up to the base and through the link again, so it resolves to
  // real while its text differs. The text is what gets stored and returned; the resolved path is
  // what the console serves.
  const std::string given = (app.base() / "link" / ".." / "link").native();
  auto applied = panel->configure(Config{given, {}, {}, {}});
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->repo, given);
  EXPECT_EQ(panel->router()->console().repo, real);
  EXPECT_EQ(read_file(app.config_file()),
            "{\"repo\":\"" + given + "\",\"root\":null,\"nomad\":null,\"consul\":null}");
}

TEST(Configure, FailedWriteLeavesFileAndConsole) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->configure(Config{}));
  auto router = panel->router();
  // A directory under the temporary file's name makes opening it for writing fail. The
  // configuration itself is valid, so the failure comes from storing and shows that the router is
  // not swapped before the file is written.
  fs::create_directory(app.data() / "kestrune.json.tmp");
  auto got = panel->configure(Config{app.workspace("w").native(), {}, {}, {}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Is a directory");
  EXPECT_EQ(read_file(app.config_file()), kNullFile);
  EXPECT_EQ(panel->router(), router);
  EXPECT_EQ(*panel->configure(std::nullopt), Config{});
}

// Whichever call finishes last may win, but file, active configuration and router must all come
// from the same call. Only b is enrolled, so a mix of the two also shows in the workspace id.
TEST(Configure, RacingCallsEndConsistent) {
  Layout app;
  auto panel = app.start();
  ASSERT_TRUE(panel);
  const Config a{app.workspace("a").native(), {}, {}, {}};
  const Config b{app.workspace("b", kUpperId).native(), {}, {}, {}};
  // Repeated because a single round may happen to run the two calls one after the other.
  for (int round = 0; round < 20; ++round) {
    std::thread one([&] { EXPECT_TRUE(panel->configure(a)); });
    std::thread two([&] { EXPECT_TRUE(panel->configure(b)); });
    one.join();
    two.join();
    // Read after both joins, when no call can still change the panel, so the checks below compare
    // one settled state.
    auto active = *panel->configure(std::nullopt);
    ASSERT_TRUE(active == a || active == b);
    EXPECT_EQ(read_file(app.config_file()), *to_json(active));
    EXPECT_EQ(panel->router()->console().repo, fs::canonical(*active.repo));
    EXPECT_EQ(panel->router()->console().workspace_id,
              active == b ? kLowerId : web::kUnenrolledWorkspace);
  }
}

}  // namespace
