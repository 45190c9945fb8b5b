// The live-read HTTP client: one GET per call, 10 s for the whole exchange (connect to last body
// byte), redirects never followed, no proxy whatever the environment says, TLS verified against
// the public root set compiled into the program (no system trust store), the body read under a
// byte cap. Used for the Nomad, Consul and Fabio reads.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::inventory {

inline constexpr std::chrono::seconds kLiveReadTimeout{10};

struct HttpTarget {
  bool tls = false;
  std::string host;  // as a URL serialises it: IPv6 addresses in brackets
  std::uint16_t port = 0;
  std::string path_and_query;
};

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The PEM text of the roots compiled into the program.
extern const std::string_view kRootCertificates;

class LiveClient {
 public:
  // Fails only when the TLS context cannot be set up.
  static Result<LiveClient> build();

  // `too_large` is the error text when the body would pass `body_cap` bytes; every other failure
  // carries the transport's own text.
  boost::asio::awaitable<Result<HttpAnswer>> get(
      HttpTarget target, std::vector<std::pair<std::string, std::string>> headers,
      std::size_t body_cap, std::string too_large) const;

  struct Tls;

 private:
  std::shared_ptr<Tls> tls_;
};

// A header value may not hold control characters other than the tab.
bool is_header_value(std::string_view value);

}  // namespace kestrune::inventory
