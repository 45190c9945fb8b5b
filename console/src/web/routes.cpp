#include "console/src/web/pages.hpp"
#include "console/src/web/status.hpp"
#include "console/src/web/web.hpp"

namespace kestrune::web {

// Registration order:
//   /  /app.js  /style.css  /vendor/cytoscape.min.js  /vendor/monaco/vs/*path  /blueprint
//   /api/snapshot  /api/operations  /api/cache  /api/workspace  /api/workspace/file
//   /api/kubernetes  /api/intent  /api/status
// A module adds its route as one line at its place; its handler lives in its own file.
std::vector<Route> console_routes() {
  using http::verb;
  return {
      {"/", verb::get, fixed_page("index.html", "text/html; charset=utf-8")},
      {"/app.js", verb::get, fixed_page("app.js", "text/javascript")},
      {"/style.css", verb::get, fixed_page("style.css", "text/css")},
      {"/vendor/cytoscape.min.js", verb::get,
       fixed_page("vendor/cytoscape.min.js", "text/javascript")},
      {"/vendor/monaco/vs/*path", verb::get, editor_file},
      {"/blueprint", verb::get, fixed_page("blueprint.md", kTextPlain)},
      {"/api/snapshot", verb::get, snapshot},
      {"/api/status", verb::get, status},
  };
}

SharedRouter router_with_assets(Console console, OperationRoot operation_root,
                                AssetRoot asset_root) {
  return make_router(console_routes(), std::move(console), std::move(operation_root),
                     std::move(asset_root));
}

}  // namespace kestrune::web
