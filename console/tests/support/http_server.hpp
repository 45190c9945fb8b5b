// A loopback HTTP/1.1 server for tests: each connection's request is parsed by Beast and handed to
// a function that answers with raw response bytes (so a test can send any framing, or nothing).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Runs a small HTTP server on a background thread and keeps a record of the requests it receives.
// Each connection carries one request: it is read on the io thread, copied into the record, and
// passed to the responder on a thread of its own. The answer is then posted back to the io thread,
// which writes it and shuts the socket down, or parks the socket if there is no answer. The record
// is guarded by a mutex because tests read it from their own thread.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compare without regard to case and the first match wins. An absent header gives nullopt,
  // distinct from one with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (boost::beast::iequals(n, name)) return v;
    return std::nullopt;
  }
};

// The raw bytes of a response; std::nullopt keeps the connection open without answering.
using Responder = std::function<std::optional<std::string>(const SeenRequest&)>;

// Content-Length is computed from the body, so callers should not pass their own. Connection:
// close matches the one request served per connection.
inline std::string response(unsigned status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

class HttpServer {
 public:
  // Port 0 lets the system choose a free port, which port() reports. The first accept is queued
  // before the thread starts, because run() returns at once when it has no work.
  explicit HttpServer(Responder responder)
      : responder_(std::move(responder)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Responder threads are detached and use this object, so their count must fall to zero before
  // the io thread is stopped and joined.
  ~HttpServer() {
    while (busy_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io_.stop();
    thread_.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<SeenRequest> requests() const {
    std::lock_guard g(mutex_);
    return seen_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      // A failed accept is not rearmed, which ends the accept loop.
      if (ec) return;
      serve(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
      accept();
    });
  }

  // The socket, buffer and request are shared pointers captured by the handler, since they must
  // outlive this call until the read completes.
  void serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    http::async_read(*socket, *buffer, *request,
                     [this, socket, buffer, request](boost::system::error_code ec, std::size_t) {
                       if (ec) return;
                       SeenRequest seen{std::string(request->method_string()),
                                        std::string(request->target()), {}, request->body()};
                       for (const auto& f : *request)
                         seen.headers.emplace_back(std::string(f.name_string()),
                                                   std::string(f.value()));
                       {
                         // Recorded before the responder runs, so a client that has its answer can
                         // already find its request in requests().
                         std::lock_guard g(mutex_);
                         seen_.push_back(seen);
                       }
                       // Off the server's thread, so a held (blocking-query) answer does not
                       // stall other connections.
                       ++busy_;
                       std::thread([this, socket, seen = std::move(seen)] {
                         auto answer = responder_(seen);
                         // Going back to the io thread keeps held_ confined to it, so that list
                         // needs no lock.
                         asio::post(io_, [this, socket, answer = std::move(answer)]() mutable {
                           if (!answer) {
                             // Keeping a reference leaves the connection open and silent; dropping
                             // the last one would close it.
                             held_.push_back(socket);
                             return;
                           }
                           // asio::buffer does not own its bytes, so the completion handler holds
                           // them until the write ends.
                           auto bytes = std::make_shared<std::string>(std::move(*answer));
                           asio::async_write(
                               *socket, asio::buffer(*bytes),
                               [socket, bytes](boost::system::error_code, std::size_t) {
                                 boost::system::error_code ignored;
                                 socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                               });
                         });
                         --busy_;
                       }).detach();
                     });
  }

  Responder responder_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> busy_{0};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
};

}  // namespace kestrune::testing
