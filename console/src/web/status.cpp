/*
 * Answers the two routes that describe the console: a status object with a fixed set of keys, and
 * the snapshot, which runs from assemble_snapshot through snapshot_answer. The Console's optional
 * endpoints steer both, since without them the mode is "fixture" and the sample is served.
 */
#include "console/src/web/status.hpp"

#include <cstdlib>

namespace kestrune::web {

inventory::Json status_of(const Console& console) {
  // The view covers a whole literal, so data() ends in a NUL as getenv needs. Unset or "true"
  // leaves kubernetes_enabled false.
  const char* kube = std::getenv(kKubeReadVariable.data());
  return inventory::Json{
      {"blueprint", kBlueprintName},
      {"engine", "not attached"},
      {"execution", "CLI saved-plan only"},
      {"kubernetes_compiled", true},
      {"kubernetes_enabled", kube != nullptr && std::string_view(kube) == "1"},
      {"mode", console.endpoints ? "live-read" : "fixture"},
      {"workspace_id", console.workspace_id},
  };
}

asio::awaitable<Response> status(const Call& call) {
  co_return json_answer(inventory::dump_json(status_of(*call.console)));
}

asio::awaitable<Result<inventory::Snapshot>> assemble_snapshot(
    std::shared_ptr<const Console> console) {
  if (!console->endpoints) co_return inventory::Snapshot::fixture();
  co_return fail("the live snapshot is not assembled by this build");
}

Response snapshot_answer(inventory::Snapshot snapshot) {
  return json_answer(inventory::to_json(snapshot));
}

asio::awaitable<Response> snapshot(const Call& call) {
  auto snapshot = co_await assemble_snapshot(call.console);
  if (!snapshot) co_return empty_answer(http::status::service_unavailable);
  co_return snapshot_answer(std::move(*snapshot));
}

}  // namespace kestrune::web
