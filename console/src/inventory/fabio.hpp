// The Fabio route table, read from its admin API ("/api/routes") with the live-read client: one
// resource per route, the table refused whole past 1 MiB or 2000 routes.
#pragma once

#include "console/src/inventory/inventory.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace kestrune::inventory {

inline constexpr std::size_t kFabioBodyCap = 1048576;
inline constexpr std::size_t kMaxFabioRoutes = 2000;
inline constexpr std::string_view kExpectedFabioOrigin = "expected Fabio origin";
inline constexpr std::string_view kFabioTooLarge = "Fabio response exceeds limit";
inline constexpr std::string_view kInvalidFabioTable = "invalid Fabio route table";
inline constexpr std::string_view kTooManyFabioRoutes = "too many Fabio routes";

// On failure nothing has been appended.
boost::asio::awaitable<Result<void>> fabio(Snapshot& snapshot, std::string origin);

}  // namespace kestrune::inventory
