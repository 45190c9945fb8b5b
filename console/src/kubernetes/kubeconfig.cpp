/*
 * Turns kubeconfig files into one ClusterAccess. load_cluster_access takes the file list from
 * Discovery::files, and merge_file folds each file into a shared Merged, where the first entry of
 * a name stays. Only then is the context looked up, and its cluster and user, which may come from
 * other files, go through resolve_cluster and resolve_user, which fill the access. Errors travel
 * as Result values, and exceptions from the YAML library are caught at the end of the load.
 */
#include "console/src/kubernetes/kubeconfig.hpp"

#include "platform/file.hpp"

#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <set>

namespace kestrune::kubernetes {
namespace {

namespace fs = std::filesystem;

// A named entry (cluster, context or user) and the folder its relative file names start from.
struct Entry {
  YAML::Node body;
  // Kept per entry because merged entries may come from files in different folders.
  fs::path folder;
};

// std::less<> allows lookup by string_view, which the search for the context name relies on.
struct Merged {
  std::map<std::string, Entry, std::less<>> clusters;
  std::map<std::string, Entry, std::less<>> contexts;
  std::map<std::string, Entry, std::less<>> users;
};

Result<std::string> decode_base64(std::string_view text) {
  // Four characters decode to at most three bytes, and the extra 3 covers a partial last group.
  // "QUJD" gets a buffer of 4 / 4 * 3 + 3 = 6 bytes and is cut to the 3 decoded ones at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (!ctx) return fail("out of memory");
  EVP_DecodeInit(ctx);
  int written = 0;
  int tail = 0;
  int status = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeUpdate returns 0 when it has met the end of the data, which is still success; only a
  // negative status is an error. The final call is what refuses an incomplete last group.
  if (status >= 0)
    status = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
  // Freed before the status is looked at, so the failing path releases it too.
  EVP_ENCODE_CTX_free(ctx);
  if (status < 0) return fail("invalid base64 data");
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// An absent, null or empty scalar is unset, as Kubernetes tools treat it.
Result<std::optional<std::string>> text_field(const YAML::Node& map, const char* key) {
  YAML::Node value = map[key];
  if (!value || value.IsNull()) return std::optional<std::string>{};
  if (!value.IsScalar()) return fail(std::string("kubeconfig field is not text: ") + key);
  std::string text = value.Scalar();
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(text)};
}

// Present with any content: a form we must refuse, whatever its value says.
bool is_set(const YAML::Node& map, const char* key) {
  // An empty value does not count as set: `username: ""` and `exec: {}` give false, while an
  // `exec` map with one key gives true.
  YAML::Node value = map[key];
  if (!value || value.IsNull()) return false;
  if (value.IsScalar()) return !value.Scalar().empty();
  return value.size() > 0;
}

Result<void> merge_section(const YAML::Node& doc, const char* section, const char* body_key,
                           const fs::path& folder,
                           std::map<std::string, Entry, std::less<>>& into) {
  YAML::Node list = doc[section];
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence()) return fail(std::string("kubeconfig section is not a list: ") + section);
  // Local to one section of one file, so a name repeated there is an error, while the same name in
  // a later file is dropped by try_emplace below.
  std::set<std::string> seen;
  for (const YAML::Node& item : list) {
    if (!item.IsMap()) return fail(std::string("kubeconfig entry is not a map: ") + section);
    auto name = text_field(item, "name");
    if (!name) return name.error();
    // An entry without a name is filed under the empty string, so two unnamed entries in one
    // section also count as a duplicate.
    std::string key = name->value_or("");
    if (!seen.insert(key).second) return fail("kubeconfig names an entry twice");
    YAML::Node body = item[body_key];
    if (body && !body.IsNull() && !body.IsMap())
      return fail(std::string("kubeconfig entry body is not a map: ") + section);
    if (!body || !body.IsMap()) body = YAML::Node(YAML::NodeType::Map);
    // Across files the first file to name an entry wins.
    into.try_emplace(std::move(key), Entry{body, folder});
  }
  return {};
}

Result<void> merge_file(const fs::path& file, Merged& merged) {
  auto text = platform::read_regular_file(file, kMaxKubeconfigBytes);
  if (!text) return text.error();
  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
  } catch (const std::exception& e) {
    return fail(std::string("kubeconfig is not YAML: ") + e.what());
  }
  // An empty file adds no entries and is not an error, so the remaining files are still merged.
  if (!doc || doc.IsNull()) return {};
  if (!doc.IsMap()) return fail("kubeconfig is not a map");
  fs::path folder = file.parent_path();
  if (auto r = merge_section(doc, "clusters", "cluster", folder, merged.clusters); !r) return r;
  if (auto r = merge_section(doc, "contexts", "context", folder, merged.contexts); !r) return r;
  if (auto r = merge_section(doc, "users", "user", folder, merged.users); !r) return r;
  return {};
}

