/*
 * Single GET exchanges run against loopback servers, and the checks cover both the result and what
 * the server saw, including that it saw nothing. The get() helper builds a client, waits for the
 * exchange to end and returns its answer or error. Some tests set proxy or certificate variables
 * to show that the client ignores them. Those variables belong to the whole process, so they are
 * set before get() builds its client and removed before any assertion can leave the test.
 */
#include "console/src/inventory/client.hpp"
#include "console/tests/kubernetes/test_cluster.hpp"
#include "console/tests/support/http_server.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace kestrune;
using namespace kestrune::inventory;
using kestrune::testing::HttpServer;
using kestrune::testing::response;

namespace {

HttpTarget local(const HttpServer& server, std::string path) {
  return {false, "127.0.0.1", server.port(), std::move(path)};
}

// The cap is small so that short bodies can cross it, and "too big" is the text the client must
// hand back as the error when one does.
Result<HttpAnswer> get(HttpTarget target, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::size_t cap = 1024) {
  auto client = LiveClient::build();
  // This is EXPECT because ASSERT returns without a value, which does not compile in a function
  // that returns a Result.
  EXPECT_TRUE(client);
  return platform::run_sync(client->get(std::move(target), std::move(headers), cap, "too big"));
}

}  // namespace

TEST(LiveClient, SendsOnlyHostAndTheGivenHeaders) {
  HttpServer server([](const auto&) { return response(200, "[]", {{"X-Nomad-Index", "7"}}); });
  auto got = get(local(server, "/v1/nodes?namespace=default&index=0&wait=1s"),
                 {{"X-Nomad-Token", "secret"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "[]");
  EXPECT_EQ(got->header("x-nomad-index"), "7");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/nodes?namespace=default&index=0&wait=1s");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())}, {"X-Nomad-Token", "secret"}};
  // The whole list is compared, order included, so a default header such as User-Agent or Accept
  // would fail here.
  EXPECT_EQ(seen.headers, want);
}

// The 302 comes back as an ordinary answer, and the request count of one shows that Location was
// not followed.
TEST(LiveClient, RedirectIsTheAnswer) {
  HttpServer server([](const auto&) { return response(302, "", {{"Location", "/elsewhere"}}); });
  auto got = get(local(server, "/v1/jobs"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LiveClient, BodyCap) {
  struct Case {
    const char* name;
    std::string raw;
    bool fits;
  };
  // A chunk starts with its size in hex, so 1024 bytes are announced as "400" and 1025 as "401",
  // and a chunk of size 0 ends the body. There is no Content-Length, so the cap has to hold
  // without a total known in advance.
  auto chunked = [](std::size_t n) {
    std::string body(n, 'x');
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           body + "\r\n0\r\n\r\n";
  };
  const Case cases[] = {
      {"exactly the cap", response(200, std::string(1024, 'x')), true},
      {"one byte over", response(200, std::string(1025, 'x')), false},
      {"chunked at the cap", chunked(1024), true},
      {"chunked over", chunked(1025), false},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const auto&) { return c.raw; });
    auto got = get(local(server, "/"));
    if (c.fits) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->body.size(), 1024u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "too big") << c.name;
    }
  }
}

TEST(LiveClient, IgnoresProxySettings) {
  // The proxy address is not the test server's, so a request sent by way of it would not arrive
  // here.
  HttpServer server([](const auto&) { return response(200, "{}"); });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto got = get(local(server, "/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LiveClient, Refusals) {
  HttpServer server([](const auto&) { return response(200, "{}"); });
  // Written out as it stands, this value would end its own header line and add a second header, so
  // the call must fail before anything is sent.
  auto bad_token = get(local(server, "/"), {{"X-Consul-Token", "a\r\nX-Evil: 1"}});
  ASSERT_FALSE(bad_token);
  EXPECT_TRUE(server.requests().empty()) << "a bad header value must not reach the wire";

  // Nothing listens on a port the test just released.
  unsigned short closed;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. Its number is read while the acceptor is open, and
    // leaving the block closes it.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  EXPECT_FALSE(get({false, "127.0.0.1", closed, "/"}));
}

// A certificate outside the compiled roots is refused, even when the system's trust settings
// would vouch for it: no system store or certificate directory is read.
TEST(LiveClient, TlsServerOutsideThePinnedRootsIsRefused) {
  kestrune::testing::Authority ca("Kestrune test CA");
  kestrune::testing::TestCluster::Options options;
  options.server = ca.issue("live-read", kestrune::testing::Authority::Use::server);
  kestrune::testing::TestCluster server(options);
  const std::string bundle = "/tmp/kestrune-client-test-ca.pem";
  // The unnamed stream closes at the end of this statement, so the bundle is complete on disk
  // before the client is built.
  std::ofstream(bundle) << ca.pem();
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/tmp", 1);
  auto got = get({true, "127.0.0.1", server.port(), "/api/v1/namespaces/a/pods"});
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::remove(bundle.c_str());
  ASSERT_FALSE(got);
  // The text is checked because a refused connection would also be an error, and would say nothing
  // about certificates.
  EXPECT_NE(got.error().message.find("certificate verify failed"), std::string::npos)
      << got.error().message;
  EXPECT_TRUE(server.seen().empty()) << "no request may follow a failed verification";
}

// The handler gives no answer, so the client's own deadline has to end the call, and the test
// lasts as long as that deadline.
TEST(LiveClient, TimesOutWholeExchange) {
  HttpServer server([](const auto&) { return std::nullopt; });
  auto got = get(local(server, "/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "operation timed out");
}

TEST(LiveClient, RootsAreCompiledIn) {
  EXPECT_NE(kRootCertificates.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  EXPECT_TRUE(LiveClient::build());
}
