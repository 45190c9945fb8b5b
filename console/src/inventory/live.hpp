// The live scheduler read: Nomad nodes, jobs and allocations and the Consul catalog, each through
// the blocking-query cache, appended to the snapshot being assembled. A source that fails leaves
// its diagnostic line; only an answer of the wrong shape fails the whole read.
#pragma once

#include "console/src/inventory/inventory.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace kestrune::inventory {

class Answer;

struct LiveSource {
  bool nomad;  // false: the Consul origin
  std::string_view path;
  std::string_view token_variable;
  std::string_view token_header;
  std::string_view kind;
};

inline constexpr LiveSource kLiveSources[] = {
    {true, "/v1/nodes", "NOMAD_TOKEN", "X-Nomad-Token", "nomad-node"},
    {true, "/v1/jobs", "NOMAD_TOKEN", "X-Nomad-Token", "nomad-job"},
    {true, "/v1/allocations", "NOMAD_TOKEN", "X-Nomad-Token", "nomad-allocation"},
    {false, "/v1/catalog/services", "CONSUL_HTTP_TOKEN", "X-Consul-Token", "consul-service"},
};

inline constexpr std::string_view kUnavailableSuffix =
    ": unavailable or denied; source declarations remain unverified";
inline constexpr std::string_view kNotAnOrigin = "endpoint must be an origin";
inline constexpr std::string_view kExplicitScope = "enroll one explicit namespace and region";
inline constexpr std::string_view kInvalidNomadList = "invalid Nomad list";
inline constexpr std::string_view kInvalidConsulCatalog = "invalid Consul catalog";

// Appends one source's answer to the snapshot, or fails on the wrong shape.
Result<void> append_items(Snapshot& snapshot, std::string_view kind, const Answer& answer,
                          std::string_view nomad_namespace, std::string_view region);

}  // namespace kestrune::inventory
