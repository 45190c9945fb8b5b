#include "console/src/web/assembly.hpp"

#include "console/src/cache/cache.hpp"
#include "console/src/host/host.hpp"
#include "console/src/inventory/fabio.hpp"
#include "platform/runtime.hpp"

#include <cstdlib>

namespace kestrune::web {

namespace {

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !inventory::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

asio::awaitable<Result<inventory::Snapshot>> assemble_snapshot(std::shared_ptr<const Console> console,
                                                               std::string systemctl) {
  if (!console->endpoints) co_return inventory::Snapshot::fixture();

  // A file read never holds a runtime worker: the repository's disk may be slow or stuck.
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary in a co_await.
  auto read_declared = [repo = console->repo] { return inventory::Snapshot::marrowgleam(repo); };
  auto declared = co_await platform::on_blocking_pool(read_declared);
  if (!declared) co_return declared.error();
  inventory::Snapshot snapshot = std::move(*declared);

  auto live = co_await inventory::Snapshot::observe(snapshot, console->endpoints->nomad,
                                                    console->endpoints->consul);
  if (!live) co_return live.error();

  auto units = co_await host::scoped_units(snapshot, std::move(systemctl));
  if (!units) co_return units.error();

  if (auto podman = setting("KESTRUNE_PODMAN_BINARY")) {
    // The deadline starts now, not with the request.
    auto observed = co_await platform::with_timeout(host::observe(snapshot, *podman), kPodmanDeadline);
    if (!observed || !*observed) snapshot.diagnostics.emplace_back(kPodmanDeadlineLine);
  }

  if (auto origin = setting("KESTRUNE_FABIO_ORIGIN")) {
    auto routes = co_await inventory::fabio(snapshot, *origin);
    if (!routes) snapshot.diagnostics.emplace_back(kFabioLine);
  }
  co_return snapshot;
}

asio::awaitable<Response> cache_status(const Call& call) {
  co_return json_answer(co_await cache::answer(call.console->endpoints.has_value()));
}

}  // namespace kestrune::web
