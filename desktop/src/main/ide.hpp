// The IDE window and proposal saving. A loopback http IDE opens in its own window, which may only
// navigate within http on 127.0.0.1; any other acceptable address goes to the system browser.
// A proposal is written where the user chose in the save dialog, and flushed before success is
// reported.
#pragma once

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::desktop {

inline constexpr std::string_view kInvalidIdeUrl = "Invalid IDE URL";
inline constexpr std::string_view kNotCapabilityUrl = "Use an HTTP(S) capability URL without credentials";
inline constexpr std::string_view kProposalTooLarge = "Proposal exceeds 1 MiB";
inline constexpr std::string_view kIdeWindow = "workspace-ide";
inline constexpr std::string_view kIdeTitle = "Kestrune Workspace IDE";
inline constexpr std::string_view kDefaultProposalName = "proposal.txt";
inline constexpr std::size_t kMaxProposalBytes = 1048576;

struct IdeTarget {
  url::Url url;
  bool in_window = false;  // http on 127.0.0.1: the IDE window, else the system browser
};
Result<IdeTarget> ide_target(std::string_view text);
// The IDE window's navigation filter.
bool ide_navigation_allowed(std::string_view target);

boost::asio::awaitable<Result<void>> open_ide(shell::App& app, std::string url);

// The last normal component of `name` read as a path, or "proposal.txt".
std::string suggested_file_name(std::string_view name);
// Creates or truncates the file, writes the text and flushes it to disk.
Result<void> write_proposal(const std::filesystem::path& path, std::string_view text);

// true when written, false when the user cancelled the dialog.
boost::asio::awaitable<Result<bool>> save_proposal(shell::App& app, std::string name, std::string text);

}  // namespace kestrune::desktop
