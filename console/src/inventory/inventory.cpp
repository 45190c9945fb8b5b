/*
 * Builds inventory snapshots from a pod document and writes them as compact JSON.
 * Snapshot::fixture feeds the built-in sample, and Snapshot::marrowgleam the files under a source
 * root, through parse_json into from_pod, which makes the resources and edges. to_json writes the
 * result by hand, escaping each string but pasting each resource's data as it stands, so that data
 * must already be valid JSON.
 */
#include "console/src/inventory/inventory.hpp"

#include "platform/file.hpp"

#include <simdjson.h>

namespace kestrune::inventory {

const std::string_view kSamplePod = R"({
  "apiVersion": "v1",
  "kind": "Pod",
  "metadata": {
    "name": "marrowgleam"
  },
  "spec": {
    "containers": [
      {
        "name": "workspace",
        "image": "fixture.invalid/workspace:fixture",
        "volumeMounts": [
          {
            "name": "workspace",
            "mountPath": "/workspace"
          },
          {
            "name": "cache",
            "mountPath": "/cache"
          }
        ]
      },
      {
        "name": "worker",
        "image": "fixture.invalid/worker:fixture",
        "volumeMounts": [
          {
            "name": "cache",
            "mountPath": "/cache"
          }
        ]
      }
    ],
    "volumes": [
      {
        "name": "workspace",
        "emptyDir": {}
      },
      {
        "name": "cache",
        "emptyDir": {}
      }
    ]
  }
}
)";

