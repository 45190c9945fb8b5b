// The kubeconfig as Kubernetes tools find it (KUBECONFIG's list, else ~/.kube/config), reduced to
// what one named context needs to reach its cluster: the server, how to verify it and which
// credentials to present. Anything we cannot honour (exec plug-ins, auth providers, skipped
// verification, passwords, impersonation, proxies) fails the load rather than being ignored.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::kubernetes {

// Bad input must not cost memory or time: a kubeconfig or a file it names is refused beyond this.
inline constexpr std::size_t kMaxKubeconfigBytes = 1 << 20;
inline constexpr std::size_t kMaxCredentialFileBytes = 1 << 20;

// Where the kubeconfig comes from: the KUBECONFIG value (colon-separated files, the first to name
// an entry wins) or, without one, <home>/.kube/config.
struct Discovery {
  std::optional<std::string> kubeconfig;
  std::optional<std::filesystem::path> home;

  static Discovery from_environment();
  std::vector<std::filesystem::path> files() const;
};

// What it takes to list pods in the context's cluster. PEM texts, already read from their files.
struct ClusterAccess {
  std::string host;    // as written in the server URL, without IPv6 brackets
  std::string port;
  std::string path_prefix;  // the server URL's path without its trailing "/"
  std::string server_name;  // the name the server's certificate must carry (tls-server-name or host)
  std::optional<std::string> certificate_authority;  // none: the system's store
  std::optional<std::string> client_certificate;
  std::optional<std::string> client_key;
  std::optional<std::string> token;
};

// Loads the discovered kubeconfig files and resolves `context` through them. Relative file names
// in an entry are taken from the folder of the file that holds the entry.
Result<ClusterAccess> load_cluster_access(const Discovery& discovery, std::string_view context);

}  // namespace kestrune::kubernetes
