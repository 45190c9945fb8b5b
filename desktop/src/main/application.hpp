// Kestrune's fixed application record: the product's identity, the main window, the window
// policy, the command grants, the icon and the page store. Built once at start-up; nothing here
// reads the environment.
#pragma once

#include "shell/app.hpp"

#include <array>
#include <string_view>

namespace kestrune::desktop {

inline constexpr std::string_view kProductName = "Kestrune";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "dev.kestrune.desktop";
inline constexpr std::string_view kDescription = "Kestrune infrastructure console";
inline constexpr std::string_view kGlobalName = "__KESTRUNE__";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPrivateScheme = "kestrune";

// Before the shell adds the page store's script digests to script-src.
inline constexpr std::string_view kWindowPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost; "
    "frame-src kestrune: http://kestrune.localhost https://kestrune.localhost";

// The permission allow-desktop-shell, in its order.
inline constexpr std::array<std::string_view, 12> kDesktopCommands = {
    "configure",        "save_proposal",   "open_ide",          "terminal_start",
    "terminal_read",    "terminal_write",  "terminal_resize",   "terminal_stop",
    "browse_directory", "workspace_home",  "read_workspace_file", "write_workspace_file"};

inline constexpr int kIconSize = 512;

shell::WindowRecord main_window();
// The desktop commands and the folder picker, each to the main window only.
shell::Grants grants();
// 512 x 512, opaque, in the three colours of the brand.
shell::Icon window_icon();
shell::AppConfig app_config(const shell::PageStore& pages);

}  // namespace kestrune::desktop
