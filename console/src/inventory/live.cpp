/*
 * Fills a snapshot from the live Nomad and Consul reads. Snapshot::observe walks kLiveSources in
 * order: source_request builds the URL from the given origin and the environment, cache::query
 * returns the body, and append_items turns it into resources and edges. A source that cannot be
 * asked or read costs one diagnostic line and the walk goes on, whereas an error from append_items
 * ends it. Settings are read from the environment afresh for each source.
 */
#include "console/src/inventory/live.hpp"

#include "console/src/cache/cache.hpp"
#include "console/src/inventory/answer.hpp"
#include "console/src/inventory/client.hpp"
#include "platform/url.hpp"

#include <array>
#include <cstdlib>

namespace kestrune::inventory {

namespace {

// The kept keys in byte order, the order in which `data` holds them.
constexpr std::array<std::string_view, 8> kKeptKeys = {
    "ClientStatus", "Datacenter", "ID", "JobID", "ModifyIndex", "Name", "NodeID", "Status"};
// Each name is the index of its key in kKeptKeys and of its slot in the picked array, so the lists
// must change together.
enum Kept { kClientStatus, kDatacenter, kId, kJobId, kModifyIndex, kName, kNodeId, kStatus };

std::string joined(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix).append(rest);
  return out;
}

// `scope` closes the data object: the namespace and region of a Nomad item, or nothing.
void append_item(Snapshot& snapshot, std::string_view kind, const std::array<Picked, 8>& kept,
                 std::string_view scope) {
  // An ID that is absent or not a string gives an id such as nomad-job/unknown.
  std::string_view tail = kept[kId].string.value_or("unknown");
  std::string id;
  id.reserve(kind.size() + 1 + tail.size());
  id.append(kind).append("/").append(tail);
  // Only allocations carry edges. The far ends use the same kind/ID form as the ids made here, so
  // they meet the node and job resources by text alone. This copies id, so it has to come before
  // the move below.
  if (kind == "nomad-allocation") {
    if (auto node = kept[kNodeId].string)
      snapshot.edges.push_back({joined("nomad-node/", *node), id, "scheduled (observed)"});
    if (auto job = kept[kJobId].string)
      snapshot.edges.push_back({joined("nomad-job/", *job), id, "owns (observed)"});
  }
  // Two braces, then for each key its quotes, colon and comma, which are the 4. An ID of "a" adds
  // 2 + 4 + 3 = 9 bytes, as many as "ID":"a", takes.
  std::size_t size = 2 + scope.size();
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (kept[k].present) size += kKeptKeys[k].size() + 4 + kept[k].json.size();
  std::string data;
  data.reserve(size);
  data += '{';
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (!kept[k].present) continue;
    if (data.size() > 1) data += ',';
    data.append("\"").append(kKeptKeys[k]).append("\":").append(kept[k].json);
  }
  // The scope's keys start with lower-case letters, which sort after the upper-case kept keys, so
  // adding it last keeps the byte order that verbatim needs.
  if (!scope.empty()) {
    if (data.size() > 1) data += ',';
    data += scope;
  }
  data += '}';
  std::string_view label = kept[kName].string.value_or(tail);
  // ClientStatus wins over Status when both are strings; a value of another type counts as absent
  // here, though data still holds it.
  std::string_view state = kept[kClientStatus].string
                               ? *kept[kClientStatus].string
                               : kept[kStatus].string.value_or("observed");
  snapshot.resources.push_back({std::move(id), std::string(kind), std::string(label),
                                std::string(state), JsonText::verbatim(std::move(data))});
}

}  // namespace

Result<void> append_items(Snapshot& snapshot, std::string_view kind, const Answer& answer,
                          std::string_view nomad_namespace, std::string_view region) {
  Reader reader;
  if (kind == "consul-service") {
    // Reader::keys is also empty for something that is not an object, so this test is what tells a
    // wrong answer from an empty catalog.
    if (answer.shape() != Answer::Shape::object) return fail(std::string(kInvalidConsulCatalog));
    // Byte order of the service names, whatever order the server wrote them in.
    auto names = reader.keys(answer, 0);
    if (!names) return names.error();
    snapshot.resources.reserve(snapshot.resources.size() + names->size());
    // Only the key is used, as both ID and Name; the value beside it is not read.
    for (auto& name : *names) {
      std::string data = "{\"ID\":";
      append_utf8_json_string(data, name);
      data += ",\"Name\":";
      append_utf8_json_string(data, name);
      data += '}';
      snapshot.resources.push_back({"consul-service/" + name, "consul-service", name, "observed",
                                    JsonText::verbatim(std::move(data))});
    }
    return {};
  }
  if (answer.shape() != Answer::Shape::list) return fail(std::string(kInvalidNomadList));
  // Built once for all items. It stays empty for other kinds, and append_item then adds nothing.
  std::string scope;
  if (kind.starts_with("nomad-")) {
    scope = "\"namespace\":";
    append_json_string(scope, nomad_namespace);
    scope += ",\"region\":";
    append_json_string(scope, region);
  }
  snapshot.resources.reserve(snapshot.resources.size() + answer.size());
  std::array<Picked, 8> kept;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    auto read = reader.pick(answer, i, kKeptKeys, kept);
    // Items appended before a failing one stay in the snapshot.
    if (!read) return read.error();
    // Copies all it needs, because the views in kept end with the next pick.
    append_item(snapshot, kind, kept, scope);
  }
  return {};
}

namespace {

// Unset and not-UTF-8 read alike.
std::optional<std::string> setting(std::string_view name) {
  // The copy into a string supplies the terminating null that getenv needs. A variable set to
  // nothing comes back as an empty string, not as unset, so value_or does not replace it.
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
  // Tested before the kind of source is looked at, so a namespace of "*" stops a Consul request
  // too. Unset variables pass, having become "default" and "global".
  if (nomad_namespace.empty() || nomad_namespace == "*" || region.empty() || region == "*")
    return fail(std::string(kExplicitScope));
  auto joined = url::parse(source.path, &*origin);
  if (!joined) return joined.error();
  if (source.nomad) {
    url::append_query_pairs(*joined, {{"namespace", nomad_namespace}, {"region", region}});
  } else if (auto dc = setting("CONSUL_DATACENTER")) {
    // Without CONSUL_DATACENTER no dc pair is added at all.
    url::append_query_pairs(*joined, {{"dc", *dc}});
  }
  // With nothing set this is "default/global", for Consul sources as well.
  scope = nomad_namespace + "/" + region;
  cache::Request request;
  request.url = joined->href();
  request.target.tls = joined->scheme == "https";
  request.target.host = joined->host->text;
  // value_or evaluates default_port even when the URL names a port; origin_of has already limited
  // the scheme to http and https.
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
    // Declared outside the branch so that the answer stays held while append_items reads from it.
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
    // A bad origin, a refused scope and a failed query all end here; their own error texts are
    // dropped and just the source's kind is reported.
    if (!read) {
      snapshot.diagnostics.push_back(std::string(source.kind) + std::string(kUnavailableSuffix));
      continue;
    }
    // The namespace and region are read again for the data, as the environment may have moved.
    auto nomad_namespace = setting("NOMAD_NAMESPACE").value_or("default");
    auto region = setting("NOMAD_REGION").value_or("global");
    auto appended = append_items(snapshot, source.kind, *body, nomad_namespace, region);
    // What earlier sources added remains in the snapshot when this returns an error.
    if (!appended) co_return appended.error();
  }
  co_return Result<void>{};
}

}  // namespace kestrune::inventory