namespace {

// Gives a shared null when value is not an object or lacks the key, so lookups can be chained
// without checks between them. Otherwise the reference points into value, which must outlive it.
const Json& member(const Json& value, const char* key) {
  static const Json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

std::string name_or_unknown(const Json& element) {
  const Json& name = member(element, "name");
  return name.is_string() ? name.get<std::string>() : std::string("unknown");
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // The writer's own replacement of bad bytes is kept for the rare text that needs it.
  if (!is_utf8(text)) {
    // The default handler would throw on bad UTF-8; replace makes the writer carry on.
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  append_utf8_json_string(out, text);
}

void append_utf8_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the plain bytes not yet copied. For a"b the quotation mark at 1 copies "a", sets run
  // to 2 and writes its escape; the append after the loop copies "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

JsonText::JsonText(const Json& value) : text_(dump_json(value)) {}

// Nothing is checked here, and to_json pastes the text in raw: one malformed value would spoil the
// whole snapshot.
JsonText JsonText::verbatim(std::string text) {
  JsonText out;
  out.text_ = std::move(text);
  return out;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const JsonText& value) { return value.text(); }

std::string to_json(const Snapshot& s) {
  std::string out;
  // A rough guess at the size that saves regrowth; a longer result still fits, as the string
  // grows.
  out.reserve(256 + s.resources.size() * 160 + s.edges.size() * 96);
  out += "{\"mode\":";
  append_json_string(out, s.mode);
  out += ",\"resources\":[";
  for (std::size_t i = 0; i < s.resources.size(); ++i) {
    const auto& r = s.resources[i];
    if (i) out += ',';
    out += "{\"id\":";
    append_json_string(out, r.id);
    out += ",\"kind\":";
    append_json_string(out, r.kind);
    out += ",\"label\":";
    append_json_string(out, r.label);
    out += ",\"status\":";
    append_json_string(out, r.status);
    out += ",\"data\":";
    out += r.data.text();
    out += '}';
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < s.edges.size(); ++i) {
    const auto& e = s.edges[i];
    if (i) out += ',';
    out += "{\"source\":";
    append_json_string(out, e.source);
    out += ",\"target\":";
    append_json_string(out, e.target);
    out += ",\"kind\":";
    append_json_string(out, e.kind);
    out += '}';
  }
  out += "],\"diagnostics\":[";
  for (std::size_t i = 0; i < s.diagnostics.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, s.diagnostics[i]);
  }
  out += "]}";
  return out;
}

Result<Json> parse_json(std::string_view text) {
  // Thrown out of the callback to stop the parser at once. It is not a Json::exception, so it has
  // its own handler and its own text.
  struct TooDeep {};
  try {
    return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
      // depth counts the arrays and objects around the current item, 0 for the outermost value, so
      // an item inside 257 of them is refused. Returning true keeps the item in the tree.
      if (static_cast<std::size_t>(depth) > kMaxJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

bool is_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

Result<Snapshot> Snapshot::from_pod(Json pod) {
  Snapshot s;
  s.mode = "source";
  s.resources.push_back({"marrowgleam", "podman-pod", "Marrowgleam", "declared",
                         Json{{"owner", "quadlet"},
                              {"source", std::string(kQuadletPath)},
                              {"network", "marrowgleam.network"}}});
  // These references point into pod, which this function owns until it returns; what goes into the
  // snapshot is copied.
  const Json& spec = member(pod, "spec");
  const Json& containers = member(spec, "containers");
  // An absent list fails, but an empty one passes and leaves just the pod itself and any volumes.
  if (!containers.is_array()) return fail(std::string(kMissingContainers));
  for (const Json& container : containers) {
    const Json& name = member(container, "name");
    // Stricter than for mounts and volumes, which fall back to "unknown": one container without a
    // string name fails the whole pod.
    if (!name.is_string()) return fail(std::string(kMissingName));
    std::string id = "marrowgleam/" + name.get<std::string>();
    s.resources.push_back({id, "container", name.get<std::string>(), "declared", container});
    s.edges.push_back({"marrowgleam", id, "contains (source)"});
    const Json& mounts = member(container, "volumeMounts");
    if (!mounts.is_array()) continue;
    // The target is spelled like the volume ids made below, so the two meet by name: the sample's
    // worker gives marrowgleam/worker to volume/cache. Nothing checks that the volume is declared.
    for (const Json& mount : mounts)
      s.edges.push_back({id, "volume/" + name_or_unknown(mount), "mounts (source)"});
  }
  const Json& volumes = member(spec, "volumes");
  if (volumes.is_array()) {
    for (const Json& volume : volumes) {
      std::string name = name_or_unknown(volume);
      s.resources.push_back({"volume/" + name, "volume", name, "declared", volume});
    }
  }
  s.diagnostics.emplace_back(kDeclaredDiagnostic);
  return s;
}

Result<Snapshot> Snapshot::fixture() {
  auto pod = parse_json(kSamplePod);
  if (!pod) return pod.error();
  auto s = from_pod(std::move(*pod));
  if (!s) return s;
  // Replaces the "source" that from_pod set.
  s->mode = "fixture";
  s->resources.push_back(
      {"node/home", "nomad-node", "Home server \u00b7 fixture", "simulated", Json{{"datacenter", "home"}}});
  // The target is the id of the pod resource that from_pod puts first.
  s->edges.push_back({"node/home", "marrowgleam", "fixture placement"});
  return s;
}

Result<Snapshot> Snapshot::marrowgleam(const std::filesystem::path& root) {
  // A repository may hold a pipe or a link to a device under either name: neither may hang the
  // read or feed it without end.
  auto unit = platform::read_regular_file(root / kQuadletPath, kMaxDeclaredSourceBytes);
  if (!unit) return unit.error();
  if (!is_utf8(*unit)) return fail(std::string(kNotUtf8));
  // The unit file is not parsed, only searched for these two texts. Both must be there before the
  // pod file is opened.
  if (unit->find("[Kube]") == std::string::npos ||
      unit->find("Yaml=/opt/marrowgleam/pod.json") == std::string::npos)
    return fail(std::string(kUnrecognizedQuadlet));
  // Needs no UTF-8 check of its own, since the JSON reader refuses ill-formed bytes with its own
  // error.
  auto text = platform::read_regular_file(root / kPodPath, kMaxDeclaredSourceBytes);
  if (!text) return text.error();
  auto pod = parse_json(*text);
  if (!pod) return pod.error();
  return from_pod(std::move(*pod));
}

}  // namespace kestrune::inventory
