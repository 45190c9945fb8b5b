/*
 * Checks the cluster-read feature in layers: the opt-in and input checks, the pod mapping, the
 * kubeconfig loader, whole reads against a TLS test server, and the web route. The middle groups
 * call read_pods and load_cluster_access directly; the others set KESTRUNE_KUBE_READ and
 * KUBECONFIG and then run inspect, reply or the router, which pick both up from the process
 * environment. Env and Folder hold that state and undo it when a test ends, so these tests must
 * not run at the same time in one process. inspect keeps the specific error message, while reply
 * gives one generic sentence.
 */
#include "console/src/kubernetes/client.hpp"
#include "console/src/kubernetes/kubeconfig.hpp"
#include "console/src/kubernetes/kubernetes.hpp"
#include "console/src/inventory/inventory.hpp"
#include "console/src/web/web.hpp"
#include "console/tests/kubernetes/test_cluster.hpp"
#include "platform/runtime.hpp"

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kestrune::kubernetes {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::Authority;
using testing::Credential;
using testing::TestCluster;

// The body is spelt out in full, so a change to the wording, the key or the spacing fails the
// tests that compare it.
const std::string kGeneric =
    R"({"error":"Cluster read unavailable. Check server opt-in, kubeconfig context, namespace and RBAC; no changes were made."})";
// Both this and kGeneric travel with status 503, so the body is what tells a switched-off console
// from a failed read.
const std::string kDisabledJson =
    R"({"error":"Cluster reads are disabled. Set KESTRUNE_KUBE_READ=1 on the console server to opt in."})";

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // The first call for a name records what the variable held before the test; later calls just
  // change it. Setting KUBECONFIG to a and then to b therefore still restores the value from
  // before a. A nullopt unsets the variable, which is not the same as setting it to "".
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      // getenv returns a pointer into the environment that a later setenv may invalidate, so the
      // text is copied into saved_ before the variable is changed.
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Runs also when a failed ASSERT leaves the test early, since that is a plain return from the
  // test body.
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt marks a variable that did not exist, which the destructor unsets again rather than
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary directory that lives as long as the object: the constructor makes it and the
// destructor deletes it with everything in it. Paths handed out by path() or write() name nothing
// after that.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the six X characters in place with a unique suffix, so it needs a writable
    // buffer. path_ takes its own copy of the result before that buffer goes away.
    std::string pattern = (fs::temp_directory_path() / "kestrune-kube-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    // The error_code overload reports a failed removal through ec instead of throwing; an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path file = path_ / name;
    // Lets a name carry folders, as in "home/.kube/config". For a plain name such as "token" the
    // parent is the temporary folder itself and nothing is created.
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned. Opening it truncates, so writing the same name again replaces the old
    // text, which the loops that rewrite "config" depend on.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path path_;
};

// A kubeconfig with one context "dev" whose cluster and user carry the given YAML lines.
std::string kubeconfig(const std::string& server, const std::string& cluster_lines,
                       const std::string& user_lines) {
  // The callers' lines are pasted in as they are, so their keys need four blanks of indent, to sit
  // beside `server`, and a closing line break. Without user lines the entry gets `{}`, an empty
  // map, because a bare `user:` would be null in YAML.
  return "apiVersion: v1\nkind: Config\ncurrent-context: dev\n"
         "clusters:\n- name: dev-cluster\n  cluster:\n    server: " + server + "\n" +
         cluster_lines +
         "contexts:\n- name: dev\n  context:\n    cluster: dev-cluster\n    user: dev-user\n"
         "users:\n- name: dev-user\n  user:\n" +
         (user_lines.empty() ? "    {}\n" : user_lines);
}

// Blocks until the asynchronous reply has finished. It yields a status and the body as text, where
// inspect yields a JSON value or an error message.
Reply run_reply(const std::string& context, const std::string& ns) {
  return platform::run_sync(reply(context, ns));
}

// ---- opt-in and checks ----

TEST(KubernetesOptIn, OnlyTheExactValueOneEnablesReads) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool enabled;
  };
  // The rows with blanks rule out trimming, and "true" rules out a general yes/no reading: "1 "
  // must stay disabled although it looks like the enabling value.
  const Case cases[] = {
      {"unset", std::nullopt, false}, {"empty", "", false},     {"word true", "true", false},
      {"zero", "0", false},           {"trailing blank", "1 ", false}, {"leading blank", " 1", false},
      {"one", "1", true},
  };
  for (const Case& c : cases) {
    // Constructed inside the loop, so each case starts from the environment the test program was
    // given and not from the previous case.
    Env env;
    env.set("KESTRUNE_KUBE_READ", c.value);
    // Names a file that does not exist, so the enabled case fails as well, without contacting a
    // cluster. Both outcomes are then 503 and the body decides.
    env.set("KUBECONFIG", "/nonexistent/kubeconfig");
    EXPECT_EQ(reads_enabled(), c.enabled) << c.name;
    Reply r = run_reply("dev", "default");
    EXPECT_EQ(r.status, 503u) << c.name;
    // Enabled, the read runs and fails on the missing kubeconfig: the generic sentence.
    EXPECT_EQ(r.body, c.enabled ? kGeneric : kDisabledJson) << c.name;
    auto inspected = platform::run_sync(inspect("dev", "default"));
    ASSERT_FALSE(inspected) << c.name;
    // Compares two flags: the message must be kDisabled exactly when the case is not enabled. For
    // "1" both sides are false, as the error then comes from the kubeconfig.
    EXPECT_EQ(inspected.error().message == kDisabled, !c.enabled) << c.name;
  }
}

