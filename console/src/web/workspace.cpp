#include "console/src/web/workspace.hpp"

#include "console/src/inventory/inventory.hpp"
#include "console/src/workspace/workspace.hpp"

namespace kestrune::web {

// The reads are bounded by their own limits, so they run inline on the worker.
asio::awaitable<Response> workspace_list(const Call& call) {
  auto names = workspace::list(call.console->repo);
  if (!names) co_return empty_answer(http::status::service_unavailable);
  co_return json_answer(inventory::dump_json(inventory::Json(std::move(*names))));
}

asio::awaitable<Response> workspace_file(const Call& call) {
  auto query = source_query(call.query);
  if (!query) co_return rejection(http::status::bad_request, query.error());
  auto text = workspace::read(call.console->repo, query->path);
  if (!text) co_return empty_answer(http::status::not_found);
  co_return bytes_answer(kTextPlain, std::move(*text));
}

}  // namespace kestrune::web
