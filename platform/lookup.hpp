// Name lookups for outbound connections that hold up no one else. An address literal needs none.
// A name is looked up with getaddrinfo on a blocking-pool thread of its own, so a resolver that
// never answers delays only the read that asked, and a caller that is cancelled or times out
// leaves at once: the lookup runs on to the resolver's own time-out and its answer is dropped.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace kestrune::platform {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// `host` as a URL or kubeconfig writes it (an IPv6 literal may be in brackets); `port` in decimal.
boost::asio::awaitable<Result<Endpoints>> resolve(std::string host, std::string port);

}  // namespace kestrune::platform