TEST(KubernetesChecks, ContextAndNamespaceRules) {
  struct Case {
    const char* name;
    std::string context, ns;
    std::string_view want;  // empty: the checks pass and the read goes on to the kubeconfig
  };
  // The lengths sit on both sides of the limits: a context passes at 253 bytes and fails at 254, a
  // namespace passes at 63 and fails at 64. The control characters do the same, with U+009F (bytes
  // c2 9f) refused and U+00A0 (c2 a0) allowed. The literal "\xc2\x9f" "dev" is split in two
  // because a hex escape runs on over hex digits and would take in the "d" and the "e".
  const Case cases[] = {
      {"plain", "dev", "default", ""},
      {"253-byte context", std::string(253, 'c'), "default", ""},
      {"non-ASCII context", "prüfung-クラスタ", "default", ""},
      {"context with blank and symbols", "arn:aws:eks/x y@z", "default", ""},
      {"kube-system", "dev", "kube-system", ""},
      {"one-letter namespace", "dev", "a", ""},
      {"63-byte namespace", "dev", std::string(63, 'n'), ""},
      {"digits namespace", "dev", "0-9", ""},
      {"empty context", "", "default", kInvalidContext},
      {"254-byte context", std::string(254, 'c'), "default", kInvalidContext},
      {"tab in context", "de\tv", "default", kInvalidContext},
      {"newline in context", "dev\n", "default", kInvalidContext},
      {"DEL in context", "dev\x7f", "default", kInvalidContext},
      {"U+0085 in context", "dev\xc2\x85", "default", kInvalidContext},
      {"U+009F in context", "\xc2\x9f" "dev", "default", kInvalidContext},
      {"U+00A0 in context is allowed", "dev\xc2\xa0", "default", ""},
      {"invalid UTF-8 context", "dev\xff", "default", kInvalidContext},
      {"empty namespace", "dev", "", kInvalidNamespace},
      {"leading hyphen", "dev", "-ns", kInvalidNamespace},
      {"trailing hyphen", "dev", "ns-", kInvalidNamespace},
      {"upper case", "dev", "Default", kInvalidNamespace},
      {"underscore", "dev", "my_ns", kInvalidNamespace},
      {"dot", "dev", "my.ns", kInvalidNamespace},
      {"slash", "dev", "a/b", kInvalidNamespace},
      {"64-byte namespace", "dev", std::string(64, 'n'), kInvalidNamespace},
      {"context checked before namespace", "", "BAD", kInvalidContext},
  };
  Env env;
  env.set("KESTRUNE_KUBE_READ", "1");
  env.set("KUBECONFIG", "/nonexistent/kubeconfig");
  for (const Case& c : cases) {
    auto result = platform::run_sync(inspect(c.context, c.ns));
    ASSERT_FALSE(result) << c.name;
    // With no kubeconfig to find, an accepted pair still ends in an error. Acceptance is therefore
    // shown by the message being neither of the two check messages.
    if (c.want.empty()) {
      EXPECT_NE(result.error().message, kInvalidContext) << c.name;
      EXPECT_NE(result.error().message, kInvalidNamespace) << c.name;
    } else {
      EXPECT_EQ(result.error().message, c.want) << c.name;
      // inspect names the broken rule, but the reply carries the generic sentence in its place.
      EXPECT_EQ(run_reply(c.context, c.ns).body, kGeneric) << c.name;
    }
  }
}

// ---- the pod mapping ----

TEST(KubernetesReadPods, MapsEachPod) {
  struct Case {
    const char* name;
    const char* pod;
    const char* want;
  };
  // A `job` entry appears for an owner reference with apiVersion "batch/v1", kind "Job" and
  // controller true, all matched exactly. Otherwise that key is left out altogether, while name,
  // namespace, node and phase stay in the output and become null when the field, or the object
  // around it, is missing or null.
  const Case cases[] = {
      {"controlled by a Job",
       R"({"metadata":{"name":"p","namespace":"ns","ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"backup","uid":"u-1","controller":true}]},"spec":{"nodeName":"n1"},"status":{"phase":"Succeeded"}})",
       R"({"job":{"name":"backup","uid":"u-1"},"name":"p","namespace":"ns","node":"n1","phase":"Succeeded"})"},
      {"owned by a ReplicaSet",
       R"({"metadata":{"name":"p","namespace":"ns","ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"rs","uid":"u","controller":true}]},"spec":{"nodeName":"n1"},"status":{"phase":"Running"}})",
       R"({"name":"p","namespace":"ns","node":"n1","phase":"Running"})"},
      {"Job reference without controller flag",
       R"({"metadata":{"name":"p","ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"j","uid":"u"}]}})",
       R"({"name":"p","namespace":null,"node":null,"phase":null})"},
      {"Job reference with controller false",
       R"({"metadata":{"name":"p","ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"j","uid":"u","controller":false}]}})",
       R"({"name":"p","namespace":null,"node":null,"phase":null})"},
      {"older batch version",
       R"({"metadata":{"name":"p","ownerReferences":[{"apiVersion":"batch/v1beta1","kind":"Job","name":"j","uid":"u","controller":true}]}})",
       R"({"name":"p","namespace":null,"node":null,"phase":null})"},
      {"kind compared exactly",
       R"({"metadata":{"name":"p","ownerReferences":[{"apiVersion":"batch/v1","kind":"job","name":"j","uid":"u","controller":true}]}})",
       R"({"name":"p","namespace":null,"node":null,"phase":null})"},
      {"first matching Job wins",
       R"({"metadata":{"name":"p","ownerReferences":[{"apiVersion":"v1","kind":"Job","name":"x","uid":"x","controller":true},{"apiVersion":"batch/v1","kind":"Job","name":"first","uid":"1","controller":true},{"apiVersion":"batch/v1","kind":"Job","name":"second","uid":"2","controller":true}]}})",
       R"({"job":{"name":"first","uid":"1"},"name":"p","namespace":null,"node":null,"phase":null})"},
      {"no spec and no status", R"({"metadata":{"name":"p","namespace":"ns"}})",
       R"({"name":"p","namespace":"ns","node":null,"phase":null})"},
      {"empty pod", R"({})", R"({"name":null,"namespace":null,"node":null,"phase":null})"},
      {"null fields", R"({"metadata":null,"spec":{"nodeName":null},"status":null})",
       R"({"name":null,"namespace":null,"node":null,"phase":null})"},
      {"unscheduled pod", R"({"metadata":{"name":"p"},"spec":{},"status":{"phase":"Pending"}})",
       R"({"name":"p","namespace":null,"node":null,"phase":"Pending"})"},
      {"text written as it came", R"({"metadata":{"name":"p\"ü\u0001"}})",
       "{\"name\":\"p\\\"ü\\u0001\",\"namespace\":null,\"node\":null,\"phase\":null}"},
  };
  for (const Case& c : cases) {
    // Each pod is wrapped as the sole item of a list, since read_pods takes a whole answer and not
    // a single pod.
    auto page = read_pods(std::string(R"({"kind":"PodList","items":[)") + c.pod + "]}");
    ASSERT_TRUE(page) << c.name << ": " << page.error().message;
    ASSERT_EQ(page->pods.size(), 1u) << c.name;
    // Compared as text, so the key order counts too: the expected strings have their keys in
    // alphabetical order, and quotes and control characters must be escaped just as written there.
    EXPECT_EQ(inventory::dump_json(page->pods[0]), c.want) << c.name;
  }
}