// Inline data, else the named file; both at once is ambiguous and refused, as kubectl does.
Result<std::optional<std::string>> data_or_file(const Entry& entry, const char* data_key,
                                                const char* file_key) {
  auto data = text_field(entry.body, data_key);
  if (!data) return data.error();
  auto file = text_field(entry.body, file_key);
  if (!file) return file.error();
  // Checked before anything is decoded or read, so an ambiguous pair is refused even if one of the
  // two would be unusable.
  if (*data && *file) return fail(std::string("both ") + data_key + " and " + file_key);
  if (*data) {
    auto decoded = decode_base64(**data);
    if (!decoded) return decoded.error();
    return std::optional<std::string>{std::move(*decoded)};
  }
  if (*file) {
    // A relative name is joined to the entry's folder: "ca.pem" in an entry from /etc/kube/config
    // reads /etc/kube/ca.pem. An absolute name replaces the folder, as the path operator defines.
    auto read =
        platform::read_regular_file(entry.folder / fs::path(**file), kMaxCredentialFileBytes);
    if (!read) return fail(std::string("cannot read ") + file_key + ": " + read.error().message);
    return std::optional<std::string>{std::move(*read)};
  }
  return std::optional<std::string>{};
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto first = s.find_first_not_of(space);
  // Text made only of white space has no first character to keep; returning here also keeps npos
  // out of the arithmetic below.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The token goes into a header line: a control character could end it and start another.
bool header_safe(std::string_view token) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the < 0x20 test.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return false;
  return !token.empty();
}

Result<void> resolve_cluster(const Entry& entry, ClusterAccess& access) {
  const YAML::Node& c = entry.body;
  // Anything but a plain false (an unreadable value included) counts as skipping verification.
  if (YAML::Node skip = c["insecure-skip-tls-verify"]; skip && !skip.IsNull()) {
    // Starts as true so that a value that cannot be decoded ends in refusal, like an explicit
    // true.
    bool value = true;
    if (!YAML::convert<bool>::decode(skip, value) || value)
      return fail("unverified clusters are not read");
  }
  if (is_set(c, "proxy-url")) return fail("cluster proxies are not supported");

  auto server = text_field(c, "server");
  if (!server) return server.error();
  if (!*server) return fail("cluster has no server");
  auto url = boost::urls::parse_uri(**server);
  if (!url) return fail("cluster server is not a URL");
  if (url->scheme() != "https") return fail("cluster server is not https");
  if (url->has_userinfo() || url->has_query() || url->has_fragment())
    return fail("cluster server URL has parts a server URL cannot have");
  if (url->host_type() == boost::urls::host_type::ipvfuture || url->host_address().empty())
    return fail("cluster server has no usable host");
  // host_address gives an IPv6 host without brackets, the form in which name resolution, the
  // certificate check and host_header in the client take it.
  access.host = url->host_address();
  access.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "443";
  // Kept percent-encoded, because the client puts it into the request line unchanged. With the
  // trailing slashes gone, "/k8s/c1/" becomes "/k8s/c1" and "/" becomes empty, so a target
  // starting with "/" can be appended without doubling it.
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  access.path_prefix = std::move(path);

  auto server_name = text_field(c, "tls-server-name");
  if (!server_name) return server_name.error();
  // Depends on access.host having been set above. An override changes the name that is verified
  // and sent as SNI, not the address connected to.
  access.server_name = server_name->value_or(access.host);

  auto ca = data_or_file(entry, "certificate-authority-data", "certificate-authority");
  if (!ca) return ca.error();
  access.certificate_authority = std::move(*ca);
  return {};
}

