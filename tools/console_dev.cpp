// kestrune-console-dev: the console router over plain HTTP/1.1 on 127.0.0.1, so that page tests
// in a real browser see exactly what the application serves. Requests and answers pass through
// unchanged; the server's own limits lie above the router's, so the router answers every
// oversized or odd request, and only bytes that are not HTTP get the server's own 400.
// With --panel DATADIR every request goes through the desktop's private-scheme handler instead,
// with the configuration of DATADIR/kestrune.json, so the desktop's additions can be tested too.
#include "console/src/web/web.hpp"
#include "desktop/src/panel/panel.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using kestrune::web::SharedRouter;
using namespace asio::experimental::awaitable_operators;

// Far above what browsers send, and below the 64 KiB that one Beast header field can hold (a
// larger field would throw inside the parser instead of failing the read).
constexpr std::size_t kHeaderLimit = 60 * 1024;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;

constexpr std::string_view kUsage =
    "usage: kestrune-console-dev [--port N] [--source DIR] [--root DIR] [--nomad URL --consul URL]\n"
    "                            [--port N] --panel DATADIR\n";

struct Options {
  std::uint16_t port = 0;
  std::optional<fs::path> source;
  std::optional<fs::path> root;
  std::optional<fs::path> panel;
  std::optional<std::string> nomad;
  std::optional<std::string> consul;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (name == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    } else if (name == "--source") {
      options.source = fs::path(value);
    } else if (name == "--root") {
      options.root = fs::path(value);
    } else if (name == "--panel") {
      options.panel = fs::path(value);
    } else if (name == "--nomad") {
      options.nomad = std::string(value);
    } else if (name == "--consul") {
      options.consul = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.panel && (options.source || options.root || options.nomad || options.consul))
    return std::nullopt;
  return options;
}

// The resource directory lies beside the program's folder, as the application's does.
fs::path resource_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "Resources";
}

using kestrune::shell::SchemeRequest;
using kestrune::shell::SchemeResponse;

// The console over the source root (the bundled sample by default), live when both endpoints are
// given, built exactly as the desktop builds it (a live console needs the execution root's
// identity).
kestrune::Result<SharedRouter> build_console(const Options& options) {
  kestrune::panel::Config config;
  if (options.source) config.repo = options.source->native();
  if (options.root) config.root = options.root->native();
  config.nomad = options.nomad;
  config.consul = options.consul;
  return kestrune::panel::build_router(resource_dir() / "console", config);
}

// Serves one request as the web view's private scheme would: through the panel's handler. A
// cancelled caller abandons the request, as the web view does when its page stops the load, and
// is resumed at once with an empty 500 that nobody reads.
asio::awaitable<SchemeResponse> through_panel(const kestrune::panel::Panel& panel,
                                              SchemeRequest request) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(SchemeResponse)>(
      [&panel, request = std::move(request)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiting = std::make_shared<kestrune::platform::FirstCall<decltype(handler)>>(
            std::move(handler));
        auto finish = [waiting](SchemeResponse r) { (*waiting)(std::move(r)); };
        kestrune::shell::SchemeResponder responder(finish);
        if (slot.is_connected())
          slot.assign([finish, abandon = responder.abandoner()](asio::cancellation_type) {
            abandon();
            finish(SchemeResponse{.status = 500, .headers = {}, .body = {}});
          });
        kestrune::panel::respond(panel, std::move(request), std::move(responder));
      },
      asio::use_awaitable);
}

asio::awaitable<http::response<http::string_body>> panel_answer(
    const kestrune::panel::Panel& panel, http::request<http::string_body> request) {
  SchemeRequest scheme{.method = std::string(request.method_string()),
                       .uri = "kestrune://localhost" + std::string(request.target()),
                       .version = request.version(),
                       .headers = {},
                       .body = std::move(request.body())};
  for (const auto& field : request)
    scheme.headers.emplace_back(field.name_string(), field.value());
  auto answer = co_await through_panel(panel, std::move(scheme));
  http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                             request.version()};
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  // The scheme needs no framing, HTTP does: an answer without a length gets one here.
  if (response.find(http::field::content_length) == response.end()) response.prepare_payload();
  co_return response;
}

