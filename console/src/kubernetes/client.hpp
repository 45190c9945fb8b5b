// The Kubernetes API client: one GET over TLS to the cluster of a ClusterAccess, verified and
// authenticated as its kubeconfig entries say. A direct connection (no proxy), no redirects
// followed, the body read under its byte cap; everything ends by the caller's deadline.
#pragma once

#include "console/src/kubernetes/kubeconfig.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::kubernetes {

// A page of 200 pods as API servers send them (managedFields, injected sidecars: some 20 KB a
// pod) fits with room to spare.
inline constexpr std::size_t kMaxAnswerBytes = 32 << 20;

struct Answer {
  unsigned status = 0;
  std::string body;
};

// `target` is the request target below the server's path prefix, query included ("/api/v1/...").
boost::asio::awaitable<Result<Answer>> get(const ClusterAccess& access, std::string_view target,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace kestrune::kubernetes