Result<void> resolve_user(const Entry& entry, ClusterAccess& access) {
  const YAML::Node& u = entry.body;
  // Each of these would change who the request is made as, so dropping one silently could read the
  // cluster under another identity.
  for (const char* refused : {"exec", "auth-provider", "username", "password", "as", "as-uid",
                              "as-groups", "as-user-extra"})
    if (is_set(u, refused)) return fail(std::string("unsupported kubeconfig user field: ") + refused);

  auto cert = data_or_file(entry, "client-certificate-data", "client-certificate");
  if (!cert) return cert.error();
  auto key = data_or_file(entry, "client-key-data", "client-key");
  if (!key) return key.error();
  // Refusing half a pair here matters because the client loads the certificate only when both are
  // present and would otherwise connect without it.
  if (cert->has_value() != key->has_value())
    return fail("a client certificate needs its key and a key its certificate");
  access.client_certificate = std::move(*cert);
  access.client_key = std::move(*key);

  auto token = text_field(u, "token");
  if (!token) return token.error();
  // An inline token wins, and tokenFile is then not even opened.
  if (!*token) {
    auto file = text_field(u, "tokenFile");
    if (!file) return file.error();
    if (*file) {
      auto read =
          platform::read_regular_file(entry.folder / fs::path(**file), kMaxCredentialFileBytes);
      if (!read) return fail("cannot read tokenFile: " + read.error().message);
      *token = std::string(trim(*read));
    }
  }
  // File content has been trimmed by now, so a final newline is accepted there, while an inline
  // token is checked as it stands. A tokenFile holding only white space leaves a set but empty
  // token, which header_safe refuses, so the load fails instead of going on without a token.
  if (*token && !header_safe(**token)) return fail("token is not a header-safe text");
  access.token = std::move(*token);
  return {};
}

}  // namespace

// Copies the values out of the environment, so the result can be handed to another thread and used
// later.
Discovery Discovery::from_environment() {
  Discovery d;
  if (const char* v = std::getenv("KUBECONFIG")) d.kubeconfig = v;
  if (const char* v = std::getenv("HOME"); v && *v) d.home = fs::path(v);
  return d;
}

// Order is significant, since the merge lets earlier files win. "a:b::a" gives a, b: the empty
// item and the repeat are skipped.
std::vector<fs::path> Discovery::files() const {
  std::vector<fs::path> out;
  if (kubeconfig && !kubeconfig->empty()) {
    std::set<std::string> seen;
    std::string_view rest = *kubeconfig;
    while (true) {
      auto colon = rest.find(':');
      // Without a further colon the count is npos, so the item is the whole remainder and the loop
      // ends after it.
      std::string_view item = rest.substr(0, colon);
      if (!item.empty() && seen.insert(std::string(item)).second) out.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // A non-empty KUBECONFIG replaces the home file even if it yields nothing: ":" gives an empty
    // list.
    return out;
  }
  if (home) out.push_back(*home / ".kube" / "config");
  return out;
}

// Reads files synchronously, so it must not run on a thread that serves coroutines. With no file
// found the merge stays empty and the result is "context not found".
Result<ClusterAccess> load_cluster_access(const Discovery& discovery, std::string_view context) {
  try {
    Merged merged;
    for (const fs::path& file : discovery.files()) {
      std::error_code ec;
      // Kubernetes tools skip listed files that do not exist; an unreadable one is an error.
      if (!fs::exists(file, ec) && !ec) continue;
      // One bad file fails the load, even if the context is complete in another, since it might
      // hold entries that take precedence.
      if (auto r = merge_file(file, merged); !r) return r.error();
    }

    auto ctx = merged.contexts.find(context);
    if (ctx == merged.contexts.end()) return fail("context not found in the kubeconfig");
    auto cluster_name = text_field(ctx->second.body, "cluster");
    if (!cluster_name) return cluster_name.error();
    auto user_name = text_field(ctx->second.body, "user");
    if (!user_name) return user_name.error();

    if (!*cluster_name) return fail("context names no cluster");
    auto cluster = merged.clusters.find(**cluster_name);
    if (cluster == merged.clusters.end()) return fail("context's cluster not found");

    ClusterAccess access;
    if (auto r = resolve_cluster(cluster->second, access); !r) return r.error();
    // A context without a user is allowed and leaves all credentials unset; a user that is named
    // but not found is an error.
    if (*user_name) {
      auto user = merged.users.find(**user_name);
      if (user == merged.users.end()) return fail("context's user not found");
      if (auto r = resolve_user(user->second, access); !r) return r.error();
    }
    return access;
  } catch (const std::exception& e) {
    // yaml-cpp throws on conversions and on nesting deeper than it allows.
    return fail(std::string("kubeconfig cannot be read: ") + e.what());
  }
}

}  // namespace kestrune::kubernetes