asio::awaitable<void> refuse(tcp::socket& socket, http::status status) {
  http::response<http::empty_body> refusal{status, 11};
  refusal.keep_alive(false);
  refusal.prepare_payload();
  co_await http::async_write(socket, refusal, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<http::response<http::string_body>> answer(
    SharedRouter router, std::shared_ptr<const kestrune::panel::Panel> panel,
    http::request<http::string_body> request) {
  if (panel) co_return co_await panel_answer(*panel, std::move(request));
  co_return co_await router->serve(std::move(request));
}

// Ends only when the peer has closed or reset the connection. What it sends meanwhile (a
// pipelined request) stays in `buffer` for the next read; past the header limit the watch stops
// reading and just waits, since such a peer is plainly still there.
asio::awaitable<void> peer_gone(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (buffer.size() < kHeaderLimit) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return;
  }
  asio::steady_timer forever(socket.get_executor(), std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> session(tcp::socket socket, SharedRouter router,
                              std::shared_ptr<const kestrune::panel::Panel> panel) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, n] =
        co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream) break;
    if (ec == http::error::header_limit) {
      co_await refuse(socket, http::status::request_header_fields_too_large);
      break;
    }
    if (ec == http::error::body_limit) {
      co_await refuse(socket, http::status::payload_too_large);
      break;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        co_await refuse(socket, http::status::bad_request);
      break;
    }
    auto request = parser.release();
    bool keep_alive = request.keep_alive();
    auto outcome =
        co_await (answer(router, panel, std::move(request)) || peer_gone(socket, buffer));
    // A peer that left has abandoned its request, which was cancelled where it stood.
    if (outcome.index() == 1) break;
    auto response = std::move(std::get<0>(outcome));
    response.keep_alive(keep_alive);
    auto [write_ec, written] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// A fault in one connection ends that connection, never the server.
asio::awaitable<void> guarded_session(tcp::socket socket, SharedRouter router,
                                      std::shared_ptr<const kestrune::panel::Panel> panel) {
  try {
    co_await session(std::move(socket), std::move(router), std::move(panel));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> serve(tcp::acceptor acceptor, SharedRouter router,
                            std::shared_ptr<const kestrune::panel::Panel> panel) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    // A strand per connection: the request and the watch for its peer never run at once.
    asio::co_spawn(asio::make_strand(acceptor.get_executor()),
                   guarded_session(std::move(socket), router, panel), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  SharedRouter router;
  std::shared_ptr<const kestrune::panel::Panel> panel;
  if (options->panel) {
    auto warn = [](std::string_view message, std::string_view error) {
      std::cerr << message << ": " << error << '\n';
    };
    auto created = kestrune::panel::Panel::create(resource_dir(), *options->panel, warn);
    if (!created) {
      std::cerr << "kestrune-console-dev: " << created.error().message << '\n';
      return 1;
    }
    panel = std::move(*created);
  } else {
    auto built = build_console(*options);
    if (!built) {
      std::cerr << "kestrune-console-dev: " << built.error().message << '\n';
      return 1;
    }
    router = std::move(*built);
  }

  auto& runtime = kestrune::platform::Runtime::instance();
  tcp::acceptor acceptor(runtime.context());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options->port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "kestrune-console-dev: cannot listen on 127.0.0.1:" << options->port << ": "
              << ec.message() << '\n';
    return 1;
  }
  std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port() << "/" << std::endl;

  asio::co_spawn(runtime.executor(), serve(std::move(acceptor), router, panel), asio::detached);
  // The server runs until the process is stopped.
  for (;;) ::pause();
}
