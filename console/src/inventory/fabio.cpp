#include "console/src/inventory/fabio.hpp"

#include "console/src/inventory/client.hpp"
#include "console/src/inventory/live.hpp"
#include "platform/url.hpp"

#include <simdjson.h>

namespace kestrune::inventory {

namespace dom = simdjson::dom;

boost::asio::awaitable<Result<void>> fabio(Snapshot& snapshot, std::string origin_text) {
  auto origin = url::parse(origin_text);
  if (!origin) co_return origin.error();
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
  if (answer->status >= 400 && answer->status <= 599)
    co_return fail("HTTP status " + std::to_string(answer->status));

  dom::parser parser;
  dom::element table;
  if (auto error = parser.parse(answer->body).get(table)) co_return fail(simdjson::error_message(error));
  if (table.is_null()) co_return Result<void>{};
  dom::array list;
  if (table.get_array().get(list) != simdjson::SUCCESS) co_return fail(std::string(kInvalidFabioTable));
  if (list.size() > kMaxFabioRoutes) co_return fail(std::string(kTooManyFabioRoutes));

  std::size_t position = 0;
  for (dom::element route : list) {
    Json data = Json::object();
    std::string label = "Fabio route";
    dom::object fields;
    if (route.get_object().get(fields) == simdjson::SUCCESS) {
      for (auto field : fields) {
        if (field.key != "service" && field.key != "host" && field.key != "path" && field.key != "weight")
          continue;
        data[std::string(field.key)] = to_json(field.value);
        std::string_view service;
        if (field.key == "service")
          label = field.value.get_string().get(service) == simdjson::SUCCESS ? std::string(service)
                                                                             : "Fabio route";
      }
    }
    data["provenance"] = "Fabio /api/routes";
    snapshot.resources.push_back({"fabio-route/" + std::to_string(position++), "fabio-route",
                                  std::move(label), "observed", std::move(data)});
  }
  co_return Result<void>{};
}

}  // namespace kestrune::inventory
