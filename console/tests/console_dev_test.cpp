// kestrune-console-dev over a real loopback socket: the router answers whatever is HTTP, however
// large or odd; only bytes that are not HTTP get the server's own 400.
#include "console/src/web/web.hpp"
#include "console/tests/kubernetes/test_cluster.hpp"
#include "console/tests/support/fakes.hpp"
#include "platform/child.hpp"
#include "platform/tests/support/scratch.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

extern char** environ;

namespace asio = boost::asio;
using asio::ip::tcp;
using kestrune::platform::Child;
using kestrune::testing::base64;
using kestrune::platform::ChildSpec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kTool = std::string(KESTRUNE_BINARY_DIR) + "/bin/kestrune-console-dev";

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildSpec spec;
    spec.argv = {kTool, "--port", "0"};
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child) << child.error().message;
    child_ = std::move(*child);
    std::string line;
    char c;
    while (::read(child_.output_fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
    ASSERT_TRUE(line.ends_with("/")) << line;
    port_ = static_cast<unsigned short>(std::stoi(line.substr(17)));
  }

  // Sends raw bytes and reads everything the server sends back until it closes. (A client that
  // closed its side would be a client that left.)
  std::string exchange(const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    // The server may already have answered and closed (a 400 to bytes that are not HTTP).
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    std::string out;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }

  Child child_;
  unsigned short port_ = 0;
};

}  // namespace

TEST_F(DevServer, RouterAnswersEverythingThatIsHttp) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const std::string big_field(10000, 'h');
  std::string big_header;
  for (int i = 0; i < 5; ++i) big_header += "X-Big-" + std::to_string(i) + ": " + big_field + "\r\n";
  const std::string big_body(1 << 20, 'b');
  const Case cases[] = {
      {"status", "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"http/1.0", "GET /api/status HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"megabyte body on a route that ignores it",
       "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Length: 1048576\r\n\r\n" + big_body,
       "HTTP/1.1 200 OK"},
      {"header larger than common server limits",
       "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + big_header + "\r\n",
       "HTTP/1.1 404 Not Found"},
      {"headers beyond the server's own limit",
       "GET /nothing HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(70000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown method", "BREW /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"not http", "this is not a request\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.name << ": " << answer.substr(0, 80);
    bool from_router = c.status_line.find("400") == std::string::npos &&
                       c.status_line.find("431") == std::string::npos;
    EXPECT_EQ(answer.find(std::string(kestrune::web::kPolicy)) != std::string::npos, from_router)
        << c.name;
  }
}

TEST_F(DevServer, KeepsTheConnectionAndPassesAnswersUnchanged) {
  auto answer = exchange(
      "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "GET /blueprint HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = answer.find("HTTP/1.1 200 OK\r\n");
  auto second = answer.find("HTTP/1.1 405 Method Not Allowed\r\n");
  auto third = answer.find("HTTP/1.1 200 OK\r\n", first + 1);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(answer.find("\"workspace_id\":\"fixture-unenrolled\"}"), std::string::npos);
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
}

TEST(DevServerOptions, RefusesBadOptionsAndMissingRoots) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--port"}, 2},
      {{"--port", "70000"}, 2},
      {{"--port", "x"}, 2},
      {{"--colour", "red"}, 2},
      {{"--source", "/nonexistent/kestrune-source"}, 1},
      {{"--root", "/nonexistent/kestrune-root"}, 1},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {kTool};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0];
  }
}

