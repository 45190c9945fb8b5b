// "/api/workspace" and "/api/workspace/file": the source listing of the console's source root and
// one source read from it. Both answer with an empty body when they fail, never with the reason.
#pragma once

#include "console/src/web/web.hpp"

namespace kestrune::web {

// 200 with the sorted names as a JSON array; 503 when the root cannot be listed.
asio::awaitable<Response> workspace_list(const Call& call);

// 200 with the source's text; 404 for any source it will not serve.
asio::awaitable<Response> workspace_file(const Call& call);

}  // namespace kestrune::web
