#include "console/src/host/host.hpp"

#include "platform/child.hpp"
#include "platform/runtime.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace kestrune::host {

namespace asio = boost::asio;
using inventory::Json;
using platform::CaptureFailure;

namespace {

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !inventory::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string> environment_without_container_settings() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("CONTAINER_HOST=") || entry.starts_with("CONTAINER_CONNECTION=")) continue;
    out.emplace_back(entry);
  }
  return out;
}

Json member(const Json& v, const char* key) {
  if (!v.is_object()) return Json();
  auto it = v.find(key);
  return it == v.end() ? Json() : *it;
}

std::string string_or(const Json& v, const char* fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// The Podman run: its failures become the long diagnostic line, not an error.
asio::awaitable<Result<Json>> inspect(const std::string& program) {
  platform::ChildSpec spec;
  spec.argv = {program, "--remote=false", "pod", "inspect", "marrowgleam"};
  spec.environment = environment_without_container_settings();
  // The caller's deadline bounds the run; this limit only backs it up.
  auto out = co_await platform::capture(spec, std::chrono::hours(1), kPodmanOutputCap);
  if (!out) {
    co_return fail(out.error().kind == CaptureFailure::too_large ? std::string(kPodmanTooLarge)
                                                                 : out.error().message);
  }
  if (!out->exited_zero()) co_return fail(std::string(kPodmanDenied));
  co_return inventory::parse_json(out->output);
}

}  // namespace

bool valid_unit_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxUnitName || name.front() == '-') return false;
  if (!name.ends_with(".service")) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Json unit_properties(std::string_view text) {
  Json props = Json::object();
  auto lines = split(text, '\n');
  bool last_ended = !text.empty() && text.back() == '\n';
  if (last_ended) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    // Only a carriage return before a line feed is part of the line ending.
    bool ended = i + 1 < lines.size() || last_ended;
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return props;
}

asio::awaitable<Result<std::string>> systemctl(Scope scope, std::vector<std::string> args,
                                               std::string program) {
  platform::ChildSpec spec;
  spec.argv.push_back(program);
  if (scope == Scope::user) spec.argv.push_back("--user");
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.argv.push_back("--no-pager");
  auto out = co_await platform::capture(spec, kChildDeadline, kSystemctlOutputCap);
  if (!out) {
    switch (out.error().kind) {
      case CaptureFailure::too_large: co_return fail(std::string(kSystemctlTooLarge));
      case CaptureFailure::timed_out: co_return fail(std::string(kSystemctlDeadline));
      default: co_return fail(out.error().message);
    }
  }
  if (!out->exited_zero()) co_return fail(std::string(kSystemctlDenied));
  if (!inventory::is_utf8(out->output)) co_return fail(std::string(inventory::kNotUtf8));
  co_return std::move(out->output);
}

asio::awaitable<Result<void>> scoped_units(inventory::Snapshot& snapshot, std::string program) {
  auto units = setting("KESTRUNE_SYSTEMD_UNITS");
  if (!units) co_return Result<void>{};
  auto scope_text = setting("KESTRUNE_SYSTEMD_SCOPE");
  if (scope_text != "system" && scope_text != "user") co_return fail(std::string(kExplicitScope));
  Scope scope = *scope_text == "system" ? Scope::system : Scope::user;
  auto pieces = split(*units, ',');
  if (pieces.size() > kMaxUnits) co_return fail(std::string(kTooManyUnits));
  for (auto piece : pieces) {
    if (!valid_unit_name(piece)) co_return fail(std::string(kInvalidUnit));
    std::string unit(piece);
    std::vector<std::string> args = {"show", unit, std::string(kUnitProperties)};
    auto text = co_await systemctl(scope, std::move(args), program);
    if (!text) {
      snapshot.diagnostics.push_back("systemd " + unit + ": unavailable or denied");
      continue;
    }
    Json props = unit_properties(*text);
    std::string status = props.contains("ActiveState") ? props["ActiveState"].get<std::string>()
                                                       : std::string("unknown");
    snapshot.resources.push_back({"systemd/" + *scope_text + "/" + unit, "systemd-unit", unit,
                                  std::move(status),
                                  Json{{"scope", *scope_text},
                                       {"host", "local"},
                                       {"properties", std::move(props)},
                                       {"provenance", "systemctl show"}}});
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> observe(inventory::Snapshot& snapshot, std::string binary) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::absolute(binary, ec), ec);
  if (ec || binary.empty())
    co_return fail(std::string(kEnrollPodman) + ": " + (ec ? ec.message() : "empty path"));

  auto value = co_await inspect(resolved.string());
  // Cut off by the caller's deadline: the caller writes the line for that, not this.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return fail("cancelled");
  if (!value) {
    snapshot.diagnostics.emplace_back(kPodmanUnavailable);
    co_return Result<void>{};
  }
  Json pod;
  if (value->is_array()) {
    if (value->empty()) co_return fail(std::string(kEmptyInspect));
    pod = (*value)[0];
  } else {
    pod = std::move(*value);
  }
  Json name = member(pod, "Name");
  if (!name.is_string() || name.get<std::string>() != "marrowgleam")
    co_return fail(std::string(kUnexpectedPod));

  snapshot.mode = "host-read";
  snapshot.resources.push_back({"observed/marrowgleam", "podman-pod",
                                "Marrowgleam \u00b7 local observation",
                                string_or(member(pod, "State"), "unknown"),
                                Json{{"id", member(pod, "Id")},
                                     {"owner", "quadlet"},
                                     {"provenance", "podman pod inspect marrowgleam"}}});
  snapshot.edges.push_back(
      {"marrowgleam", "observed/marrowgleam", "declared name matches observed local pod"});
  Json containers = member(pod, "Containers");
  if (!containers.is_array()) co_return Result<void>{};
  for (const Json& c : containers) {
    Json id = member(c, "Id");
    if (!id.is_string()) co_return fail(std::string(kMissingContainerId));
    std::string rid = "podman-container/" + id.get<std::string>();
    snapshot.resources.push_back({rid, "container", string_or(member(c, "Name"), "unnamed"),
                                  string_or(member(c, "State"), "unknown"),
                                  Json{{"owner", "quadlet"}, {"provenance", "local Podman"}}});
    snapshot.edges.push_back({"observed/marrowgleam", rid, "contains (observed)"});
  }
  co_return Result<void>{};
}

}  // namespace kestrune::host
