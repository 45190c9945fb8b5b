// kestrune-console-dev over a real loopback socket: the router answers whatever is HTTP, however
// large or odd; only bytes that are not HTTP get the server's own 400.
#include "console/src/web/web.hpp"
#include "console/tests/support/fakes.hpp"
#include "platform/child.hpp"
#include "platform/tests/support/scratch.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using kestrune::platform::Child;
using kestrune::platform::ChildSpec;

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

  // Sends raw bytes, half-closes, and reads everything the server sends back.
  std::string exchange(const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(bytes));
    // The server may already have answered and closed (a 400 to bytes that are not HTTP).
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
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
       "GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + big_body,
       "HTTP/1.1 200 OK"},
      {"header larger than common server limits",
       "GET /nothing HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n",
       "HTTP/1.1 404 Not Found"},
      {"headers beyond the server's own limit",
       "GET /nothing HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(70000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown method", "BREW /api/status HTTP/1.1\r\nHost: x\r\n\r\n",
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
