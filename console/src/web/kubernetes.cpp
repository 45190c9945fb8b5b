#include "console/src/web/kubernetes.hpp"

#include "console/src/kubernetes/kubernetes.hpp"

namespace kestrune::web {

asio::awaitable<Response> kubernetes(const Call& call) {
  // Decoded before the opt-in test, so a malformed query is a 400 even while reads are off.
  auto query = cluster_query(call.query);
  if (!query) co_return rejection(http::status::bad_request, query.error());
  auto reply = co_await kestrune::kubernetes::reply(std::move(query->context),
                                                    std::move(query->namespace_));
  Response response = json_answer(std::move(reply.body));
  response.result(reply.status);
  co_return response;
}

}  // namespace kestrune::web