TEST(KubernetesReadPods, KeepsOrderAndReadsTheContinuationToken) {
  struct Case {
    const char* name;
    const char* metadata;
    bool truncated;
  };
  // Only a non-empty token means that more pods follow. An empty, null or absent one, or no
  // metadata at all, marks this short list as complete.
  const Case cases[] = {
      {"token", R"("metadata":{"continue":"eyJ2Ijoib"},)", true},
      {"empty token", R"("metadata":{"continue":""},)", false},
      {"null token", R"("metadata":{"continue":null},)", false},
      {"no token", R"("metadata":{"resourceVersion":"1"},)", false},
      {"no metadata", "", false},
  };
  // More items than the page holds, from a server that ignores the limit: the first 200 are
  // kept and the page says there are more, token or not.
  std::string many;
  // The bound is inclusive, so this builds kPageLimit + 1 items: p0 to p200 for a limit of 200.
  // The comma goes before each item but the first, which keeps the array valid JSON.
  for (std::size_t i = 0; i <= kPageLimit; ++i)
    many += (i ? "," : "") + std::string(R"({"metadata":{"name":"p)") + std::to_string(i) + "\"}}";
  for (const char* metadata : {R"("metadata":{},)", R"("metadata":{"continue":"t"},)"}) {
    auto page = read_pods(std::string("{") + metadata + R"("items":[)" + many + "]}");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->pods.size(), kPageLimit) << metadata;
    // Numbering starts at 0, so p199 is the two hundredth pod, and p200 is the one cut off the
    // end.
    EXPECT_EQ(page->pods.back()["name"], "p199");
    EXPECT_TRUE(page->truncated) << metadata;
  }
  for (const Case& c : cases) {
    auto page = read_pods(std::string("{") + c.metadata +
                          R"("items":[{"metadata":{"name":"b"}},{"metadata":{"name":"a"}}]})");
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->truncated, c.truncated) << c.name;
    ASSERT_EQ(page->pods.size(), 2u);
    // The names arrive as b, then a, so any sorting would swap them.
    EXPECT_EQ(page->pods[0]["name"], "b") << "pods must keep the cluster's order";
  }
}

TEST(KubernetesReadPods, RefusesAnswersThatAreNotAPodList) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // In the mapping test a missing or null field becomes null, but here a field of the wrong type
  // refuses the whole answer, not just its pod. A matching Job must also have its uid, although a
  // pod without a name is accepted.
  const Case cases[] = {
      {"not JSON", "<html>gateway</html>"},
      {"empty", ""},
      {"truncated JSON", R"({"items":[{"metadata":)"},
      {"invalid UTF-8", "{\"items\":[{\"metadata\":{\"name\":\"\xff\"}}]}"},
      {"array", "[]"},
      {"no items", R"({"kind":"PodList"})"},
      {"items not a list", R"({"items":{}})"},
      {"item not an object", R"({"items":[1]})"},
      {"name not text", R"({"items":[{"metadata":{"name":5}}]})"},
      {"metadata not an object", R"({"items":[{"metadata":"x"}]})"},
      {"phase not text", R"({"items":[{"status":{"phase":true}}]})"},
      {"owner references not a list", R"({"items":[{"metadata":{"ownerReferences":{}}}]})"},
      {"controller not a flag",
       R"({"items":[{"metadata":{"ownerReferences":[{"kind":"Job","apiVersion":"batch/v1","controller":"yes"}]}}]})"},
      {"matching Job without uid",
       R"({"items":[{"metadata":{"ownerReferences":[{"kind":"Job","apiVersion":"batch/v1","controller":true,"name":"j"}]}}]})"},
      {"continue not text", R"({"metadata":{"continue":5},"items":[]})"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_pods(c.answer)) << c.name;
}

// ---- the kubeconfig ----

class KubeconfigTest : public ::testing::Test {
 protected:
  // Each call overwrites the same "config" file and names it as the sole file to read. The second
  // member of Discovery, a home folder in the discovery test, stays unset because the file is
  // named outright.
  Result<ClusterAccess> load(const std::string& text, std::string_view context = "dev") {
    fs::path file = folder.write("config", text);
    return load_cluster_access(Discovery{file.string(), std::nullopt}, context);
  }

  Folder folder;
  Authority ca{"test-ca"};
  // Issued by ca, so ca has to be declared first: members are initialised in the order of their
  // declarations.
  Credential client = ca.issue("tester", Authority::Use::client);
};

