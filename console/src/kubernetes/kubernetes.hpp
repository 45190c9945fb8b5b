// The opt-in Kubernetes pod read: one page of the pods of one namespace through one named
// kubeconfig context, checked, bounded to 10 s and mapped to the console's pod objects. It never
// writes to the cluster and keeps nothing between calls.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::kubernetes {

using Json = nlohmann::json;  // objects iterate their keys in byte order

inline constexpr std::string_view kOptInVariable = "KESTRUNE_KUBE_READ";
inline constexpr std::size_t kPageLimit = 200;
inline constexpr std::chrono::seconds kReadTimeout{10};

// The read's own reasons; the route answers every one of them with kUnavailableAnswer.
inline constexpr std::string_view kDisabled =
    "cluster reads disabled; set KESTRUNE_KUBE_READ=1 on the server";
inline constexpr std::string_view kInvalidContext = "invalid context";
inline constexpr std::string_view kInvalidNamespace = "invalid namespace";
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// The sentences the console page shows.
inline constexpr std::string_view kDisabledAnswer =
    "Cluster reads are disabled. Set KESTRUNE_KUBE_READ=1 on the console server to opt in.";
inline constexpr std::string_view kUnavailableAnswer =
    "Cluster read unavailable. Check server opt-in, kubeconfig context, namespace and RBAC; no "
    "changes were made.";

// True only when KESTRUNE_KUBE_READ is exactly "1", read at each call.
bool reads_enabled();

// One page of a pod list answer: at most kPageLimit pods mapped, and whether the cluster holds
// more (a continuation token, or more items than asked for from a server that ignores the limit).
struct PodPage {
  std::vector<Json> pods;
  bool truncated = false;
};

// Maps a PodList answer's items, in order. The answer must be JSON of the list's shape.
Result<PodPage> read_pods(std::string_view answer);

// The checked read: {context, mode, namespace, pods, truncated}, or the reason it failed.
boost::asio::awaitable<Result<Json>> inspect(std::string context, std::string namespace_);

// inspect with another deadline, for callers that cannot wait kReadTimeout.
boost::asio::awaitable<Result<Json>> inspect_within(std::string context, std::string namespace_,
                                                    std::chrono::steady_clock::duration limit);

// The route's answer: the status and the compact JSON body.
struct Reply {
  unsigned status = 0;
  std::string body;
};
boost::asio::awaitable<Reply> reply(std::string context, std::string namespace_);

}  // namespace kestrune::kubernetes
