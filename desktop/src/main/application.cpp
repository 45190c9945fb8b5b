/*
 * Assembles the desktop application's start-up record from the constants in the header. app_config
 * is the entry point: it copies the identity and policy texts, then calls main_window, grants and
 * window_icon for the rest. The window's label and the grants both come from kMainWindow, which
 * keeps the permissions tied to that window.
 */
#include "desktop/src/main/application.hpp"

namespace kestrune::desktop {

shell::WindowRecord main_window() {
  return {.label = std::string(kMainWindow),
          .title = std::string(kProductName),
          .url = "index.html",
          .size = {1440, 960},
          .min_size = shell::Size{1000, 680},
          .background = shell::Rgba{7, 9, 13, 255},
          .navigation_filter = {}};
}

shell::Grants grants() {
  std::vector<shell::Grant> list;
  for (auto command : kDesktopCommands) list.push_back({std::string(command), {std::string(kMainWindow)}});
  list.push_back({std::string(shell::App::kDialogCommand), {std::string(kMainWindow)}});
  return shell::Grants(std::move(list));
}

shell::Icon window_icon() {
  struct Colour {
    std::uint8_t r, g, b;
  };
  constexpr Colour kBackground{0x16, 0x10, 0x0e};
  constexpr Colour kCocoa{0x6e, 0x3c, 0x25};
  constexpr Colour kCream{0xed, 0xc9, 0x94};
  shell::Icon icon{.width = kIconSize, .height = kIconSize, .rgba = {}};
  // One allocation of 512 * 512 * 4 = 1048576 bytes, filled row by row as R, G, B, A.
  icon.rgba.reserve(std::size_t(kIconSize) * kIconSize * 4);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Two bands rising to the right across the dark ground.
      int d = x + (kIconSize - 1 - y);
      // The upper bounds are exclusive. x = 0, y = 100 gives d = 411, which is cocoa; x = 100, y =
      // 0 gives 611, which is cream; 500 to 539 between them stays background.
      Colour c = d >= 360 && d < 500 ? kCocoa : d >= 540 && d < 640 ? kCream : kBackground;
      icon.rgba.insert(icon.rgba.end(), {c.r, c.g, c.b, 255});
    }
  }
  return icon;
}

shell::AppConfig app_config(const shell::PageStore& pages) {
  shell::AppConfig config;
  config.package = {.name = std::string(kProductName),
                    .version = std::string(kVersion),
                    .identifier = std::string(kIdentifier),
                    .description = std::string(kDescription),
                    .authors = {"The Kestrune developers"}};
  config.global_name = std::string(kGlobalName);
  config.policy = std::string(kWindowPolicy);
  // Only the address is kept, so the page store must outlive the configuration and whatever uses
  // it.
  config.pages = &pages;
  config.windows = {main_window()};
  config.grants = grants();
  config.icon = window_icon();
  return config;
}

}  // namespace kestrune::desktop