TEST_F(KubeconfigTest, ReadsEachSupportedForm) {
  folder.write("pki/ca.pem", ca.pem());
  folder.write("pki/client.pem", client.cert_pem);
  folder.write("pki/client.key", client.key_pem);
  // The blanks and the line break are there to be trimmed; the tokenFile row still expects exactly
  // "s3cret-token".
  folder.write("token", "  s3cret-token\n");
  struct Case {
    const char* name;
    std::string server, cluster, user;
    bool ca, cert, token;
  };
  // Every row must load. "token wins over token file" names a file that is not there, so it would
  // fail if a missing tokenFile mattered while a token is given.
  const Case cases[] = {
      {"authority file, relative to the kubeconfig", "https://10.0.0.1:6443",
       "    certificate-authority: pki/ca.pem\n", "", true, false, false},
      {"authority file, absolute", "https://10.0.0.1:6443",
       "    certificate-authority: " + (folder.path() / "pki/ca.pem").string() + "\n", "", true,
       false, false},
      {"authority data", "https://10.0.0.1:6443",
       "    certificate-authority-data: " + base64(ca.pem()) + "\n", "", true, false, false},
      {"no authority: the system store", "https://10.0.0.1:6443", "", "", false, false, false},
      {"client certificate and key files", "https://10.0.0.1:6443", "",
       "    client-certificate: pki/client.pem\n    client-key: pki/client.key\n", false, true,
       false},
      {"client certificate and key data", "https://10.0.0.1:6443", "",
       "    client-certificate-data: " + base64(client.cert_pem) +
           "\n    client-key-data: " + base64(client.key_pem) + "\n",
       false, true, false},
      {"token", "https://10.0.0.1:6443", "", "    token: s3cret-token\n", false, false, true},
      {"token file, blanks trimmed", "https://10.0.0.1:6443", "", "    tokenFile: token\n", false,
       false, true},
      {"token wins over token file", "https://10.0.0.1:6443", "",
       "    token: s3cret-token\n    tokenFile: missing\n", false, false, true},
      {"skip-verify false is fine", "https://10.0.0.1:6443",
       "    insecure-skip-tls-verify: false\n", "", false, false, false},
  };
  for (const Case& c : cases) {
    auto access = load(kubeconfig(c.server, c.cluster, c.user));
    ASSERT_TRUE(access) << c.name << ": " << access.error().message;
    EXPECT_EQ(access->host, "10.0.0.1") << c.name;
    EXPECT_EQ(access->port, "6443") << c.name;
    // The flags are compared with has_value(), so a row also fails when the loader fills in
    // something the kubeconfig did not give.
    EXPECT_EQ(access->certificate_authority.has_value(), c.ca) << c.name;
    if (c.ca) {
      // Files and base64 data must end in the same PEM text, which shows that the loader has read
      // or decoded it and does not hand on a path.
      EXPECT_EQ(*access->certificate_authority, ca.pem()) << c.name;
    }
    EXPECT_EQ(access->client_certificate.has_value(), c.cert) << c.name;
    if (c.cert) {
      EXPECT_EQ(*access->client_certificate, client.cert_pem) << c.name;
      EXPECT_EQ(*access->client_key, client.key_pem) << c.name;
    }
    EXPECT_EQ(access->token.has_value(), c.token) << c.name;
    if (c.token) {
      EXPECT_EQ(*access->token, "s3cret-token") << c.name;
    }
  }
}

TEST_F(KubeconfigTest, ReadsTheServerUrl) {
  struct Case {
    const char* server;
    const char* host;
    const char* port;
    const char* prefix;
  };
  const Case cases[] = {
      {"https://k8s.example.com", "k8s.example.com", "443", ""},
      {"https://k8s.example.com/", "k8s.example.com", "443", ""},
      {"https://[::1]:6443", "::1", "6443", ""},
      {"https://rancher.example.com/k8s/clusters/c-1/", "rancher.example.com", "443",
       "/k8s/clusters/c-1"},
  };
  for (const Case& c : cases) {
    auto access = load(kubeconfig(c.server, "", ""));
    ASSERT_TRUE(access) << c.server << ": " << access.error().message;
    EXPECT_EQ(access->host, c.host) << c.server;
    // Without tls-server-name, the name expected on the certificate falls back to the host.
    EXPECT_EQ(access->server_name, c.host) << c.server;
    EXPECT_EQ(access->port, c.port) << c.server;
    EXPECT_EQ(access->path_prefix, c.prefix) << c.server;
  }
  // An explicit tls-server-name takes the place of the host in server_name, so a cluster reached
  // by IP address can be matched with a certificate issued for a name.
  auto named = load(kubeconfig("https://10.0.0.1", "    tls-server-name: api.internal\n", ""));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->server_name, "api.internal");
}

