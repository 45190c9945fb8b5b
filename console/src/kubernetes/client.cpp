/*
 * Makes one HTTPS GET per call, with a fresh TLS context and connection that end with the call.
 * get() builds the context through configure_tls, whose failures come back as errors, then hands
 * it to exchange(), which resolves, connects, handshakes, sends and reads in that order. Inside
 * exchange() failures are exceptions, and get() turns them into the same kind of error result.
 */
#include "console/src/kubernetes/client.hpp"

#include "platform/lookup.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <exception>
#include <stdexcept>

namespace kestrune::kubernetes {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Only the kubeconfig's authority is trusted when it names one; the system store otherwise.
Result<void> configure_tls(ssl::context& tls, const ClusterAccess& access) {
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // Asio's default is not to verify the peer, so without this the authorities loaded below would
  // have no effect.
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(ec.message());
  if (access.certificate_authority) {
    tls.add_certificate_authority(asio::buffer(*access.certificate_authority), ec);
    if (ec) return fail("certificate authority: " + ec.message());
  } else {
    tls.set_default_verify_paths(ec);
    if (ec) return fail("system certificate store: " + ec.message());
  }
  if (access.client_certificate && access.client_key) {
    tls.use_certificate_chain(asio::buffer(*access.client_certificate), ec);
    if (ec) return fail("client certificate: " + ec.message());
    tls.use_private_key(asio::buffer(*access.client_key), ssl::context::pem, ec);
    if (ec) return fail("client key: " + ec.message());
    // This OpenSSL call reports through its return value, not through ec. Checking here gives a
    // mismatch its own message before any connection is made.
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1)
      return fail("client key does not match its certificate");
  }
  return {};
}

std::string host_header(const ClusterAccess& access) {
  std::string host = access.host.find(':') != std::string::npos ? "[" + access.host + "]"
                                                                : access.host;
  if (access.port != "443") host += ":" + access.port;
  return host;
}

asio::awaitable<Answer> exchange(ssl::context& tls, const ClusterAccess& access,
                                 std::string_view target,
                                 std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Inside the read's deadline, and abandoned with it.
  auto endpoints = co_await platform::resolve(access.host, access.port);
  if (!endpoints) throw std::runtime_error(endpoints.error().message);

  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  // Closes the socket at the deadline even if a cancellation is not taken up by an operation.
  beast::get_lowest_layer(stream).expires_at(deadline);
  // SNI carries DNS names, not addresses, so an IP server name is left out of the handshake.
  if (!is_ip_literal(access.server_name))
    SSL_set_tlsext_host_name(stream.native_handle(), access.server_name.c_str());
  // Chain verification alone would accept a certificate issued for another host; this callback
  // ties it to server_name. It must be set before the handshake.
  stream.set_verify_callback(ssl::host_name_verification(access.server_name));

  co_await beast::get_lowest_layer(stream).async_connect(*endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

  http::request<http::empty_body> request{http::verb::get, access.path_prefix + std::string(target),
                                          11};
  request.set(http::field::host, host_header(access));
  request.set(http::field::accept, "application/json");
  request.set(http::field::user_agent, "kestrune");
  if (access.token) request.set(http::field::authorization, "Bearer " + *access.token);
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before the read starts, because the parser enforces it while receiving: a larger body ends
  // the read with an error.
  parser.body_limit(kMaxAnswerBytes);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  auto response = parser.release();
  co_return Answer{response.result_int(), std::move(response.body())};
}

}  // namespace

// Any HTTP status counts as success here, so the caller must check it. Both `access` and the text
// behind `target` are held by reference and must outlive the await.
asio::awaitable<Result<Answer>> get(const ClusterAccess& access, std::string_view target,
                                    std::chrono::steady_clock::time_point deadline) {
  ssl::context tls(ssl::context::tls_client);
  if (auto r = configure_tls(tls, access); !r) co_return r.error();
  try {
    co_return co_await exchange(tls, access, target, deadline);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace kestrune::kubernetes
