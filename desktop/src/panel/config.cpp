/*
 * Moves the configuration between the Config record, JSON and the file on disk. Raw file bytes go
 * through parse_config, while a JSON value already parsed goes through config_from_value, which
 * also takes a four-element array. check_endpoints is a separate step: neither reading nor writing
 * the file calls it, so the caller decides when endpoints must be valid. write_config_file
 * serialises first and replaces the file by renaming a finished temporary over it.
 */
#include "desktop/src/panel/config.hpp"

#include "platform/file.hpp"
#include "platform/record.hpp"
#include "platform/url.hpp"


#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kestrune::panel {
namespace {

using platform::RecordField;

// This order is shared: kFields, fields_of and to_value use the same positions, and the array form
// in config_from_value is read by them. A reorder in one place alone would put values into the
// wrong fields.
constexpr std::array<std::string_view, 4> kKeys = {"repo", "root", "nomad", "consul"};

const RecordField kFields[] = {{kKeys[0]}, {kKeys[1]}, {kKeys[2]}, {kKeys[3]}};
const platform::RecordSpec kSpec{
    .name = "Config", .fields = kFields, .optional_fields = true, .ignore_unknown = true};

std::array<std::optional<std::string>*, 4> fields_of(Config& c) {
  return {&c.repo, &c.root, &c.nomad, &c.consul};
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

// Null leaves the field untouched; in the fresh Config its caller passes, that means absent, the
// same as a missing key. A number such as 5 fails with "invalid type: integer `5`, expected a
// string".
Result<void> take(const nlohmann::json& v, std::optional<std::string>& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected a string");
  field = v.get<std::string>();
  return {};
}

std::string system_text(int error) { return std::system_category().message(error); }

// write may accept fewer bytes than asked, so the view shrinks by what was taken and the loop goes
// on with the rest.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_value(const Config& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    out[std::string(key)] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put(kKeys[0], config.repo);
  put(kKeys[1], config.root);
  put(kKeys[2], config.nomad);
  put(kKeys[3], config.consul);
  return out;
}

Result<std::string> to_json(const Config& config) {
  try {
    // dump throws on a string that is not UTF-8; the catch turns that into an ordinary failure.
    return to_value(config).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<Config> parse_config(std::string_view text) {
  auto values = platform::read_record(text, kSpec);
  if (!values) return values.error();
  Config config;
  auto fields = fields_of(config);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (auto* s = std::get_if<std::string>(&(*values)[i])) *fields[i] = std::move(*s);
  return config;
}

Result<Config> config_from_value(const nlohmann::json& value) {
  Config config;
  auto fields = fields_of(config);
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) continue;
      if (auto taken = take(*it, *fields[i]); !taken) return taken.error();
    }
    return config;
  }
  // Array elements are matched by position and exactly four are needed: ["/src", null, null, null]
  // sets repo alone, while three elements fail with "invalid length 3, expected struct Config with
  // 4 elements".
  if (value.is_array()) {
    if (value.size() > kKeys.size())
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    if (value.size() < kKeys.size())
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct Config with 4 elements");
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto taken = take(value[i], *fields[i]); !taken) return taken.error();
    return config;
  }
  return fail("invalid type: " + describe(value) + ", expected struct Config");
}

Result<void> check_endpoint(std::string_view text) {
  // The live read parses the same text with the same parser, so what passes here it can use.
  url::Failure why{};
  auto parsed = url::parse(text, nullptr, &why);
  if (!parsed) {
    switch (why) {
      case url::Failure::missing_scheme:
      case url::Failure::host_missing:
        return fail(std::string(kBadEndpoint));
      case url::Failure::host_code_point:
        return fail(std::string(kEndpointHostCharacter));
      case url::Failure::domain_to_ascii:
        return fail(std::string(kEndpointDomain));
      case url::Failure::ipv4_invalid:
        return fail(std::string(kEndpointIpv4));
      case url::Failure::ipv6_invalid:
        return fail(std::string(kEndpointIpv6));
      case url::Failure::port_invalid:
      case url::Failure::port_out_of_range:
        return fail(std::string(kEndpointPort));
    }
    return fail(std::string(kBadEndpoint));
  }
  // The parser also reads "http:host" and "http:/host" as having a host; an endpoint spells
  // its authority out.
  auto colon = text.find(':');
  bool authority = colon != std::string_view::npos && text.substr(colon + 1).starts_with("//");
  bool http = parsed->scheme == "http" || parsed->scheme == "https";
  // The raw text is searched, so even an empty query, an empty fragment or an empty user name
  // before "@" is refused. "http:/host" also fails: after its first colon comes "/host", which
  // does not start with "//".
  if (!http || !authority || !parsed->host || text.find_first_of("#?@") != std::string_view::npos)
    return fail(std::string(kBadEndpoint));
  return {};
}

// With neither endpoint the result is a success holding nullopt, so a caller must test both the
// Result and the optional inside it. One endpoint without the other is an error.
Result<std::optional<Endpoints>> check_endpoints(const Config& config) {
  if (!config.nomad && !config.consul) return std::optional<Endpoints>();
  if (!config.nomad || !config.consul) return fail(std::string(kOneEndpoint));
  if (auto ok = check_endpoint(*config.nomad); !ok) return ok.error();
  if (auto ok = check_endpoint(*config.consul); !ok) return ok.error();
  return std::optional<Endpoints>(Endpoints{*config.nomad, *config.consul});
}

Config read_config_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxConfigFileBytes);
  if (!text) return {};
  auto config = parse_config(*text);
  if (!config) return {};
  return std::move(*config);
}

Result<void> write_config_file(const std::filesystem::path& path, const Config& config) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  // Serialised before any file is opened, so text that cannot become JSON leaves both the old file
  // and the temporary alone.
  auto bytes = to_json(config);
  if (!bytes) return bytes.error();

  auto temporary = path;
  // The extension ".json" is replaced, so "kestrune.json" gives "kestrune.json.tmp" in the same
  // directory, which keeps the rename within one file system.
  temporary.replace_extension("json.tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_text(errno));
  auto written = write_all(fd, *bytes);
  // Flushed before the rename: otherwise a crash can leave the renamed file empty.
  if (written && ::fsync(fd) != 0) written = fail(system_text(errno));
  // The descriptor is closed whatever happened before; an error from close counts only if nothing
  // failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && written) written = fail(system_text(errno));
  if (!written) return written;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(system_text(errno));

  // Makes the rename itself durable; the new file is in place either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kestrune::panel
