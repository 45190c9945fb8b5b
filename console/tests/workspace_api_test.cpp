// "/api/workspace" and "/api/workspace/file" through the console's real router.
#include "console/src/web/web.hpp"

#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

using namespace kestrune::web;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kestrune-workspace-api-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& rel, std::string_view bytes) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << bytes;
  }
};

SharedRouter sample_router(const fs::path& repo) {
  return router_with_assets(Console{repo, std::string(kUnenrolledWorkspace), std::nullopt},
                            OperationRoot{repo}, AssetRoot{repo / "no-editor"});
}

Response serve(const SharedRouter& router, http::verb method, std::string target,
               std::optional<std::string> content_type = std::nullopt, std::string body = {}) {
  Request request{method, target, 11};
  if (content_type) request.set(http::field::content_type, *content_type);
  request.body() = std::move(body);
  request.prepare_payload();
  return kestrune::platform::run_sync(router->serve(std::move(request)));
}

std::string header(const Response& r, http::field f) { return std::string(r[f]); }

// An empty answer: the status alone, with the console's policy and no Content-Type.
void expect_bare(const Response& r, http::status status, const std::string& what) {
  EXPECT_EQ(r.result(), status) << what;
  EXPECT_EQ(r.body(), "") << what;
  EXPECT_EQ(r.count(http::field::content_type), 0u) << what;
  EXPECT_EQ(std::string(r["Content-Security-Policy"]), kPolicy) << what;
}

}  // namespace

TEST(WorkspaceApi, ListingAnswersTheSortedNames) {
  TempDir ws;
  ws.write("iac/nomad/web.hcl", "job");
  ws.write("docs/a.md", "# a");
  ws.write("src/main.c", "int");
  auto r = serve(sample_router(ws.path), http::verb::get, "/api/workspace?reload=1");
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(header(r, http::field::content_type), "application/json");
  EXPECT_EQ(r.body(), R"(["docs/a.md","iac/nomad/web.hcl"])");
  EXPECT_EQ(std::string(r["Content-Security-Policy"]), kPolicy);

  TempDir empty;
  EXPECT_EQ(serve(sample_router(empty.path), http::verb::get, "/api/workspace").body(), "[]");
}

TEST(WorkspaceApi, ListingThatFailsIsABare503) {
  TempDir ws;
  ws.write("docs/a.md", "# a");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto where = (ws.path / "docs/s").native();
  std::copy(where.begin(), where.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  expect_bare(serve(sample_router(ws.path), http::verb::get, "/api/workspace"),
              http::status::service_unavailable, "socket in a root");
  ::close(fd);

  expect_bare(serve(sample_router(ws.path / "missing"), http::verb::get, "/api/workspace"),
              http::status::service_unavailable, "missing source root");
}

TEST(WorkspaceApi, SourceReadAnswersTextOrABare404) {
  TempDir outside;
  outside.write("secret.md", "secret");
  TempDir ws;
  ws.write("docs/a.md", "# caf\xC3\xA9\n");
  ws.write("docs/big.md", std::string(131073, 'a'));
  fs::create_symlink(outside.path / "secret.md", ws.path / "docs/escape.md");
  auto router = sample_router(ws.path);

  struct Case {
    std::string target;
    bool served;
  };
  const Case cases[] = {
      {"/api/workspace/file?path=docs/a.md", true},
      {"/api/workspace/file?path=docs%2Fa.md", true},
      {"/api/workspace/file?reload=2&path=docs/a.md", true},  // other keys are ignored
      {"/api/workspace/file?path=", false},
      {"/api/workspace/file?path=iac/../docs/a.md", false},
      {"/api/workspace/file?path=docs/%2E%2E/docs/a.md", false},
      {"/api/workspace/file?path=" + (ws.path / "docs/a.md").native(), false},
      {"/api/workspace/file?path=docs/escape.md", false},
      {"/api/workspace/file?path=docs/missing.md", false},
      {"/api/workspace/file?path=docs/big.md", false},
  };
  for (const auto& c : cases) {
    auto r = serve(router, http::verb::get, c.target);
    if (c.served) {
      EXPECT_EQ(r.result(), http::status::ok) << c.target;
      EXPECT_EQ(header(r, http::field::content_type), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.body(), "# caf\xC3\xA9\n") << c.target;
    } else {
      expect_bare(r, http::status::not_found, c.target);
    }
  }
}

TEST(WorkspaceApi, SourceQueryRejections) {
  TempDir ws;
  ws.write("docs/a.md", "a");
  auto router = sample_router(ws.path);
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/api/workspace/file", "Failed to deserialize query string: missing field `path`"},
      {"/api/workspace/file?Path=docs/a.md",
       "Failed to deserialize query string: missing field `path`"},
      {"/api/workspace/file?path=docs/a.md&path=docs/a.md",
       "Failed to deserialize query string: duplicate field `path`"},
  };
  for (const auto& c : cases) {
    auto r = serve(router, http::verb::get, c.target);
    EXPECT_EQ(r.result(), http::status::bad_request) << c.target;
    EXPECT_EQ(header(r, http::field::content_type), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
  }
  EXPECT_EQ(serve(router, http::verb::post, "/api/workspace/file?path=docs/a.md").result(),
            http::status::method_not_allowed);
}
