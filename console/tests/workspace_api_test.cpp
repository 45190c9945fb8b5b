// "/api/workspace" and "/api/workspace/file" through the console's real router.
#include "workspace/support.hpp"

using namespace kestrune::web;
using namespace kestrune::testing;

// The files are created out of order and src/main.c lies outside the source roots, so the body
// proves both the sorting and the filter. The reload key has no effect on the answer.
TEST(WorkspaceApi, ListingAnswersTheSortedNames) {
  TempTree ws;
  ws.write("iac/nomad/web.hcl", "job");
  ws.write("docs/a.md", "# a");
  ws.write("src/main.c", "int");
  auto r = serve(sample_router(ws.path), http::verb::get, "/api/workspace?reload=1");
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body(), R"(["docs/a.md","iac/nomad/web.hcl"])");
  EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy);

  // A root that exists but holds no sources is a success with an empty array, unlike the missing
  // root in the next test.
  TempTree empty;
  EXPECT_EQ(serve(sample_router(empty.path), http::verb::get, "/api/workspace").body(), "[]");
}

TEST(WorkspaceApi, ListingThatFailsIsABare503) {
  TempTree ws;
  ws.write("docs/a.md", "# a");
  {
    // One socket spoils the whole listing, although docs/a.md beside it is fine: the answer is a
    // failure, not a shortened list.
    BoundSocket bound(ws.path / "docs/s");
    expect_bare(serve(sample_router(ws.path), http::verb::get, "/api/workspace"),
                http::status::service_unavailable, "socket in a root");
  }

  expect_bare(serve(sample_router(ws.path / "missing"), http::verb::get, "/api/workspace"),
              http::status::service_unavailable, "missing source root");
}

// Each refusal looks the same from outside, an empty 404, so a client cannot tell a forbidden path
// from a missing file.
TEST(WorkspaceApi, SourceReadAnswersTextOrABare404) {
  TempTree outside;
  outside.write("secret.md", "secret");
  TempTree ws;
  ws.write("docs/a.md", "# caf\xC3\xA9\n");
  // 128 * 1024 + 1 bytes of plain ASCII under an acceptable name, so only the size can cause the
  // refusal.
  ws.write("docs/big.md", std::string(131073, 'a'));
  fs::create_symlink(outside.path / "secret.md", ws.path / "docs/escape.md");
  // Files that a name cut at its NUL would reach.
  ws.write("iac/terraform/terraform.tfstate", "state");
  // "docs/secret.txt%00.md" decodes to a name that ends in .md, yet a C string call would stop at
  // the NUL and open docs/secret.txt. With the file really there, a 404 shows the name was refused
  // and not just absent.
  ws.write("docs/secret.txt", "secret");
  ws.write("docs/.env", "TOKEN=1");
  ws.write("docs/noext", "noext");
  auto router = sample_router(ws.path);

  struct Case {
    std::string target;
    bool served;
  };
  // The path is judged after percent-decoding: "docs%2Fa.md" is served like "docs/a.md", and
  // "%2E%2E" is refused like "..". An absolute path is refused even when it points at a file that
  // is served by its relative name.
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
      {"/api/workspace/file?path=iac/terraform/terraform.tfstate%00.tf", false},
      {"/api/workspace/file?path=docs/secret.txt%00.md", false},
      {"/api/workspace/file?path=docs/.env%00.md", false},
      {"/api/workspace/file?path=docs/noext%00.md", false},
      {"/api/workspace/file?path=docs/a.md%00.md", false},
  };
  for (const auto& c : cases) {
    auto r = serve(router, http::verb::get, c.target);
    if (c.served) {
      EXPECT_EQ(r.result(), http::status::ok) << c.target;
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << c.target;
      // The two bytes C3 A9 are one UTF-8 character and must come back unchanged, final newline
      // included.
      EXPECT_EQ(r.body(), "# caf\xC3\xA9\n") << c.target;
    } else {
      expect_bare(r, http::status::not_found, c.target);
    }
  }
}

// A query without exactly one `path` key is a 400 with a text that names the problem, where a
// well-formed but refused path is a 404. Keys are case-sensitive, so "Path" counts as missing, and
// a repeated key is rejected even when both values agree.
TEST(WorkspaceApi, SourceQueryRejections) {
  TempTree ws;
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
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
  }
  // The same target answers a GET, so the 405 comes from the method alone.
  EXPECT_EQ(serve(router, http::verb::post, "/api/workspace/file?path=docs/a.md").result(),
            http::status::method_not_allowed);
}
