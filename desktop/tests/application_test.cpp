// The fixed application record: what the window, the grants and the icon must be for the pages
// and the shell to work together.
#include "desktop/src/main/application.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using namespace kestrune;
using namespace kestrune::desktop;

// A grant joins a command to a window label: the same command that passes for "main" is refused
// for the other label.
TEST(Application, GrantsTheDesktopCommandsAndTheFolderPickerToTheMainWindowOnly) {
  auto g = grants();
  for (auto command : kDesktopCommands) {
    EXPECT_TRUE(g.allows(command, "main")) << command;
    EXPECT_FALSE(g.allows(command, "workspace-ide")) << command;
  }
  EXPECT_TRUE(g.allows("plugin:dialog|open", "main"));
  EXPECT_FALSE(g.allows("plugin:dialog|open", "workspace-ide"));
  // Near misses must fail: sibling commands of the same plugins, a different case, a trailing
  // space and the empty name show that names match exactly.
  for (auto refused : {"plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
                       "plugin:opener|open_url", "plugin:opener|open_path", "Configure",
                       "configure ", "core:window|close", ""})
    EXPECT_FALSE(g.allows(refused, "main")) << refused;
}

TEST(Application, WindowPolicyHasItsFiveDirectivesAndTakesTheStoreDigests) {
  EXPECT_TRUE(std::string_view(kWindowPolicy)
                  .starts_with("default-src 'self'; script-src 'self'; style-src 'self' "
                               "'unsafe-inline'; connect-src 'self' ipc:"));
  // The digests follow 'self' inside script-src, in the order given, and the comparison of the
  // whole text shows that no other directive changes.
  auto with = shell::with_script_sources(kWindowPolicy, {"'sha256-a'", "'sha256-b'"});
  EXPECT_EQ(with,
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' "
            "'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost; frame-src kestrune: "
            "http://kestrune.localhost https://kestrune.localhost");
}

TEST(Application, MainWindowRecord) {
  auto w = main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kestrune");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.size.width, w.size.height), std::make_tuple(1440, 960));
  // Stops the test here if the optional is empty, before the next line dereferences it.
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(std::tie(w.min_size->width, w.min_size->height), std::make_tuple(1000, 680));
  ASSERT_TRUE(w.background);
  EXPECT_EQ(std::make_tuple(w.background->red, w.background->green, w.background->blue,
                            w.background->alpha),
            std::make_tuple(7, 9, 13, 255));
}

TEST(Application, IconIsOpaqueInThreeColours) {
  auto icon = window_icon();
  ASSERT_EQ(icon.width, 512);
  ASSERT_EQ(icon.height, 512);
  // 512 x 512 pixels of four bytes make 1048576. Asserting it keeps the loop below within the
  // data.
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  std::set<std::tuple<int, int, int>> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    colours.emplace(icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]);
  }
  // Comparing whole sets fails on a missing colour and equally on an extra one, such as a blended
  // edge pixel.
  EXPECT_EQ(colours, (std::set<std::tuple<int, int, int>>{
                         {0x16, 0x10, 0x0e}, {0x6e, 0x3c, 0x25}, {0xed, 0xc9, 0x94}}));
}
