// "/api/intent": reads an Intent from a JSON body and answers its Decision. Nothing is executed.
#pragma once

#include "console/src/web/web.hpp"

#include <string_view>

namespace kestrune::web {

inline constexpr std::string_view kExpectedJson =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRejected = "Failed to parse the request body as JSON";
inline constexpr std::string_view kJsonDataRejected =
    "Failed to deserialize the JSON body into the target type";

// 200 with the decision; 415, 413, 400 or 422 in plain text for a body that is not an intent.
asio::awaitable<Response> intent(const Call& call);

}  // namespace kestrune::web
