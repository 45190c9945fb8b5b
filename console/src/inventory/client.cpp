/*
 * Sends one HTTP GET over plain TCP or TLS and gives back the status, headers and body, or an
 * error text. LiveClient::get checks the header values, then puts the whole of run under one time
 * limit. run resolves, connects and, for a TLS target, shakes hands; exchange then writes the
 * request and reads the answer over whichever stream came out of that. Clients share one TLS
 * context, built under a mutex on first use and held by shared pointer, while each call has a
 * connection of its own that closes when run's frame goes.
 */
#include "console/src/inventory/client.hpp"

#include "platform/lookup.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kestrune::inventory {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct LiveClient::Tls {
  ssl::context context{ssl::context::tls_client};
};

namespace {

// Parsing the roots once per process; every client shares the context.
Result<std::shared_ptr<LiveClient::Tls>> shared_tls() {
  // A failure is kept as well as a success: once error holds a text, later calls return it without
  // trying again.
  static std::mutex mutex;
  static std::shared_ptr<LiveClient::Tls> tls;
  static std::string error;
  std::lock_guard g(mutex);
  if (tls) return tls;
  if (!error.empty()) return fail(error);
  auto made = std::make_shared<LiveClient::Tls>();
  boost::system::error_code ec;
  made->context.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) made->context.add_certificate_authority(
      asio::buffer(kRootCertificates.data(), kRootCertificates.size()), ec);
  if (ec) {
    error = ec.message();
    return fail(error);
  }
  // Assigned only after both set-up steps succeeded, so a half-configured context is never handed
  // out.
  tls = std::move(made);
  return tls;
}

// "[::1]" becomes "::1". Resolving, the address test and the certificate check use the bare form,
// while the Host header keeps the brackets of target.host.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

template <class Stream>
asio::awaitable<Result<HttpAnswer>> exchange(Stream& stream, const HttpTarget& target,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::size_t cap, const std::string& too_large) {
  http::request<http::empty_body> request{http::verb::get, target.path_and_query, 11};
  // The port is left out only when it is the scheme's own: 443 with TLS gives "h", but 443 without
  // TLS gives "h:443".
  bool default_port = target.port == (target.tls ? 443 : 80);
  request.set(http::field::host,
              default_port ? target.host : target.host + ":" + std::to_string(target.port));
  for (const auto& [name, value] : headers) request.insert(name, value);
  auto [wec, wn] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return fail(wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the read, because the parser applies the limit as the body arrives.
  parser.body_limit(cap);
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  // Tested ahead of the general case so that the caller's own text is returned. A body of exactly
  // cap bytes still passes.
  if (rec == http::error::body_limit) co_return fail(too_large);
  if (rec) co_return fail(rec.message());
  auto response = parser.release();
  HttpAnswer answer;
  // Any status is an answer here, 302 and 404 included; judging it is left to the caller.
  answer.status = response.result_int();
  for (const auto& field : response)
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.body = std::move(response.body());
  co_return answer;
}

// Takes its arguments by value so that the coroutine frame owns them across every suspension;
// exchange can then borrow them by reference, as this frame outlives it.
asio::awaitable<Result<HttpAnswer>> run(std::shared_ptr<LiveClient::Tls> tls, HttpTarget target,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::size_t cap, std::string too_large) {
  auto ex = co_await asio::this_coro::executor;
  auto host = bare_host(target.host);
  // Inside the exchange's time-out, and abandoned with it.
  auto endpoints = co_await platform::resolve(host, std::to_string(target.port));
  if (!endpoints) co_return endpoints.error();
  tcp::socket socket(ex);
  auto [cec, ep] =
      co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return fail(cec.message());
  if (!target.tls) co_return co_await exchange(socket, target, headers, cap, too_large);

  ssl::stream<tcp::socket> stream(std::move(socket), tls->context);
  // Used only as a test: an error means host is a name and not an IP literal. The server name
  // extension carries names only, so it is skipped for an address.
  boost::system::error_code address_ec;
  asio::ip::make_address(host, address_ec);
  if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return fail("could not set the TLS server name");
  // verify_peer in the context checks the chain; this adds the match between certificate and host.
  // It has to be in place before the handshake.
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(hec.message());
  co_return co_await exchange(stream, target, headers, cap, too_large);
}

}  // namespace

// The view points into this answer's headers, so it lasts no longer than they do.
std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return std::string_view(v);
  }
  return std::nullopt;
}

// Carriage return and line feed are refused, so a value cannot end its header line early. Bytes
// from 0x80 up pass, and so does an empty value.
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

Result<LiveClient> LiveClient::build() {
  auto tls = shared_tls();
  if (!tls) return tls.error();
  LiveClient client;
  client.tls_ = std::move(*tls);
  return client;
}

asio::awaitable<Result<HttpAnswer>> LiveClient::get(
    HttpTarget target, std::vector<std::pair<std::string, std::string>> headers,
    std::size_t body_cap, std::string too_large) const {
  for (const auto& [name, value] : headers)
    if (!is_header_value(value)) co_return fail("failed to parse header value");
  auto outcome = co_await platform::with_timeout(
      run(tls_, std::move(target), std::move(headers), body_cap, std::move(too_large)),
      kLiveReadTimeout);
  // The outer result tells only whether time ran out; the inner one holds the exchange's own
  // answer or error.
  if (!outcome) co_return fail("operation timed out");
  co_return std::move(*outcome);
}

}  // namespace kestrune::inventory
