// The desktop configuration: its record, its JSON form (the file "kestrune.json", the argument and
// result of `configure`), the endpoint check, and the file's reading and atomic replacement.
// Reading never fails: a file that is missing or bad in any way counts as the empty configuration.
#pragma once

#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::panel {

inline constexpr std::string_view kConfigFile = "kestrune.json";
inline constexpr std::string_view kOneEndpoint = "Provide both Nomad and Consul endpoints";
inline constexpr std::string_view kBadEndpoint =
    "Use http(s) endpoints without credentials, query or fragment";
inline constexpr std::string_view kEndpointPort = "Endpoint port must be a number from 0 to 65535";
inline constexpr std::string_view kEndpointHostCharacter =
    "Endpoint host holds a blank or another character that a host name cannot contain";
inline constexpr std::string_view kEndpointDomain = "Endpoint host is not a valid domain name";
inline constexpr std::string_view kEndpointIpv4 = "Endpoint host is not a valid IPv4 address";
inline constexpr std::string_view kEndpointIpv6 = "Endpoint host is not a valid IPv6 address";
// A real configuration is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Every field is kept exactly as given; absent means the default applies.
struct Config {
  std::optional<std::string> repo;    // source root
  std::optional<std::string> root;    // execution root
  std::optional<std::string> nomad;   // Nomad HTTP API endpoint
  std::optional<std::string> consul;  // Consul HTTP API endpoint

  friend bool operator==(const Config&, const Config&) = default;
};

struct Endpoints {
  std::string nomad;
  std::string consul;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// The four keys in field order, each a string or null.
nlohmann::ordered_json to_value(const Config& config);
// Compact, no trailing newline: the file's bytes. Fails only on text that is not UTF-8.
Result<std::string> to_json(const Config& config);

// From the file's raw bytes: undeclared keys are ignored, a declared key given twice is an error.
Result<Config> parse_config(std::string_view text);
// From the command's argument, already parsed (a repeated key kept its last value).
Result<Config> config_from_value(const nlohmann::json& value);

// One endpoint: an http(s) URL, read as the live read reads it, with a host and no credentials,
// query or fragment. A text that is no URL fails with a sentence naming what is wrong.
Result<void> check_endpoint(std::string_view text);
// Both endpoints or neither; nomad is checked before consul.
Result<std::optional<Endpoints>> check_endpoints(const Config& config);

// The file's configuration, or the empty one when the file is missing, unreadable or invalid.
Config read_config_file(const std::filesystem::path& path);

// Replaces the file with the configuration: creates its directory, writes and flushes
// "<name>.json.tmp" beside it, then renames that over it, so a crash leaves the old file or the
// new one, never a part. A failed write leaves the file as it was (the temporary may remain).
Result<void> write_config_file(const std::filesystem::path& path, const Config& config);

}  // namespace kestrune::panel