TEST_F(KubeconfigTest, RefusesWhatItCannotHonour) {
  // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing does
  // so here, so a loader that opened it that way would hang the test instead of failing it.
  fs::path fifo = folder.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string ok = "https://10.0.0.1";
  // Many rows add one fault to a kubeconfig that would otherwise load. Settings the loader does
  // not support, such as exec, a proxy or impersonation, must fail the load and not be passed over
  // in silence. The padding in "huge" is a YAML comment, so its length is the one thing to object
  // to.
  const Case cases[] = {
      {"exec plug-in", kubeconfig(ok, "", "    exec:\n      command: aws\n      apiVersion: x\n")},
      {"auth provider", kubeconfig(ok, "", "    auth-provider:\n      name: gcp\n")},
      {"skip-verify", kubeconfig(ok, "    insecure-skip-tls-verify: true\n", "")},
      {"skip-verify spelt yes", kubeconfig(ok, "    insecure-skip-tls-verify: yes\n", "")},
      {"skip-verify unreadable", kubeconfig(ok, "    insecure-skip-tls-verify: maybe\n", "")},
      {"basic auth", kubeconfig(ok, "", "    username: admin\n    password: pw\n")},
      {"impersonation", kubeconfig(ok, "", "    as: root\n")},
      {"proxy", kubeconfig(ok, "    proxy-url: http://proxy:3128\n", "")},
      {"plain http server", kubeconfig("http://10.0.0.1:8080", "", "")},
      {"server with credentials", kubeconfig("https://a:b@10.0.0.1", "", "")},
      {"server not a URL", kubeconfig("10.0.0.1:6443", "", "")},
      {"no server", kubeconfig("\"\"", "", "")},
      {"missing authority file", kubeconfig(ok, "    certificate-authority: nope.pem\n", "")},
      {"authority file is a FIFO",
       kubeconfig(ok, "    certificate-authority: " + fifo.string() + "\n", "")},
      {"authority data not base64", kubeconfig(ok, "    certificate-authority-data: '*!*'\n", "")},
      {"authority data and file",
       kubeconfig(ok, "    certificate-authority-data: " + base64(ca.pem()) +
                          "\n    certificate-authority: ca.pem\n",
                  "")},
      {"certificate without key",
       kubeconfig(ok, "", "    client-certificate-data: " + base64(client.cert_pem) + "\n")},
      {"missing token file", kubeconfig(ok, "", "    tokenFile: nope\n")},
      {"token with a line break", kubeconfig(ok, "", "    token: \"a\\r\\nX-Evil: 1\"\n")},
      {"not YAML", "clusters: [\n  {name: : :\n"},
      {"YAML but not a map", "just some words\n"},
      {"clusters not a list", "clusters: {a: b}\ncontexts: []\n"},
      {"entry named twice",
       kubeconfig(ok, "", "") + "- name: dev\n  context:\n    cluster: dev-cluster\n"},
      {"huge", kubeconfig(ok, "", "") + "# " + std::string(kMaxKubeconfigBytes, 'x') + "\n"},
      {"deeply nested", kubeconfig(ok, "", "") + "extensions: " + std::string(5000, '[') + "\n"},
      {"unknown context",
       "contexts:\n- name: other\n  context:\n    cluster: c\nclusters:\n- name: c\n  cluster:\n"
       "    server: https://10.0.0.1\n"},
      {"context's cluster missing", "contexts:\n- name: dev\n  context:\n    cluster: gone\n"},
      {"context's user missing",
       "contexts:\n- name: dev\n  context:\n    cluster: c\n    user: gone\nclusters:\n"
       "- name: c\n  cluster:\n    server: https://10.0.0.1\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(load(c.text)) << c.name;
}

// YAML writes a NUL as "\0": a file name holding one would open the file named before it.
TEST_F(KubeconfigTest, FileNamesCutShortByANulAreRefused) {
  folder.write("ca.pem", ca.pem());
  folder.write("token", "s3cret-token");
  const std::string ok = "https://10.0.0.1";
  // A control: with the same two files and plain names the load succeeds, so the refusals below do
  // not come from a missing or unreadable file.
  ASSERT_TRUE(
      load(kubeconfig(ok, "    certificate-authority: ca.pem\n", "    tokenFile: token\n")));
  struct Case {
    const char* name;
    std::string cluster, user;
  };
  // The C++ literals hold a backslash and a 0, which YAML turns into a NUL inside double quotes.
  // The first name thus becomes ca.pem, NUL, .other, and a C file call would stop at the NUL and
  // open the existing ca.pem.
  const Case cases[] = {
      {"authority file", "    certificate-authority: \"ca.pem\\0.other\"\n", ""},
      {"client files", "",
       "    client-certificate: \"ca.pem\\0.crt\"\n    client-key: \"ca.pem\\0.key\"\n"},
      {"token file", "", "    tokenFile: \"token\\0.other\"\n"},
  };
  for (const Case& c : cases) {
    auto access = load(kubeconfig(ok, c.cluster, c.user));
    ASSERT_FALSE(access) << c.name;
    // Failure alone would prove too little, since the full name could also fail as a file that
    // does not exist. The message ties the refusal to the NUL.
    EXPECT_NE(access.error().message.find("path holds a NUL byte"), std::string::npos)
        << c.name << ": " << access.error().message;
  }
}

TEST_F(KubeconfigTest, DiscoversFilesAsKubernetesToolsDo) {
  // The cluster is called "c" in each file built by this helper, so the files clash on that name
  // when they are read together.
  auto config = [](const std::string& server, const std::string& context) {
    return "clusters:\n- name: c\n  cluster:\n    server: " + server +
           "\ncontexts:\n- name: " + context + "\n  context:\n    cluster: c\n";
  };
  fs::path first = folder.write("a/config", config("https://first.example", "dev"));
  // The helper's text ends inside the contexts list, so the appended item becomes a second context
  // of the same file, again pointing at "c".
  fs::path second = folder.write("b/config", config("https://second.example", "dev") +
                                                 "- name: only-second\n  context:\n"
                                                 "    cluster: c\n");
  fs::path home_config = folder.write("home/.kube/config", config("https://home.example", "dev"));
  fs::path broken = folder.write("broken", "{{{");
  std::string missing = (folder.path() / "missing").string();
  fs::path home = folder.path() / "home";

  struct Case {
    const char* name;
    std::optional<std::string> kubeconfig;
    std::string context;
    std::string want_host;  // empty: the load fails
  };
  // The value is split at colons and the first definition of a name wins. The context only-second
  // is found in the second file, but its cluster "c" is already taken from the first, so the host
  // is first.example. The "::" leaves an empty entry in the middle, which is skipped like a
  // missing file. A file that cannot be parsed is different: it fails the load even though a later
  // file has the context.
  const Case cases[] = {
      {"first file wins", first.string() + ":" + second.string(), "dev", "first.example"},
      {"a later file's context takes the first file's cluster of that name",
       first.string() + ":" + second.string(), "only-second", "first.example"},
      {"missing files are skipped", missing + "::" + second.string(), "dev", "second.example"},
      {"a broken file fails the load", broken.string() + ":" + first.string(), "dev", ""},
      {"unset: the default path", std::nullopt, "dev", "home.example"},
      {"empty: the default path", "", "dev", "home.example"},
      {"set: the default path is not read", second.string(), "dev", "second.example"},
      {"nothing found", missing, "dev", ""},
  };
  for (const Case& c : cases) {
    auto access = load_cluster_access(Discovery{c.kubeconfig, home}, c.context);
    if (c.want_host.empty()) {
      EXPECT_FALSE(access) << c.name;
      continue;
    }
    ASSERT_TRUE(access) << c.name << ": " << access.error().message;
    EXPECT_EQ(access->host, c.want_host) << c.name;
  }
  // Relative names start from the folder of the file that holds the entry, not the first one.
  folder.write("b/pki/ca.pem", ca.pem());
  // pki/ca.pem exists under b/, where this file lies, and not under a/, where the first one lies.
  // The load can succeed only if the name is resolved from b/.
  fs::path third = folder.write("b/third", "clusters:\n- name: c3\n  cluster:\n"
                                           "    server: https://third.example\n"
                                           "    certificate-authority: pki/ca.pem\n"
                                           "contexts:\n- name: third\n  context:\n"
                                           "    cluster: c3\n");
  auto access = load_cluster_access(Discovery{first.string() + ":" + third.string(), home}, "third");
  ASSERT_TRUE(access) << access.error().message;
  EXPECT_EQ(access->certificate_authority, ca.pem());
}

// ---- against a TLS server ----

class KubernetesReadTest : public ::testing::Test {
 protected:
  // Points OpenSSL's default store at a file that is never written and at a folder without hashed
  // certificates, so the authorities installed on the machine do not decide a test.
  void SetUp() override {
    env.set("KESTRUNE_KUBE_READ", "1");
    env.set("SSL_CERT_FILE", (folder.path() / "no-system-store.pem").string());
    env.set("SSL_CERT_DIR", folder.path().string());
  }

  // Writes the kubeconfig and points KUBECONFIG at it.
  void use(const std::string& text) { env.set("KUBECONFIG", folder.write("config", text).string()); }

  // The fixture's server certificate is issued by ca, so naming ca as the authority lets the TLS
  // check pass and leaves the user lines as the part a test varies.
  std::string trusting(const TestCluster& cluster, const std::string& user_lines = "") {
    return kubeconfig(cluster.origin(), "    certificate-authority-data: " + base64(ca.pem()) + "\n",
                      user_lines);
  }

  Env env;
  Folder folder;
  Authority ca{"cluster-ca"};
  Credential server = ca.issue("kube-apiserver", Authority::Use::server);
};

TEST_F(KubernetesReadTest, ListsOnePageWithOneRequest) {
  TestCluster cluster({.server = server, .token = "t0ken", .pods = 3});
  use(trusting(cluster, "    token: t0ken\n"));
  Reply r = run_reply("dev", "team-a");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"context":"dev","mode":"live-read","namespace":"team-a","pods":[)"
            R"({"name":"pod-0","namespace":"team-a","node":"node-1","phase":"Running"},)"
            R"({"name":"pod-1","namespace":"team-a","node":"node-1","phase":"Running"},)"
            R"({"name":"pod-2","namespace":"team-a","node":"node-1","phase":"Running"}],)"
            R"("truncated":false})");
  auto seen = cluster.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The page size goes to the server as limit=200, besides being enforced on what comes back.
  EXPECT_EQ(seen[0].target, "/api/v1/namespaces/team-a/pods?limit=200");
  EXPECT_EQ(seen[0].authorization, "Bearer t0ken");
}

TEST_F(KubernetesReadTest, CutsAtTwoHundredAndSaysSo) {
  // 200 and 201 straddle the limit: exactly 200 pods make a complete list, and one more still
  // gives 200 but marks it truncated. Answers for more than 200 pods are sent chunked, so the loop
  // covers both ways of framing the body.
  for (std::size_t pods : {200u, 201u, 250u}) {
    TestCluster cluster({.server = server, .pods = pods, .chunked = pods > 200});
    use(trusting(cluster));
    auto result = platform::run_sync(inspect("dev", "big"));
    ASSERT_TRUE(result) << pods << ": " << result.error().message;
    EXPECT_EQ((*result)["pods"].size(), 200u) << pods;
    EXPECT_EQ((*result)["truncated"], pods > 200) << pods;
    EXPECT_EQ(cluster.seen().size(), 1u) << "no further page is requested";
  }
}

// A server may ignore `limit` and send everything; real pods run to 20 KB and more each, so 200
// of them pass 4 MiB.
TEST_F(KubernetesReadTest, KeepsTwoHundredOfWhatComesAndLargePodsFit) {
  struct Case {
    const char* name;
    TestCluster::Options options;
    bool truncated;
  };
  // At 24 KiB a pod, 200 pods come to 4,915,200 bytes, more than the 4,194,304 of 4 MiB, so
  // kMaxAnswerBytes has to lie above that. In the first row the server sends all 250 pods, and the
  // cut to 200 must then happen on the reading side.
  const Case cases[] = {
      {"limit ignored", {.server = server, .pods = 250, .chunked = true, .ignore_limit = true},
       true},
      {"two hundred large pods",
       {.server = server, .pods = 200, .chunked = true, .pod_bytes = 24 * 1024}, false},
      {"large pods and more of them",
       {.server = server, .pods = 300, .chunked = true, .pod_bytes = 24 * 1024}, true},
  };
  for (const Case& c : cases) {
    TestCluster cluster(c.options);
    use(trusting(cluster));
    auto result = platform::run_sync(inspect("dev", "big"));
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ((*result)["pods"].size(), kPageLimit) << c.name;
    EXPECT_EQ((*result)["pods"].back()["name"], "pod-199") << c.name;
    EXPECT_EQ((*result)["truncated"], c.truncated) << c.name;
  }
}

TEST_F(KubernetesReadTest, AuthenticatesAsTheUserEntrySays) {
  // Separate from the fixture's ca, which signs the server: the authority that vouches for users
  // is not the one that vouches for the cluster.
  Authority client_ca("client-ca");
  Credential good = client_ca.issue("viewer", Authority::Use::client);
  // Same authority and name as `good`, but with a validity that has already ended, so the dates
  // are what must get it refused.
  Credential expired = client_ca.issue("viewer", Authority::Use::client, std::chrono::hours(-48),
                                       std::chrono::hours(-24));
  // Shares the name "viewer" with `good`, so the refusal has to come from the issuer and not from
  // the name.
  Credential stranger = Authority("other-ca").issue("viewer", Authority::Use::client);
  folder.write("token", "t0ken\n");
  auto cert_lines = [](const Credential& c) {
    return "    client-certificate-data: " + base64(c.cert_pem) +
           "\n    client-key-data: " + base64(c.key_pem) + "\n";
  };
  struct Case {
    const char* name;
    bool wants_cert, wants_token;
    std::string user;
    bool ok;
  };
  // In "key of another certificate" each half is valid by itself; it is the combination that must
  // fail. Every failing row ends in the same 503 and the same body, whether the certificate or the
  // token was at fault.
  const Case cases[] = {
      {"client certificate", true, false, cert_lines(good), true},
      {"expired client certificate", true, false, cert_lines(expired), false},
      {"certificate from another authority", true, false, cert_lines(stranger), false},
      {"no certificate where one is required", true, false, "", false},
      {"key of another certificate", true, false,
       "    client-certificate-data: " + base64(good.cert_pem) +
           "\n    client-key-data: " + base64(stranger.key_pem) + "\n",
       false},
      {"token", false, true, "    token: t0ken\n", true},
      {"token file", false, true, "    tokenFile: " + (folder.path() / "token").string() + "\n",
       true},
      {"wrong token (401)", false, true, "    token: guess\n", false},
      {"no token (401)", false, true, "", false},
      {"certificate and token together", true, true, cert_lines(good) + "    token: t0ken\n",
       true},
  };
  for (const Case& c : cases) {
    // Built afresh for each row, so the server demands no more than the row's flags say; with both
    // set it wants the certificate and the token together.
    TestCluster::Options options{.server = server};
    if (c.wants_cert) options.client_ca = client_ca.pem();
    if (c.wants_token) options.token = "t0ken";
    TestCluster cluster(options);
    use(trusting(cluster, c.user));
    Reply r = run_reply("dev", "default");
    EXPECT_EQ(r.status, c.ok ? 200u : 503u) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.body, kGeneric) << c.name;
    }
  }
}

