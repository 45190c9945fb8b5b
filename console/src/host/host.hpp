// Observers of the machine the console runs on, both opt-in: enrolled systemd units read through
// systemctl, and the local Podman pod through `pod inspect`. Each child gets an explicit argument
// vector, the null device for input and errors, and is killed when its time passes or its owner
// lets go.
#pragma once

#include "console/src/inventory/inventory.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::host {

inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::size_t kMaxUnits = 16;
inline constexpr std::size_t kMaxUnitName = 128;
inline constexpr std::size_t kSystemctlOutputCap = 131072;
inline constexpr std::size_t kPodmanOutputCap = 1048576;
inline constexpr std::chrono::seconds kChildDeadline{10};
inline constexpr std::string_view kUnitProperties =
    "--property=Id,LoadState,ActiveState,SubState,MainPID,Result,SourcePath";

inline constexpr std::string_view kExplicitScope = "explicit systemd scope required";
inline constexpr std::string_view kTooManyUnits = "too many enrolled units";
inline constexpr std::string_view kInvalidUnit = "invalid enrolled unit";
inline constexpr std::string_view kSystemctlTooLarge = "systemctl response exceeds limit";
inline constexpr std::string_view kSystemctlDenied = "systemctl unavailable or denied";
inline constexpr std::string_view kSystemctlDeadline = "systemctl deadline";
inline constexpr std::string_view kEnrollPodman = "enroll installed Podman binary";
inline constexpr std::string_view kPodmanTooLarge = "Podman response too large";
inline constexpr std::string_view kPodmanDenied = "Podman denied, missing pod or unavailable";
inline constexpr std::string_view kEmptyInspect = "empty Podman inspect";
inline constexpr std::string_view kUnexpectedPod = "unexpected observed pod identity";
inline constexpr std::string_view kMissingContainerId = "missing container ID";
inline constexpr std::string_view kPodmanUnavailable =
    "Podman observation unavailable, missing or denied; declarations remain unverified";

enum class Scope { system, user };

bool valid_unit_name(std::string_view name);

// key=value lines as `systemctl show` prints them; later keys win.
inventory::Json unit_properties(std::string_view text);

// `program` is the systemctl to run; tests hand in a stand-in.
boost::asio::awaitable<Result<std::string>> systemctl(Scope scope, std::vector<std::string> args,
                                                      std::string program = std::string(kSystemctl));

boost::asio::awaitable<Result<void>> scoped_units(inventory::Snapshot& snapshot,
                                                  std::string program = std::string(kSystemctl));

boost::asio::awaitable<Result<void>> observe(inventory::Snapshot& snapshot, std::string binary);

}  // namespace kestrune::host
