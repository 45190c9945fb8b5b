#include "platform/lookup.hpp"

#include "platform/runtime.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

namespace kestrune::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Blocks for as long as the system's resolver takes.
Result<Endpoints> lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc == EAI_SYSTEM) return fail(std::system_category().message(errno));
  if (rc != 0) return fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  Endpoints out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    out.push_back(endpoint);
  }
  if (out.empty()) return fail("no address found for the host");
  return out;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolve(std::string host_text, std::string port) {
  std::string host = without_brackets(host_text);
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size()) co_return fail("invalid port");
  // getaddrinfo would stop at the NUL and look up another name.
  if (host.empty() || host.find('\0') != std::string::npos) co_return fail("invalid host name");

  boost::system::error_code not_literal;
  auto address = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return Endpoints{tcp::endpoint(address, number)};

  auto work = [host = std::move(host), port = std::move(port)] { return lookup(host, port); };
  co_return co_await abandonable_on_blocking_pool(std::move(work));
}

}  // namespace kestrune::platform