TEST_F(KubernetesReadTest, VerifiesTheCluster) {
  TestCluster cluster({.server = server});
  Authority other("other-ca");
  fs::path ca_file = folder.write("ca.pem", ca.pem());
  struct Case {
    const char* name;
    std::string cluster_lines;
    std::optional<std::string> system_store;  // SSL_CERT_FILE's content
    bool ok;
  };
  // In the third row the system store would accept the server and the kubeconfig's authority does
  // not. The read must fail, which shows that a given authority is used instead of the store and
  // not in addition to it. The last two rows trust the right authority and vary just the name
  // expected on the certificate.
  const Case cases[] = {
      {"its authority", "    certificate-authority: " + ca_file.string() + "\n", std::nullopt,
       true},
      {"another authority", "    certificate-authority-data: " + base64(other.pem()) + "\n",
       std::nullopt, false},
      {"the kubeconfig's authority replaces the system store",
       "    certificate-authority-data: " + base64(other.pem()) + "\n", ca.pem(), false},
      {"no authority, system store trusts it", "", ca.pem(), true},
      {"no authority, system store does not", "", other.pem(), false},
      {"server name on the certificate",
       "    certificate-authority-data: " + base64(ca.pem()) + "\n    tls-server-name: localhost\n",
       std::nullopt, true},
      {"server name not on the certificate",
       "    certificate-authority-data: " + base64(ca.pem()) +
           "\n    tls-server-name: api.example.com\n",
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Replaces the path from SetUp and is rewritten for each row, with an empty file where no
    // store is given, so the store of the previous row cannot carry over.
    env.set("SSL_CERT_FILE", folder.write("system.pem", c.system_store.value_or("")).string());
    use(kubeconfig(cluster.origin(), c.cluster_lines, ""));
    Reply r = run_reply("dev", "default");
    EXPECT_EQ(r.status, c.ok ? 200u : 503u) << c.name;
  }
}

TEST_F(KubernetesReadTest, RefusesBadAnswers) {
  struct Case {
    const char* name;
    TestCluster::Options options;
  };
  // The "too large" body is valid JSON with an empty list. The text around the padding makes it 21
  // bytes longer than kMaxAnswerBytes, so its size is the one reason to refuse it.
  const Case cases[] = {
      {"forbidden (RBAC)", {.server = server, .status = 403}},
      {"redirect not followed", {.server = server, .status = 302}},
      {"server error", {.server = server, .status = 500}},
      {"not JSON", {.server = server, .body = "<html>hello</html>"}},
      {"wrong shape", {.server = server, .body = R"({"kind":"Status","items":"none"})"}},
      {"too large",
       {.server = server,
        .body = R"({"items":[],"pad":")" + std::string(kMaxAnswerBytes, 'x') + "\"}"}},
  };
  for (const Case& c : cases) {
    TestCluster cluster(c.options);
    use(trusting(cluster));
    Reply r = run_reply("dev", "default");
    EXPECT_EQ(r.status, 503u) << c.name;
    EXPECT_EQ(r.body, kGeneric) << c.name;
    // One request per row means that an error is not retried and that the 302 leads to no second
    // request here.
    EXPECT_EQ(cluster.seen().size(), 1u) << c.name;
  }
  // A server path prefix is kept: the test server knows no "/prefix/api", so this fails too,
  // and shows which path was asked for.
  TestCluster cluster({.server = server});
  use(kubeconfig(cluster.origin() + "/prefix/",
                 "    certificate-authority-data: " + base64(ca.pem()) + "\n", ""));
  EXPECT_EQ(run_reply("dev", "default").status, 503u);
  ASSERT_EQ(cluster.seen().size(), 1u);
  // The slash that closes "/prefix/" must be dropped before the API path is added, or the target
  // would read "/prefix//api/v1/...".
  EXPECT_EQ(cluster.seen()[0].target, "/prefix/api/v1/namespaces/default/pods?limit=200");
}

