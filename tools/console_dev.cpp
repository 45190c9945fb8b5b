// kestrune-console-dev: the console router over plain HTTP/1.1 on 127.0.0.1, so that page tests
// in a real browser see exactly what the application serves. Requests and answers pass through
// unchanged; the server's own limits lie above the router's, so the router answers every
// oversized or odd request, and only bytes that are not HTTP get the server's own 400.
#include "console/src/web/web.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using kestrune::web::SharedRouter;

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;

constexpr std::string_view kUsage =
    "usage: kestrune-console-dev [--port N] [--source DIR] [--root DIR]\n";

struct Options {
  std::uint16_t port = 0;
  std::optional<fs::path> source;
  std::optional<fs::path> root;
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
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The resource directory lies beside the program's folder, as the application's does.
fs::path resource_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "Resources";
}

struct Built {
  kestrune::web::Console console;
  kestrune::web::OperationRoot operation_root;
  kestrune::web::AssetRoot asset_root;
};

// A console without endpoints over the source root (the bundled sample by default).
kestrune::Result<Built> sample_console(const Options& options) {
  auto resources = resource_dir();
  std::error_code ec;
  auto repo = fs::canonical(options.source.value_or(resources / "console/sample"), ec);
  if (ec) return kestrune::fail("source root: " + ec.message());
  auto root = fs::canonical(options.root.value_or(repo), ec);
  if (ec) return kestrune::fail("execution root: " + ec.message());
  return Built{{repo, std::string(kestrune::web::kUnenrolledWorkspace), std::nullopt},
               {root},
               {resources / "console/vendor/monaco/vs"}};
}

asio::awaitable<void> session(tcp::socket socket, SharedRouter router) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      if (ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
        http::response<http::empty_body> refusal{http::status::bad_request, 11};
        refusal.keep_alive(false);
        refusal.prepare_payload();
        co_await http::async_write(socket, refusal, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    auto request = parser.release();
    bool keep_alive = request.keep_alive();
    auto response = co_await router->serve(std::move(request));
    response.keep_alive(keep_alive);
    auto [write_ec, written] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, SharedRouter router) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), router), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  auto built = sample_console(*options);
  if (!built) {
    std::cerr << "kestrune-console-dev: " << built.error().message << '\n';
    return 1;
  }
  auto router = kestrune::web::router_with_assets(std::move(built->console),
                                                  std::move(built->operation_root),
                                                  std::move(built->asset_root));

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

  asio::co_spawn(runtime.executor(), serve(std::move(acceptor), router), asio::detached);
  // The server runs until the process is stopped.
  for (;;) ::pause();
}
