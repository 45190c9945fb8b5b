/*
 * Reads Fabio's route table over HTTP and appends one resource per route to a snapshot. fabio
 * checks the origin, fetches the table through LiveClient and has Answer check the body;
 * append_routes then turns each element into a resource. The resources are gathered in a local
 * list and moved into the snapshot once every element has been read.
 */
#include "console/src/inventory/fabio.hpp"

#include "console/src/inventory/answer.hpp"
#include "console/src/inventory/client.hpp"
#include "platform/url.hpp"

#include <array>

namespace kestrune::inventory {

namespace {

// Every route or none: a failure appends nothing.
Result<void> append_routes(Snapshot& snapshot, const Answer& table) {
  // A null table counts as an empty one and succeeds; an object or a plain value is refused.
  if (table.shape() == Answer::Shape::null) return {};
  if (table.shape() != Answer::Shape::list) return fail(std::string(kInvalidFabioTable));
  if (table.size() > kMaxFabioRoutes) return fail(std::string(kTooManyFabioRoutes));
  static constexpr std::array<std::string_view, 4> keys = {"host", "path", "service", "weight"};
  // Each name is the index of its key in keys, and pick fills route in that same order, so the two
  // lists must change together.
  enum { kHost, kPath, kService, kWeight };
  Reader reader;
  std::array<Picked, 4> route;
  std::vector<Resource> routes;
  routes.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto read = reader.pick(table, i, keys, route);
    if (!read) return read.error();
    // Keys in byte order, `provenance` among them.
    std::string data = "{";
    // The order of the calls below is the key order that JsonText::verbatim demands. A size of 1
    // means only the brace is there, so the first member gets no comma.
    auto add = [&](std::string_view key, std::string_view json) {
      if (data.size() > 1) data += ',';
      data.append("\"").append(key).append("\":").append(json);
    };
    if (route[kHost].present) add("host", route[kHost].json);
    if (route[kPath].present) add("path", route[kPath].json);
    add("provenance", R"("Fabio /api/routes")");
    if (route[kService].present) add("service", route[kService].json);
    if (route[kWeight].present) add("weight", route[kWeight].json);
    data += '}';
    // A service that is not a string still goes into data as written; only the label falls back.
    // Both copy out of route, whose views end at the next pick.
    std::string label = route[kService].string ? std::string(*route[kService].string) : "Fabio route";
    // The id uses the place in the table, so two identical routes still get different ids, such as
    // fabio-route/0 and fabio-route/1.
    routes.push_back({"fabio-route/" + std::to_string(i), "fabio-route", std::move(label),
                      "observed", JsonText::verbatim(std::move(data))});
  }
  snapshot.resources.reserve(snapshot.resources.size() + routes.size());
  for (auto& r : routes) snapshot.resources.push_back(std::move(r));
  return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> fabio(Snapshot& snapshot, std::string origin_text) {
  auto origin = url::parse(origin_text);
  if (!origin) co_return origin.error();
  // The join with "/api/routes" below replaces any path and query, so an origin that carries one
  // is refused rather than silently cut.
  bool root_path = !origin->has_opaque_path() && origin->pathname() == "/";
  if ((origin->scheme != "http" && origin->scheme != "https") || !root_path || origin->query ||
      origin->fragment || origin->has_credentials() || !origin->host)
    co_return fail(std::string(kExpectedFabioOrigin));
  auto client = LiveClient::build();
  if (!client) co_return client.error();
  auto routes = url::parse("/api/routes", &*origin);
  if (!routes) co_return routes.error();
  HttpTarget target{routes->scheme == "https", routes->host->text,
                    routes->port.value_or(*url::default_port(routes->scheme)),
                    routes->pathname() + routes->search()};
  // Named: g++ 12 miscompiles a braced list or a temporary as an argument inside a co_await.
  std::vector<std::pair<std::string, std::string>> no_headers;
  std::string too_large(kFabioTooLarge);
  auto answer = co_await client->get(std::move(target), std::move(no_headers), kFabioBodyCap,
                                     std::move(too_large));
  if (!answer) co_return answer.error();
  // Statuses outside 400 to 599 go on to the parser, and the body decides.
  if (answer->status >= 400 && answer->status <= 599)
    co_return fail("HTTP status " + std::to_string(answer->status));

  auto parsed = Answer::parse(std::move(answer->body));
  if (!parsed) co_return parsed.error();
  co_return append_routes(snapshot, **parsed);
}

}  // namespace kestrune::inventory