TEST_F(KubernetesReadTest, BadKubeconfigSendsNothing) {
  // One server stands behind all the rows and its request log is checked after the loop, so a
  // request from any of them fails the test.
  TestCluster cluster({.server = server, .token = "t0ken"});
  const std::string ca_lines = "    certificate-authority-data: " + base64(ca.pem()) + "\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // base64("junk") decodes without error, so that row can be refused only once the bytes are taken
  // as a certificate. The last row puts its fault after a complete, usable context: the file must
  // be refused as a whole and not used up to the error.
  const Case cases[] = {
      {"exec plug-in", kubeconfig(cluster.origin(), ca_lines, "    exec:\n      command: x\n")},
      {"missing token file", kubeconfig(cluster.origin(), ca_lines, "    tokenFile: gone\n")},
      {"missing client key", kubeconfig(cluster.origin(), ca_lines,
                                        "    client-certificate-data: " + base64(server.cert_pem) +
                                            "\n    client-key: gone.key\n")},
      {"authority that is no certificate",
       kubeconfig(cluster.origin(), "    certificate-authority-data: " + base64("junk") + "\n",
                  "    token: t0ken\n")},
      {"skip-verify", kubeconfig(cluster.origin(), "    insecure-skip-tls-verify: true\n",
                                 "    token: t0ken\n")},
      {"broken YAML after a good context", trusting(cluster, "    token: t0ken\n") + "  : [\n"},
  };
  for (const Case& c : cases) {
    use(c.text);
    Reply r = run_reply("dev", "default");
    EXPECT_EQ(r.status, 503u) << c.name;
    EXPECT_EQ(r.body, kGeneric) << c.name;
  }
  EXPECT_TRUE(cluster.seen().empty()) << "no request may leave for a kubeconfig we refuse";
}

