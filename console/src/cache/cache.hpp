// The process-wide blocking-query cache between the live reads and Nomad/Consul: per distinct
// request the last parsed answer, its index and when it came. At most one exchange per partition
// at a time, none within 2 s of a success, each a blocking query (index, wait "1s"). The table is
// created on first use, never emptied, and refuses new partitions once it holds 64.
#pragma once

#include "console/src/inventory/answer.hpp"
#include "console/src/inventory/client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::cache {

inline constexpr std::size_t kPartitionLimit = 64;
inline constexpr std::chrono::seconds kReuseWindow{2};
inline constexpr std::string_view kBlockingWait = "1s";
inline constexpr std::size_t kBodyCap = 4194304;
inline constexpr std::string_view kScopeLimit = "inventory cache scope limit";
inline constexpr std::string_view kExceedsLimit = "inventory exceeds limit";

// A checked answer body. Immutable once made, so every caller shares it.
using Value = std::shared_ptr<const inventory::Answer>;

struct Entry {
  std::optional<Value> value;
  std::uint64_t index = 0;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

// The request as the live read built it: the URL's serialisation (with the read's own query pairs,
// not yet the blocking ones) and where to send it.
struct Request {
  std::string url;
  inventory::HttpTarget target;
  bool has_query = false;  // whether `url` carries a query (the blocking pairs join it with '&')
};

struct Row {
  std::optional<std::uint64_t> age_ms;
  std::uint64_t index = 0;
  std::string partition;
  std::string state;  // "fresh" or "expired"
};

// SHA-256 of "url|header|token|scope", 64 lower-case hexadecimal digits.
std::string partition_key(std::string_view url, std::string_view header, std::string_view token,
                          std::string_view scope);

// The index of an answer: X-Nomad-Index when present, else X-Consul-Index, else 0; an unusable
// value gives 0.
std::uint64_t answer_index(const inventory::HttpAnswer& answer);

boost::asio::awaitable<Result<Value>> query(const inventory::LiveClient& client, Request request,
                                            std::string_view header, std::string_view token,
                                            std::string_view scope);

boost::asio::awaitable<std::vector<Row>> status();

// The "/api/cache" answer for a console with (observed) or without (fixture) endpoints.
boost::asio::awaitable<std::string> answer(bool has_endpoints);

nlohmann::json rows_json(const std::vector<Row>& rows);

// Tests move the cache's clock forward instead of sleeping.
void advance_clock_for_testing(std::chrono::steady_clock::duration by);

}  // namespace kestrune::cache
