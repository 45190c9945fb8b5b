// "/api/kubernetes": the opt-in pod read of one namespace, answered as JSON; every failure is a
// 503 whose `error` holds a fixed sentence, and a query without both fields is the routing
// layer's 400.
#pragma once

#include "console/src/web/web.hpp"

namespace kestrune::web {

asio::awaitable<Response> kubernetes(const Call& call);

}  // namespace kestrune::web
