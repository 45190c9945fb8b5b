#include "console/src/inventory/live.hpp"

#include "console/src/cache/cache.hpp"
#include "console/src/inventory/client.hpp"
#include "platform/url.hpp"

#include <cstdlib>

#include <simdjson.h>

#include <array>

namespace kestrune::inventory {

namespace dom = simdjson::dom;

namespace {

constexpr std::array<std::string_view, 8> kKeptKeys = {
    "ID", "Name", "Status", "ClientStatus", "NodeID", "JobID", "Datacenter", "ModifyIndex"};

std::optional<std::string_view> as_string(dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return s;
  return std::nullopt;
}

void append_item(Snapshot& snapshot, std::string_view kind, dom::element element,
                 std::string_view nomad_namespace, std::string_view region) {
  std::optional<std::string_view> id_text, name, client_status, status, node, job;
  Json data = Json::object();
  dom::object item;
  if (element.get_object().get(item) == simdjson::SUCCESS) {
    // One pass over the item's fields; a repeated key keeps its last value, as a map would.
    for (auto field : item) {
      auto key = field.key;
      if (std::find(kKeptKeys.begin(), kKeptKeys.end(), key) == kKeptKeys.end()) continue;
      data[std::string(key)] = to_json(field.value);
      auto text = as_string(field.value);
      if (key == "ID") id_text = text;
      else if (key == "Name") name = text;
      else if (key == "Status") status = text;
      else if (key == "ClientStatus") client_status = text;
      else if (key == "NodeID") node = text;
      else if (key == "JobID") job = text;
    }
  }
  std::string tail = id_text ? std::string(*id_text) : std::string("unknown");
  std::string id;
  id.reserve(kind.size() + 1 + tail.size());
  id.append(kind).append("/").append(tail);
  if (kind == "nomad-allocation") {
    if (node) snapshot.edges.push_back({"nomad-node/" + std::string(*node), id, "scheduled (observed)"});
    if (job) snapshot.edges.push_back({"nomad-job/" + std::string(*job), id, "owns (observed)"});
  }
  if (kind.starts_with("nomad-")) {
    data["namespace"] = std::string(nomad_namespace);
    data["region"] = std::string(region);
  }
  std::string label = name ? std::string(*name) : tail;
  std::string state = client_status ? std::string(*client_status)
                      : status      ? std::string(*status)
                                    : std::string("observed");
  snapshot.resources.push_back({std::move(id), std::string(kind), std::move(label),
                                std::move(state), std::move(data)});
}

}  // namespace

Json to_json(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      for (dom::element e : dom::array(value)) out.push_back(to_json(e));
      return out;
    }
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      for (auto field : dom::object(value)) out[std::string(field.key)] = to_json(field.value);
      return out;
    }
    case dom::element_type::INT64: return int64_t(value);
    case dom::element_type::UINT64: return uint64_t(value);
    case dom::element_type::DOUBLE: return double(value);
    case dom::element_type::STRING: return std::string(std::string_view(value));
    case dom::element_type::BOOL: return bool(value);
    case dom::element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

Result<void> append_items(Snapshot& snapshot, std::string_view kind, dom::element answer,
                          std::string_view nomad_namespace, std::string_view region) {
  if (kind == "consul-service") {
    dom::object catalog;
    if (answer.get_object().get(catalog) != simdjson::SUCCESS)
      return fail(std::string(kInvalidConsulCatalog));
    // Byte order of the service names, whatever order the server wrote them in.
    std::vector<std::string_view> names;
    for (auto field : catalog) names.push_back(field.key);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto name : names) {
      std::string id = "consul-service/" + std::string(name);
      snapshot.resources.push_back({id, "consul-service", std::string(name), "observed",
                                    Json{{"ID", std::string(name)}, {"Name", std::string(name)}}});
    }
    return {};
  }
  dom::array list;
  if (answer.get_array().get(list) != simdjson::SUCCESS) return fail(std::string(kInvalidNomadList));
  for (dom::element item : list) append_item(snapshot, kind, item, nomad_namespace, region);
  return {};
}

namespace {

// Unset and not-UTF-8 read alike.
std::optional<std::string> setting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<url::Url> origin_of(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return parsed.error();
  const auto& u = *parsed;
  bool root_path = !u.has_opaque_path() && u.pathname() == "/";
  if ((u.scheme != "http" && u.scheme != "https") || !root_path || u.query || u.fragment ||
      u.has_credentials() || !u.host)
    return fail(std::string(kNotAnOrigin));
  return parsed;
}

// Everything up to the cache call; a failure here is the source's diagnostic line.
Result<cache::Request> source_request(const LiveSource& source, std::string_view origin_text,
                                      std::string& scope) {
  auto origin = origin_of(origin_text);
  if (!origin) return origin.error();
  auto nomad_namespace = setting("NOMAD_NAMESPACE").value_or("default");
  auto region = setting("NOMAD_REGION").value_or("global");
  if (nomad_namespace.empty() || nomad_namespace == "*" || region.empty() || region == "*")
    return fail(std::string(kExplicitScope));
  auto joined = url::parse(source.path, &*origin);
  if (!joined) return joined.error();
  if (source.nomad) {
    url::append_query_pairs(*joined, {{"namespace", nomad_namespace}, {"region", region}});
  } else if (auto dc = setting("CONSUL_DATACENTER")) {
    url::append_query_pairs(*joined, {{"dc", *dc}});
  }
  scope = nomad_namespace + "/" + region;
  cache::Request request;
  request.url = joined->href();
  request.target.tls = joined->scheme == "https";
  request.target.host = joined->host->text;
  request.target.port = joined->port.value_or(*url::default_port(joined->scheme));
  request.target.path_and_query = joined->pathname() + joined->search();
  request.has_query = joined->query.has_value();
  return request;
}

}  // namespace

boost::asio::awaitable<Result<void>> Snapshot::observe(Snapshot& snapshot, std::string nomad,
                                                       std::string consul) {
  snapshot.mode = "live-read";
  auto client = LiveClient::build();
  if (!client) co_return client.error();
  for (const auto& source : kLiveSources) {
    std::string scope;
    auto request = source_request(source, source.nomad ? nomad : consul, scope);
    bool read = false;
    cache::Value body;
    if (request) {
      auto token = setting(source.token_variable).value_or("");
      auto got =
          co_await cache::query(*client, std::move(*request), source.token_header, token, scope);
      if (got) {
        body = std::move(*got);
        read = true;
      }
    }
    if (!read) {
      snapshot.diagnostics.push_back(std::string(source.kind) + std::string(kUnavailableSuffix));
      continue;
    }
    // The namespace and region are read again for the data, as the environment may have moved.
    auto nomad_namespace = setting("NOMAD_NAMESPACE").value_or("default");
    auto region = setting("NOMAD_REGION").value_or("global");
    auto appended = append_items(snapshot, source.kind, body->root(), nomad_namespace, region);
    if (!appended) co_return appended.error();
  }
  co_return Result<void>{};
}

}  // namespace kestrune::inventory
