// Test-only stand-ins for a cluster: certificates made on the spot with OpenSSL, and a TLS server
// on a free loopback port that answers the pod list the way the Kubernetes API does (it honours
// `limit` and hands out `metadata.continue` when more pods remain).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// Kubeconfig "-data" fields carry PEM text in base64.
inline std::string base64(const std::string& text) {
  // Base64 makes 4 characters from each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // For 4 bytes that is 4 * (6 / 3) + 1 = 9. The call returns 8, the length without the NUL, and
  // the resize below drops it.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Credential {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority that issues server and client certificates.
class Authority {
 public:
  enum class Use { server, client };

  // Builds a self-signed root: issuer and subject are the same name, and the key that signs is the
  // one certified. fill() must come first, since the key identifier is computed from the public
  // key, and signing last, since the signature covers everything set before it. The root takes
  // serial 1, so issued certificates start at 2.
  explicit Authority(const std::string& name) : key_(new_key()), cert_(X509_new(), X509_free) {
    fill(cert_.get(), name, key_.get(), std::chrono::hours(-1), std::chrono::hours(24));
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    extend(cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() asks for "keyid", which is copied from this extension of the root; without it there
    // would be nothing to copy.
    extend(cert_.get(), NID_subject_key_identifier, "hash");
    sign(cert_.get());
  }

  std::string pem() const { return cert_pem(cert_.get()); }

  // Valid from `from` to `to` relative to now; a server certificate names 127.0.0.1 and localhost.
  Credential issue(const std::string& name, Use use,
                   std::chrono::seconds from = std::chrono::hours(-1),
                   std::chrono::seconds to = std::chrono::hours(24)) {
    // Each certificate gets its own key. Both objects are freed on return, and the caller keeps
    // only the PEM text.
    auto key = new_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    fill(cert.get(), name, key.get(), from, to);
    // Must equal the root's subject, because a verifier uses this name to find the issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    extend(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    extend(cert.get(), NID_authority_key_identifier, "keyid");
    if (use == Use::server) {
      // origin() uses the numeric address, and a client checks an address against IP entries, not
      // DNS ones, so both kinds are listed.
      extend(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      extend(cert.get(), NID_ext_key_usage, "serverAuth");
    } else {
      extend(cert.get(), NID_ext_key_usage, "clientAuth");
    }
    sign(cert.get());
    return {cert_pem(cert.get()), key_pem(key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
  }

  void fill(X509* cert, const std::string& name, EVP_PKEY* key, std::chrono::seconds from,
            std::chrono::seconds to) {
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Issuer and serial together identify a certificate, so one authority must not use a serial
    // twice.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_++);
    // Both times are offsets in seconds from now, and negative ones lie in the past. Passing -2h
    // and -1h to issue() therefore gives a certificate that has already expired, while the default
    // start of -1h leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(to.count()));
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  }

  void extend(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context tells "hash" and "keyid" whose keys to use. While the root is being built, cert_
    // is the certificate being extended, so it acts as both issuer and subject.
    X509V3_set_ctx(&ctx, cert_.get() ? cert_.get() : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  void sign(X509* cert) {
    // X509_sign returns the signature's size, and zero means failure.
    if (X509_sign(cert, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  }

  // Takes over the BIO and frees it. The data pointer refers to memory inside the BIO, so the text
  // must be copied out first.
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  }
  static std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
  }
  static std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
  long serial_ = 1;
};

// What the server saw of one request.
struct Seen {
  // The path with its query as sent, so tests can check the limit and continue values of each
  // page.
  std::string target;
  // Empty when the request had no Authorization header.
  std::string authorization;
};

// One background thread runs the acceptor and all connections as coroutines on io_, while the
// test's own thread makes requests and reads what was recorded. The port is bound and listening
// when the constructor returns, so a client may connect at once. The options are not changed after
// construction.
class TestCluster {
 public:
  struct Options {
    // Has to be filled in with a matching certificate and key, as the constructor loads both.
    Credential server{};
    std::optional<std::string> client_ca{};  // set: a client certificate from it is required
    std::optional<std::string> token{};      // set: "Bearer <token>" is required
    std::size_t pods = 3;
    unsigned status = 200;               // another status answers with a Status object
    std::optional<std::string> body{};     // replaces the pod list
    bool hang = false;                   // reads the request and never answers
    bool chunked = false;                // as the API server sends large lists
    bool ignore_limit = false;           // every pod in one page, which the API allows
    std::size_t pod_bytes = 0;           // pads each pod with managedFields and sidecars to this
  };

  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // reports the one chosen.
  explicit TestCluster(Options options)
      : options_(std::move(options)), tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(boost::asio::buffer(options_.server.cert_pem));
    tls_.use_private_key(boost::asio::buffer(options_.server.key_pem),
                         boost::asio::ssl::context::pem);
    if (options_.client_ca) {
      tls_.add_certificate_authority(boost::asio::buffer(*options_.client_ca));
      // verify_peer alone would still accept a client that presents no certificate; the second
      // flag makes that a handshake failure.
      tls_.set_verify_mode(boost::asio::ssl::verify_peer |
                           boost::asio::ssl::verify_fail_if_no_peer_cert);
    }
    // Queued before the thread starts, because run() returns at once when it has no work.
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stopping makes run() return even if a connection hangs. The join must finish before the
  // members are destroyed, since the thread uses them, and destroying a joinable thread would end
  // the program.
  ~TestCluster() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

  // Returns a copy made under the lock, as the server thread may be adding entries meanwhile.
  std::vector<Seen> seen() const {
    std::lock_guard g(mutex_);
    return seen_;
  }

 private:
  using Stream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Each connection runs in its own coroutine, so one that hangs does not hold up the next.
      boost::asio::co_spawn(io_, serve(Stream(std::move(socket), tls_)), boost::asio::detached);
    }
  }

  // Takes the stream by value so that the coroutine owns it for as long as it runs. It serves one
  // request and then closes the connection, so each further page needs a new one.
  boost::asio::awaitable<void> serve(Stream stream) {
    namespace http = boost::beast::http;
    try {
      co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                      boost::asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, boost::asio::use_awaitable);
      {
        std::lock_guard g(mutex_);
        // Recorded before any answer is chosen, so refused and hanging requests are seen too; a
        // failed handshake is not.
        seen_.push_back({std::string(request.target()),
                         std::string(request[http::field::authorization])});
      }
      if (options_.hang) {
        // This timer does not expire in practice, so the connection stays open and silent until
        // the client leaves or the server is stopped.
        boost::asio::steady_timer forever(io_, std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(boost::asio::use_awaitable);
      }
      auto response = answer(request);
      if (options_.chunked) response.chunked(true);
      else response.prepare_payload();
      co_await http::async_write(stream, response, boost::asio::use_awaitable);
    } catch (const std::exception&) {
      // A client that gives up or fails its handshake is part of what the tests exercise.
    }
  }

  // The checks run in a fixed order: token, forced status, replacement body, path, then paging. A
  // wrong token therefore gives 401 even when another status is configured, and a replacement body
  // is sent whatever the path.
  boost::beast::http::response<boost::beast::http::string_body> answer(
      const boost::beast::http::request<boost::beast::http::string_body>& request) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    // Works on the response by reference, so headers set earlier, such as Location, stay in the
    // copy it returns.
    auto refuse = [&](unsigned status, const char* reason) {
      response.result(status);
      response.body() = nlohmann::json{{"kind", "Status"}, {"apiVersion", "v1"},
                                       {"status", "Failure"}, {"reason", reason},
                                       {"code", status}}
                            .dump();
      return response;
    };
    // An absent header reads as empty text, so it is refused like a wrong token.
    if (options_.token && request[http::field::authorization] != "Bearer " + *options_.token)
      return refuse(401, "Unauthorized");
    if (options_.status != 200) {
      // The location is relative and leads back to this server, so a client that follows it shows
      // up as a second entry in seen().
      if (options_.status / 100 == 3) response.set(http::field::location, "/elsewhere");
      return refuse(options_.status, "Refused");
    }
    if (options_.body) {
      response.body() = *options_.body;
      return response;
    }

    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) return refuse(400, "BadRequest");
    std::string path(url->path());
    const std::string head = "/api/v1/namespaces/", tail = "/pods";
    // The path must be longer than head and tail together, 19 + 5 characters, so an empty
    // namespace is refused with 404.
    if (path.rfind(head, 0) != 0 || path.size() <= head.size() + tail.size() ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
      return refuse(404, "NotFound");
    // For "/api/v1/namespaces/dev/pods", 27 characters long, this takes 27 - 24 = 3 characters
    // from position 19: "dev".
    std::string ns = path.substr(head.size(), path.size() - head.size() - tail.size());

    std::size_t limit = options_.pods;
    std::size_t offset = 0;
    for (auto param : url->params()) {
      // Without a limit the page holds all the pods. A value that is not a number makes stoul
      // throw; serve() catches that, and the connection closes without an answer.
      if (param.key == "limit" && !options_.ignore_limit)
        limit = std::stoul(std::string(param.value));
      if (param.key == "continue") offset = std::stoul(std::string(param.value));
    }
    nlohmann::json items = nlohmann::json::array();
    // With 3 pods and a limit of 2, the first page ends at 2 and hands out continue "2"; the
    // second starts there, ends at min(3, 4) = 3 and has no continue. An offset past the end gives
    // an empty last page.
    std::size_t end = std::min(options_.pods, offset + limit);
    // Names and uids use the index in the whole list, not in the page, so pages neither repeat nor
    // skip a pod.
    for (std::size_t i = offset; i < end; ++i) {
      nlohmann::json pod{{"metadata", {{"name", "pod-" + std::to_string(i)}, {"namespace", ns},
                                       {"uid", "uid-" + std::to_string(i)}}},
                         {"spec", {{"nodeName", "node-1"}, {"containers", nlohmann::json::array()}}},
                         {"status", {{"phase", "Running"}}}};
      if (options_.pod_bytes > 0) pad(pod, options_.pod_bytes);
      items.push_back(std::move(pod));
    }
    nlohmann::json metadata{{"resourceVersion", "4711"}};
    // The token is simply the index of the next pod, and its absence tells the client that the
    // list is complete.
    if (end < options_.pods) metadata["continue"] = std::to_string(end);
    response.body() = nlohmann::json{{"kind", "PodList"}, {"apiVersion", "v1"},
                                     {"metadata", metadata}, {"items", items}}
                          .dump();
    return response;
  }

  // What makes real pods large: the managedFields of every writer and the containers that
  // meshes and agents inject, with their environment.
  static void pad(nlohmann::json& pod, std::size_t bytes) {
    nlohmann::json env = nlohmann::json::array();
    for (int i = 0; i < 40; ++i)
      env.push_back({{"name", "SIDECAR_SETTING_" + std::to_string(i)}, {"value", "on"}});
    for (const char* name : {"istio-proxy", "vault-agent", "log-shipper"})
      pod["spec"]["containers"].push_back(
          {{"name", name}, {"image", std::string("registry.example/") + name + ":1.2.3"},
           {"env", env}});
    // Measured after the sidecars are added, so the filler makes up only the remaining difference.
    std::size_t have = pod.dump().size();
    // Keeps back 200 bytes for the keys around the filler, so the final size is close to the
    // request, not exact. For 10000 bytes wanted and 6000 present, the filler is 3800. The
    // comparison stops the unsigned subtraction from wrapping; a pod already near or above the
    // size gets an empty filler.
    std::string fields(bytes > have + 200 ? bytes - have - 200 : 0, 'f');
    pod["metadata"]["managedFields"] = {{{"manager", "kube-controller-manager"},
                                         {"operation", "Update"},
                                         {"apiVersion", "v1"},
                                         {"fieldsType", "FieldsV1"},
                                         {"fieldsV1", {{"f:metadata", fields}}}}};
  }

  Options options_;
  // Declared before the acceptor, which is built on it, and so destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Guards seen_, which the server thread fills and the test reads; mutable lets the const seen()
  // lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace kestrune::testing
