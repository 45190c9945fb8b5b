// URLs as browsers read them (the WHATWG URL Standard): parse an absolute URL or resolve a
// reference against a base, read the parts, serialise them back, append form-encoded query pairs.
// Hosts come out normalised (lower case, IDNA to ASCII through ICU, IPv4 and IPv6 canonical), so
// two spellings of one address compare equal by their text.
#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::url {

inline constexpr std::string_view kInvalidUrl = "Invalid URL";

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  // The serialised host: "example.com", "127.0.0.1", "[::1]", an opaque host as written
  // (percent-encoded), or "" for the empty host of a file URL.
  std::string text;

  friend bool operator==(const Host&, const Host&) = default;
};

// A hierarchical path is a list of segments ("/a/b" is {"a", "b"}); an opaque path ("mailto:x",
// "data:...") is one text.
using Segments = std::vector<std::string>;
using Path = std::variant<Segments, std::string>;

// Components are held percent-encoded, as they serialise.
struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  Path path;
  std::optional<std::string> query;     // without the "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without the "#"; "" for a bare "#"

  bool special() const;
  bool has_opaque_path() const { return std::holds_alternative<std::string>(path); }
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  std::string href() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob URLs of those); "null" otherwise.
  std::string origin() const;

  // The accessors of a browser's URL object: "http:", "host:port", "/a/b", "?q" or "", "#f" or "".
  std::string protocol() const;
  std::string host_port() const;
  std::string_view hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Which rule of the standard ended a parse, for callers that explain a refusal in words.
enum class Failure {
  missing_scheme,     // no scheme, and no base to resolve against
  host_missing,       // "http://", "http://:80", "http://u@"
  host_code_point,    // a character that no host may hold: a blank, "%", "<" ...
  domain_to_ascii,    // IDNA refuses the domain name
  ipv4_invalid,       // ends in a number but is no IPv4 address: "1.2.3.4.5", "256.1"
  ipv6_invalid,       // a bracketed host that is no IPv6 address
  port_invalid,       // a port that is not digits: "h:46x6", "h:4646:1"
  port_out_of_range,  // above 65535
};

// Parses input as an absolute URL, or as a reference resolved against base (the joiner:
// parse("/v1/nodes", &origin) replaces the origin's path). Failure: kInvalidUrl, and the rule
// in *why when why is given.
Result<Url> parse(std::string_view input, const Url* base = nullptr, Failure* why = nullptr);

// application/x-www-form-urlencoded, as HTML forms and URLSearchParams write and read it.
struct QueryPair {
  std::string name;
  std::string value;

  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// "a b&c" -> "a+b%26c". Invalid UTF-8 is written as U+FFFD.
std::string form_encode(std::string_view text);
std::string form_serialize(const std::vector<QueryPair>& pairs);
// Splits on "&" and the first "=", "+" is a space, percent escapes decoded; the bytes are left as
// decoded (a caller that needs UTF-8 checks it).
std::vector<QueryPair> form_parse(std::string_view query);

// Appends the pairs after those already in the query, as URLSearchParams.append does: the query
// is read as form pairs and written back as form pairs with the new ones at its end.
void append_query_pairs(Url& url, const std::vector<QueryPair>& pairs);

}  // namespace kestrune::url