TEST_F(KubernetesReadTest, UnreachableClusterAndDeadline) {
  {
    // A port nobody listens on: take one and close it.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. Its number must be read before close(), as a
    // closed acceptor has no local endpoint.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string origin = "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    use(kubeconfig(origin, "", ""));
    EXPECT_EQ(run_reply("dev", "default").body, kGeneric);
  }
  TestCluster cluster({.server = server, .hang = true});
  use(trusting(cluster));
  // inspect_within takes the time limit as an argument, so the hanging server holds the test up
  // for about 300 ms.
  auto result =
      platform::run_sync(inspect_within("dev", "default", std::chrono::milliseconds(300)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kDeadlineElapsed);
  // The request did reach the server, so the time ran out while waiting for the answer and not
  // while connecting.
  EXPECT_EQ(cluster.seen().size(), 1u);
}

// ---- through the console's router ----

class KubernetesRouteTest : public KubernetesReadTest {
 protected:
  // Builds a new console and router for each request, so the tests steer it through the
  // environment alone. run_sync blocks until the response is ready, which keeps the router alive
  // for as long as serve runs.
  web::Response get(const std::string& target) {
    web::Console console{fs::path(KESTRUNE_SOURCE_DIR) / "console/sample",
                         std::string(web::kUnenrolledWorkspace), std::nullopt};
    // Reads console.repo, so it has to come before the next statement, which moves console away.
    web::OperationRoot root{console.repo};
    auto router = web::router_with_assets(std::move(console), std::move(root),
                                          web::AssetRoot{"/nonexistent"});
    // 11 is how Beast writes HTTP version 1.1.
    web::Request request{boost::beast::http::verb::get, target, 11};
    return platform::run_sync(router->serve(std::move(request)));
  }

  static std::string content_type(const web::Response& r) {
    return std::string(r[boost::beast::http::field::content_type]);
  }
};

TEST_F(KubernetesRouteTest, RefusesQueriesBeforeTheOptIn) {
  struct Case {
    const char* target;
    const char* want;
  };
  // Keys are matched with case, so "Context" counts as an unknown key and `context` is missing.
  // When both are absent, `context` is the one reported. A key given twice is an error; neither
  // value wins.
  const Case cases[] = {
      {"/api/kubernetes", "Failed to deserialize query string: missing field `context`"},
      {"/api/kubernetes?namespace=default",
       "Failed to deserialize query string: missing field `context`"},
      {"/api/kubernetes?context=dev", "Failed to deserialize query string: missing field `namespace`"},
      {"/api/kubernetes?context=a&namespace=x&context=b",
       "Failed to deserialize query string: duplicate field `context`"},
      {"/api/kubernetes?Context=dev&namespace=x",
       "Failed to deserialize query string: missing field `context`"},
  };
  // Both settings must give the same 400. With "0", a 503 here would mean that the opt-in had been
  // looked at before the query.
  for (const char* opt_in : {"0", "1"}) {
    env.set("KESTRUNE_KUBE_READ", opt_in);
    for (const Case& c : cases) {
      auto r = get(c.target);
      EXPECT_EQ(r.result_int(), 400u) << c.target;
      EXPECT_EQ(r.body(), c.want) << c.target;
      EXPECT_EQ(content_type(r), "text/plain; charset=utf-8") << c.target;
    }
  }
}

TEST_F(KubernetesRouteTest, AnswersJsonWhetherItReadsOrNot) {
  TestCluster cluster({.server = server, .pods = 1});
  use(trusting(cluster));

  // SetUp has opted in, so the variable is removed here to reach the disabled answer with an
  // otherwise working cluster and kubeconfig.
  env.set("KESTRUNE_KUBE_READ", std::nullopt);
  auto disabled = get("/api/kubernetes?context=dev&namespace=team-a");
  EXPECT_EQ(disabled.result_int(), 503u);
  EXPECT_EQ(disabled.body(), kDisabledJson);
  EXPECT_EQ(content_type(disabled), "application/json");

  env.set("KESTRUNE_KUBE_READ", "1");
  // Team_A breaks the namespace rule with its capitals and its underscore, yet the answer is the
  // generic 503 and not the 400 given for a query that lacks or repeats a key.
  auto refused = get("/api/kubernetes?context=dev&namespace=Team_A");
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), kGeneric);
  EXPECT_EQ(content_type(refused), "application/json");
  // Covers both refusals above and must stay ahead of the successful read, after which the log
  // holds one request.
  EXPECT_TRUE(cluster.seen().empty());

  // Escapes are decoded and other keys ignored.
  auto read = get("/api/kubernetes?reload=3&context=%64ev&namespace=team-a");
  EXPECT_EQ(read.result_int(), 200u);
  EXPECT_EQ(content_type(read), "application/json");
  // The context is echoed in its decoded form: %64 is the letter d, so "%64ev" comes back as
  // "dev".
  EXPECT_EQ(read.body(),
            R"({"context":"dev","mode":"live-read","namespace":"team-a","pods":[)"
            R"({"name":"pod-0","namespace":"team-a","node":"node-1","phase":"Running"}],)"
            R"("truncated":false})");
  EXPECT_EQ(cluster.seen().size(), 1u);
}

}  // namespace
}  // namespace kestrune::kubernetes
