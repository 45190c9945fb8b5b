// The application's home, data and resource directories under the environments a user may have.
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace kestrune::shell {
namespace {

// Keeps two states apart that the tests need: no value removes the variable, while an empty string
// sets it to empty. The copy into std::string supplies the terminating null that a string_view
// does not promise.
void set_or_clear(const char* name, std::optional<std::string_view> value) {
  if (value) ::setenv(name, std::string(*value).c_str(), 1); else ::unsetenv(name);
}

// Asks the user database and not HOME, which gives the tests an expected value that the changes to
// the environment cannot affect. Empty when there is no entry.
std::string user_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// One App serves all rows, so the data directory has to follow the environment at the time of the
// call and not at construction.
TEST(Directories, HomeAndDataFollowTheEnvironment) {
  AppConfig config;
  config.package.identifier = "org.example.T";
  App app(std::move(config));
  const std::string home = user_home();
  ASSERT_FALSE(home.empty()) << "the test needs a user database entry";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> home, xdg;
    std::string want_home, want_data;
  };
  const Case cases[] = {
      {"HOME set", "/h", std::nullopt, "/h", "/h/.local/share/org.example.T"},
      {"XDG_DATA_HOME wins", "/h", "/x/data", "/h", "/x/data/org.example.T"},
      {"relative XDG_DATA_HOME is ignored", "/h", "rel", "/h", "/h/.local/share/org.example.T"},
      {"empty XDG_DATA_HOME is ignored", "/h", "", "/h", "/h/.local/share/org.example.T"},
      {"empty HOME reads the user database", "", std::nullopt, home,
       home + "/.local/share/org.example.T"},
      {"no HOME reads the user database", std::nullopt, std::nullopt, home,
       home + "/.local/share/org.example.T"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for every row, so that no value is left from the row
    // before.
    set_or_clear("HOME", c.home);
    set_or_clear("XDG_DATA_HOME", c.xdg);
    auto h = App::home_dir();
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->string(), c.want_home) << c.name;
    auto d = app.data_dir();
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->string(), c.want_data) << c.name;
  }
}

TEST(Directories, ResourcesLieBesideTheProgramsFolder) {
  App app(AppConfig{});
  auto r = app.resource_dir();
  ASSERT_TRUE(r);
  // Both sides are normalized, so symbolic links or ".." in either path do not matter.
  EXPECT_EQ(std::filesystem::weakly_canonical(*r),
            std::filesystem::weakly_canonical(std::filesystem::path(KESTRUNE_BINARY_DIR) / "Resources"));
  EXPECT_EQ(app.data_dir().error().message, "unknown path") << "no identifier, no data directory";
}

}  // namespace
}  // namespace kestrune::shell
