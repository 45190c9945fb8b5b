// The console's snapshot: the built-in sample without endpoints; with them the declared pod
// source, then the live read, systemd, Podman and Fabio, one after another, each only appending.
// Also the "/api/cache" answer, which follows the same mode.
#pragma once

#include "console/src/inventory/inventory.hpp"
#include "console/src/web/web.hpp"

#include <chrono>
#include <string_view>

namespace kestrune::web {

inline constexpr std::chrono::seconds kPodmanDeadline{10};
inline constexpr std::string_view kPodmanDeadlineLine = "Podman observation deadline/unavailable";
inline constexpr std::string_view kFabioLine = "Fabio routes unavailable or denied";

// `systemctl` is the program the systemd stage runs; tests hand in a stand-in.
asio::awaitable<Result<inventory::Snapshot>> assemble_snapshot(
    std::shared_ptr<const Console> console, std::string systemctl = "/usr/bin/systemctl");

asio::awaitable<Response> cache_status(const Call& call);

}  // namespace kestrune::web
