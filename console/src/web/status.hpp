// "/api/status" and "/api/snapshot": the console's mode and identity, and the inventory graph.
#pragma once

#include "console/src/inventory/inventory.hpp"
#include "console/src/web/web.hpp"

namespace kestrune::web {

inline constexpr std::string_view kBlueprintName = "docs/VELVANE_HOME_CONSOLE_BLUEPRINT.md";
inline constexpr std::string_view kKubeReadVariable = "KESTRUNE_KUBE_READ";

// Built afresh for each request: the environment is read each time.
inventory::Json status_of(const Console& console);
asio::awaitable<Response> status(const Call& call);

// The snapshot of a console: the built-in sample without endpoints.
asio::awaitable<Result<inventory::Snapshot>> assemble_snapshot(std::shared_ptr<const Console> console);

// 200 with the snapshot JSON; an assembly failure is an empty 503, not logged.
Response snapshot_answer(inventory::Snapshot snapshot);
asio::awaitable<Response> snapshot(const Call& call);

}  // namespace kestrune::web
