// The ssh transport: the target record, the option words every ssh command line shares, the
// quoting that turns a user's path into a remote shell word, and `ssh_output`, which runs one
// non-interactive remote command under a time limit and an output cap. The program opens no
// network connection itself; everything goes through the system's ssh, found on the search path.
#pragma once

#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::terminal {

constexpr std::string_view kBadTarget =
    "Enter an SSH host, alias or user@host and a port from 1 to 65535";
constexpr std::string_view kSshFailed =
    "SSH file operation failed. Verify the host key in the terminal and check SSH key "
    "authentication and path permissions.";
constexpr std::string_view kSshTimedOut = "SSH file operation timed out";
constexpr std::string_view kUploadCrashed = "Could not upload file";
constexpr std::string_view kReadCrashed = "Could not read SSH output";
constexpr std::string_view kSshTooLarge = "SSH output exceeds 1 MiB";
// A C string would silently act on the part before the NUL.
constexpr std::string_view kNulInArgument = "Paths and arguments cannot contain a NUL character";

constexpr std::chrono::seconds kSshLimit{15};
constexpr std::chrono::milliseconds kSshPoll{25};
constexpr std::size_t kMaxSshOutputBytes = 1048576;

struct Server {
  std::string destination;
  std::optional<std::uint16_t> port;

  std::vector<std::string> args() const;
  // The destination unchanged, or kBadTarget: it must not be able to pass as an ssh option.
  Result<std::string> target() const;
};

// Reads a command argument: an object (unknown keys ignored, repeated keys refused) or a
// two-element array; JSON null is the local machine. The text form sees repeated keys, which a
// parsed value has already lost; a parsed value comes with the keys that were given twice in it.
Result<std::optional<Server>> parse_server(std::string_view json_text);
Result<std::optional<Server>> read_server(const nlohmann::json& value,
                                          std::span<const std::string> repeated = {});

bool holds_nul(std::string_view text);

// One shell word whose value is `text` for a POSIX shell and for fish alike, since sshd hands the
// remote command line to the user's login shell, whatever that is.
std::string shell_quote(std::string_view text);
std::string remote_path(std::string_view path);
std::string remote_directory(std::string_view path);

// Blocks the calling thread (run it on the blocking pool) for at most about kSshLimit.
Result<std::string> ssh_output(const Server& server, std::string_view command,
                               std::optional<std::string_view> input);

}  // namespace kestrune::terminal