// The Podman child of a live snapshot holds its standard descriptors and nothing of the server's:
// not its listening socket, not the connection it answers, not its readers' sockets.
TEST(DevServerChildren, PodmanHoldsOnlyItsStandardDescriptors) {
  kestrune::testing::FakeNomad nomad;
  kestrune::testing::FakeConsul consul;
  kestrune::testing::TempDir root;
  root.write(".kestrune/identity.json",
             R"({"schema":1,"workspace_id":"6f1c2a4e-93b5-4d1e-8a77-0c3e5f9d2b61","name":"home",)"
             R"("root":")" + root.path().string() +
                 R"(","backend":"local","tofu_workspace":"default","tofu_binary":"/usr/bin/tofu"})");
  auto listing = root.path() / "fds";
  auto podman = root.program("podman", "exec '" + std::string(KESTRUNE_BINARY_DIR) +
                                           "/tests/fd-list' > '" + listing.string() + "'");
  ChildSpec spec;
  spec.argv = {kTool, "--port", "0", "--root", root.path().string(), "--nomad", nomad.server.origin(),
               "--consul", consul.server.origin()};
  spec.environment = std::vector<std::string>{"KESTRUNE_PODMAN_BINARY=" + podman};
  for (char** e = environ; *e; ++e) spec.environment->emplace_back(*e);
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  char c;
  while (::read(child->output_fd(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  auto port = static_cast<unsigned short>(std::stoi(line.substr(17)));

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  std::string request = "GET /api/snapshot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  ASSERT_NE(answer.find("Podman observation unavailable"), std::string::npos) << "podman never ran";

  std::string all = root.read("fds");
  std::map<int, std::string> fds;
  std::istringstream lines(all);
  for (std::string l; std::getline(lines, l);) fds[std::stoi(l)] = l.substr(l.find(' ') + 1);
  ASSERT_EQ(fds.size(), 3u) << all;
  EXPECT_EQ(fds[0], "/dev/null") << all;
  EXPECT_EQ(fds[1], listing.string()) << all;
  EXPECT_EQ(fds[2], "/dev/null") << all;
}

// A sparse tebibyte identity once ended the server with std::bad_alloc at every start.
TEST(DevServerOptions, HugeIdentityIsAFailedBuildNotACrash) {
  kestrune::testing::TempDir dir;
  const auto root = dir.path() / "root";
  const auto identity = dir.write("root/.kestrune/identity.json", "{}");
  std::filesystem::resize_file(identity, std::uintmax_t{1} << 40);
  dir.write("data/kestrune.json",
            R"({"root":")" + root.native() +
                R"(","nomad":"http://127.0.0.1:1","consul":"http://127.0.0.1:2"})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool serves;  // else it must exit with status 1
  };
  const Case cases[] = {
      {"sample mode: the identity is optional", {"--root", root.native()}, true},
      {"live mode needs it",
       {"--root", root.native(), "--nomad", "http://127.0.0.1:1", "--consul", "http://127.0.0.1:2"},
       false},
      {"panel: the stored configuration gives way to the sample",
       {"--panel", (dir.path() / "data").native()},
       true},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {kTool, "--port", "0"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child) << c.name;
    std::string line;
    char ch;
    while (::read(child->output_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    if (c.serves) {
      EXPECT_TRUE(line.starts_with("http://127.0.0.1:")) << c.name << ": " << line;
      continue;  // dropping the child stops it
    }
    EXPECT_EQ(line, "") << c.name;
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
  }
}
// ---- a live console: abandoned requests, and name lookups that never end ----

namespace {

using Clock = std::chrono::steady_clock;

// Starts the tool from argv (the tool itself, or a program that ends up exec'ing it) and reads the
// port from its first line; 0 when it did not start.
unsigned short start_tool(Child& child, std::vector<std::string> argv,
                          std::vector<std::string> environment) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.search_path = true;
  spec.environment = std::move(environment);
  auto spawned = Child::spawn(spec);
  if (!spawned) return 0;
  child = std::move(*spawned);
  std::string line;
  char c;
  while (::read(child.output_fd(), &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("http://127.0.0.1:")) return 0;
  return static_cast<unsigned short>(std::stoi(line.substr(17)));
}

struct Answer {
  std::string head;  // the status line
  std::string body;
  Clock::duration took{};
};

// One request on a connection of its own, read until the server closes it.
Answer get(unsigned short port, const std::string& target) {
  auto start = Clock::now();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(socket, asio::buffer("GET " + target +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  Answer answer;
  answer.took = Clock::now() - start;
  answer.head = out.substr(0, out.find("\r\n"));
  auto body = out.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = out.substr(body + 4);
  return answer;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The sample workspace, an enrolled execution root, fake Nomad and Consul, and a stand-in podman
// that, while the file "hang" exists, writes its pid to "pids" and sleeps.
class LiveFleet {
 public:
  LiveFleet() {
    auto root = dir_.path() / "root";
    dir_.write("root/.kestrune/identity.json",
               R"({"schema":1,"workspace_id":"0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f","name":"n",)"
               R"("root":")" + root.string() + R"(","backend":"local","tofu_workspace":"default",)"
               R"("tofu_binary":"tofu"})");
    podman_ = dir_.program("podman", "if [ -e '" + (dir_.path() / "hang").string() + "' ]; then\n"
                                     "  echo $$ >> '" + (dir_.path() / "pids").string() + "'\n"
                                     "  exec sleep 30\n"
                                     "fi\n"
                                     "printf '[]'");
  }

  void hang(bool on) {
    if (on) dir_.write("hang", "");
    else fs::remove(dir_.path() / "hang");
  }

  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_.path() / "pids");
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // Waits until `n` stand-ins are running and gives their pids.
  std::vector<pid_t> await_pids(std::size_t n) const {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (auto p = pids(); p.size() >= n) return p;
    return pids();
  }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.push_back("KESTRUNE_PODMAN_BINARY=" + podman_);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string sample() const { return std::string(KESTRUNE_SOURCE_DIR) + "/console/sample"; }
  std::string root() const { return (dir_.path() / "root").string(); }
  std::string consul() const { return consul_.server.origin(); }
  std::string nomad() const { return nomad_.server.origin(); }

  // The tool's arguments for a live console, straight over the router or through the panel.
  std::vector<std::string> args(bool through_panel, const std::string& nomad) const {
    if (!through_panel)
      return {kTool, "--port", "0", "--source", sample(), "--root", root(), "--nomad", nomad,
              "--consul", consul()};
    dir_.write("data/kestrune.json", R"({"repo":")" + sample() + R"(","root":")" + root() +
                                         R"(","nomad":")" + nomad + R"(","consul":")" + consul() +
                                         R"("})");
    return {kTool, "--port", "0", "--panel", (dir_.path() / "data").string()};
  }

  const kestrune::testing::TempDir& dir() const { return dir_; }

 private:
  kestrune::testing::TempDir dir_{"kestrune-dev"};
  kestrune::testing::FakeNomad nomad_;
  kestrune::testing::FakeConsul consul_;
  std::string podman_;
};

}  // namespace

// A client that closes its connection during /api/snapshot has abandoned it: the request is
// cancelled where it stands, so the Podman child it waits on is killed and reaped at once rather
// than at the stage's 10 s deadline; through the panel's scheme handler as much as straight.
TEST(DevServerAbandon, ClosingTheClientEndsItsPodmanChild) {
  for (bool through_panel : {false, true}) {
    SCOPED_TRACE(through_panel ? "through the panel" : "over the router");
    LiveFleet fleet;
    Child server;
    auto port = start_tool(server, fleet.args(through_panel, fleet.nomad()), fleet.environment());
    ASSERT_NE(port, 0);
    fleet.hang(true);

    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer(std::string("GET /api/snapshot HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto pids = fleet.await_pids(1);
    ASSERT_EQ(pids.size(), 1u) << "the stand-in podman never ran";
    socket.close();

    auto closed = Clock::now();
    while (!gone(pids[0]) && Clock::now() - closed < 12s) std::this_thread::sleep_for(10ms);
    EXPECT_LT(Clock::now() - closed, 2s) << "the child outlived its abandoned request";
  }
}

// Each abandoned request gives its place back: with all 32 snapshot slots held by requests whose
// clients left, the next snapshot is served at once instead of after their deadlines.
TEST(DevServerAbandon, AbandonedRequestsFreeTheirSlots) {
  LiveFleet fleet;
  Child server;
  auto port = start_tool(server, fleet.args(false, fleet.nomad()), fleet.environment());
  ASSERT_NE(port, 0);
  fleet.hang(true);

  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < kestrune::web::kMaxInFlight; ++i) {
    clients.emplace_back(io);
    clients.back().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(clients.back(),
                asio::buffer(std::string("GET /api/snapshot HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  auto pids = fleet.await_pids(kestrune::web::kMaxInFlight);
  ASSERT_EQ(pids.size(), kestrune::web::kMaxInFlight);
  fleet.hang(false);
  clients.clear();
  auto closed = Clock::now();

  auto next = get(port, "/api/snapshot");
  EXPECT_EQ(next.head, "HTTP/1.1 200 OK");
  EXPECT_LT(next.took, 5s) << "the next snapshot waited for abandoned requests";
  auto all_gone = [&] { return std::all_of(pids.begin(), pids.end(), gone); };
  while (!all_gone() && Clock::now() - closed < 12s) std::this_thread::sleep_for(10ms);
  EXPECT_LT(Clock::now() - closed, 2s) << "children outlived their abandoned requests";
}

namespace {

// A UDP socket on a loopback address of its own, port 53, that takes queries and never answers,
// and a resolv.conf that sends every lookup there.
class SilentNameServer {
 public:
  explicit SilentNameServer(const kestrune::testing::TempDir& dir) : socket_(io_) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 20 && address_.empty(); ++attempt) {
      auto address = "127.53." + std::to_string(pick() % 250 + 1) + "." +
                     std::to_string(pick() % 250 + 1);
      boost::system::error_code ec;
      socket_.open(asio::ip::udp::v4(), ec);
      if (!ec) socket_.bind({asio::ip::make_address_v4(address), 53}, ec);
      if (ec) {
        socket_.close(ec);
        continue;
      }
      address_ = address;
    }
    resolv_conf_ = dir.write("resolv.conf",
                             "nameserver " + address_ + "\noptions timeout:15 attempts:1\n");
  }
  bool ok() const { return !address_.empty(); }
  const fs::path& resolv_conf() const { return resolv_conf_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::string address_;
  fs::path resolv_conf_;
};

// Runs argv in a mount namespace of its own whose /etc/resolv.conf is `resolv_conf`.
std::vector<std::string> with_resolver(const fs::path& resolv_conf, std::vector<std::string> argv) {
  std::vector<std::string> out = {"unshare", "-m", "sh", "-c",
                                  "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                  resolv_conf.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

// A resolver that never answers: each live read's 10 s bound covers its lookup, so a snapshot
// whose Nomad origin is a host name ends after its three Nomad exchanges' bounds, and a
// Kubernetes read of a host name after its own; meanwhile a Kubernetes read of a name that the
// hosts file answers is not held up by either.
TEST(DevServerLookup, SlowLookupsKeepTheirBoundsAndDelayNoOtherRead) {
  kestrune::testing::TempDir dir("kestrune-dns");
  SilentNameServer dns(dir);
  ASSERT_TRUE(dns.ok()) << "no loopback address for the silent name server";
  ChildSpec probe;
  probe.argv = with_resolver(dns.resolv_conf(), {"true"});
  probe.search_path = true;
  auto probed = Child::spawn(probe);
  int probe_status = probed ? probed->wait() : -1;
  if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0)
    GTEST_SKIP() << "a private mount namespace (unshare -m, mount --bind) is not permitted here";

  kestrune::testing::Authority ca("cluster-ca");
  kestrune::testing::TestCluster cluster(
      {.server = ca.issue("kube-apiserver", kestrune::testing::Authority::Use::server)});
  auto cluster_entry = [&](const std::string& name, const std::string& host) {
    return "- name: " + name + "\n  cluster:\n    server: https://" + host + ":" +
           std::to_string(cluster.port()) + "\n    certificate-authority-data: " +
           base64(ca.pem()) + "\n";
  };
  auto kubeconfig = dir.write(
      "kubeconfig", "apiVersion: v1\nkind: Config\nclusters:\n" +
                        cluster_entry("near", "localhost") +
                        cluster_entry("far", "kube.kestrune.test") +
                        "contexts:\n"
                        "- name: near\n  context:\n    cluster: near\n    user: u\n"
                        "- name: far\n  context:\n    cluster: far\n    user: u\n"
                        "users:\n- name: u\n  user: {}\n");

  LiveFleet fleet;
  Child server;
  auto port = start_tool(
      server,
      with_resolver(dns.resolv_conf(), fleet.args(false, "http://nomad.kestrune.test:4646")),
      fleet.environment({"KESTRUNE_KUBE_READ=1", "KUBECONFIG=" + kubeconfig.string()}));
  ASSERT_NE(port, 0);

  auto snapshot = std::async(std::launch::async, [&] { return get(port, "/api/snapshot"); });
  std::this_thread::sleep_for(500ms);  // its first lookup is under way
  auto far = std::async(std::launch::async,
                        [&] { return get(port, "/api/kubernetes?context=far&namespace=default"); });
  std::this_thread::sleep_for(200ms);
  auto near = get(port, "/api/kubernetes?context=near&namespace=default");
  EXPECT_EQ(near.head, "HTTP/1.1 200 OK") << near.body;
  EXPECT_NE(near.body.find(R"("pods":[{)"), std::string::npos) << near.body;
  EXPECT_LT(near.took, 3s) << "a read with a quick lookup waited for slow ones";

  auto far_answer = far.get();
  EXPECT_EQ(far_answer.head, "HTTP/1.1 503 Service Unavailable");
  EXPECT_LT(far_answer.took, 12s) << "the Kubernetes read outlived its 10 s deadline";

  auto snap = snapshot.get();
  EXPECT_EQ(snap.head, "HTTP/1.1 200 OK");
  EXPECT_NE(snap.body.find("nomad-allocation: unavailable or denied"), std::string::npos)
      << snap.body;
  EXPECT_LT(snap.took, 33s) << "three Nomad exchanges took longer than their 10 s bounds";
}
