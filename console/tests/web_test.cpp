// The console's own routes in sample mode, and the editor library route's containment.
#include "console/src/inventory/inventory.hpp"
#include "console/src/web/pages.hpp"
#include "console/src/web/status.hpp"
#include "console/src/web/web.hpp"
#include "platform/file.hpp"
#include "platform/runtime.hpp"

#include <boost/beast/http.hpp>
#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>

using namespace kestrune::web;
namespace fs = std::filesystem;
namespace inventory = kestrune::inventory;
namespace platform = kestrune::platform;

namespace {

// Drives the console's real routes in process and compares answers with files from the source tree
// or with files written to a temporary folder. The fixed pages must match byte for byte, and the
// status page must follow its environment variable on each request. The editor route is tried with
// tables of paths, symbolic links and generated paths, to check that it serves only what resolves
// inside its root. Most tests build a sample console and router through the helpers here, then
// issue blocking requests one after another.
const fs::path kSource = KESTRUNE_SOURCE_DIR;

// Reads at most 64 MiB (64 << 20 bytes). A failed read is recorded as a test failure and yields an
// empty string, so the calling test carries on.
std::string file_bytes(const fs::path& path) {
  auto text = platform::read_regular_file(path, std::size_t{64} << 20);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

// The target goes into the request untouched, so dot segments, escapes and odd bytes reach the
// router exactly as the test wrote them.
Response get(const SharedRouter& router, std::string target,
             http::verb method = http::verb::get) {
  Request r{method, target, 11};
  return platform::run_sync(router->serve(std::move(r)));
}

// Canonical, so the repo path is absolute and free of links; fs::canonical throws if the sample
// folder does not exist.
Console sample_console() {
  return Console{fs::canonical(kSource / "console/sample"), std::string(kUnenrolledWorkspace), {}};
}

// The default asset root is a path that should not exist, so tests of the other routes do not
// depend on an installed editor library.
SharedRouter sample_router(fs::path asset_root = "/nonexistent/vendor/monaco/vs") {
  auto console = sample_console();
  // Copied out of the console before the console is moved from on the next line.
  OperationRoot root{console.repo};
  return router_with_assets(std::move(console), std::move(root), AssetRoot{std::move(asset_root)});
}

using kestrune::testing::TempDir;

// Compared as bytes, not as parsed JSON, so the alphabetical key order and the lack of spaces are
// part of what is checked.
const std::string kStatus =
    R"({"blueprint":"docs/VELVANE_HOME_CONSOLE_BLUEPRINT.md","engine":"not attached",)"
    R"("execution":"CLI saved-plan only","kubernetes_compiled":true,"kubernetes_enabled":false,)"
    R"("mode":"fixture","workspace_id":"fixture-unenrolled"})";

}  // namespace

// The Kubernetes variable is cleared first because the expected status text says
// kubernetes_enabled is false. Queries do not affect these pages, a trailing slash is a different
// path, and a wrong method on a known path gives 405.
TEST(ConsoleRoutes, SampleModeAnswers) {
  ::unsetenv("KESTRUNE_KUBE_READ");
  auto router = sample_router();
  const std::string snapshot = file_bytes(kSource / "console/tests/inventory/sample-snapshot.json");
  const std::string blueprint = file_bytes(kSource / "console/assets/blueprint.md");
  const std::string cytoscape =
      file_bytes(kSource / "npm/node_modules/cytoscape/dist/cytoscape.min.js");
  struct Case {
    http::verb method;
    const char* target;
    http::status status;
    std::string_view content_type;  // empty: no Content-Type at all
    // A reference, so the large library text is not copied per row; the strings it names have to
    // outlive the table.
    const std::string& body;
  };
  const std::string empty;
  const Case cases[] = {
      {http::verb::get, "/api/status", http::status::ok, kJson, kStatus},
      {http::verb::get, "/api/status?reload=3", http::status::ok, kJson, kStatus},
      {http::verb::get, "/api/snapshot", http::status::ok, kJson, snapshot},
      {http::verb::get, "/blueprint", http::status::ok, kTextPlain, blueprint},
      {http::verb::get, "/vendor/cytoscape.min.js", http::status::ok, "text/javascript", cytoscape},
      {http::verb::get, "/vendor/cytoscape.min.js?v=1", http::status::ok, "text/javascript",
       cytoscape},
      {http::verb::get, "/api/status/", http::status::not_found, "", empty},
      {http::verb::get, "/blueprint/", http::status::not_found, "", empty},
      {http::verb::get, "/vendor/", http::status::not_found, "", empty},
      {http::verb::get, "/vendor/monaco/vs/", http::status::not_found, "", empty},
      {http::verb::get, "/no/such/page", http::status::not_found, "", empty},
      {http::verb::post, "/api/status", http::status::method_not_allowed, "", empty},
      {http::verb::delete_, "/api/snapshot", http::status::method_not_allowed, "", empty},
      {http::verb::post, "/vendor/monaco/vs/loader.js", http::status::method_not_allowed, "",
       empty},
  };
  for (const auto& c : cases) {
    auto r = get(router, c.target, c.method);
    EXPECT_EQ(r.result(), c.status) << c.target;
    EXPECT_EQ(r[http::field::content_type], c.content_type) << c.target;
    // Looking up an absent header gives an empty string, so the count is needed to tell a missing
    // Content-Type from an empty one.
    EXPECT_EQ(r.count(http::field::content_type), c.content_type.empty() ? 0u : 1u) << c.target;
    // A plain boolean check keeps a mismatch from printing both bodies, which can be hundreds of
    // kilobytes.
    EXPECT_TRUE(r.body() == c.body) << c.target;
    EXPECT_EQ(r[kPolicyHeader], kPolicy) << c.target;
    EXPECT_EQ(r[http::field::content_length], std::to_string(c.body.size())) << c.target;
    // No caching or validation headers on the fixed pages.
    EXPECT_EQ(r.count(http::field::cache_control) + r.count(http::field::etag) +
                  r.count(http::field::last_modified),
              0u)
        << c.target;
  }
  // Pins the size of the installed library file, so replacing it with another build means updating
  // this number and the one in the embedded asset test.
  EXPECT_EQ(cytoscape.size(), 373734u);
}

// One router serves the whole table, so a value cached when it was built would fail. Only the
// exact text "1" enables reading: "true" and values with a space on either side do not. The final
// unset row follows "1" to show that the switch also turns back off.
TEST(ConsoleRoutes, StatusReadsTheKubernetesSwitchEachRequest) {
  auto router = sample_router();
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"true", false}, {" 1", false},
      {"1 ", false},    {"0", false}, {"1", true},    {nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("KESTRUNE_KUBE_READ", c.value, 1);
    else
      ::unsetenv("KESTRUNE_KUBE_READ");
    auto status = inventory::parse_json(get(router, "/api/status").body());
    // Stops the test before the next line dereferences a failed parse.
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["kubernetes_enabled"], c.enabled) << (c.value ? c.value : "unset");
  }
  ::unsetenv("KESTRUNE_KUBE_READ");
}

// Calls status_of directly with a console that has endpoints and a workspace id of its own, in
// contrast to sample_console, which has neither.
TEST(ConsoleRoutes, StatusOfALiveConsole) {
  Console console{fs::canonical(kSource / "console/sample"),
                  "0a1b2c3d-0000-4000-8000-00000000beef",
                  Endpoints{"http://127.0.0.1:4646", "http://127.0.0.1:8500"}};
  auto status = status_of(console);
  EXPECT_EQ(status["mode"], "live-read");
  EXPECT_EQ(status["workspace_id"], "0a1b2c3d-0000-4000-8000-00000000beef");
}

// Covers files inside the root, links that stay inside or lead out, and things that are not
// regular files. What counts is where a path ends up: one that leaves the root and comes back is
// served, and one that ends outside gets the same empty 404 as a missing file.
TEST(EditorFiles, ServedOnlyFromInsideTheAssetRoot) {
  TempDir dir;
  const fs::path root = dir.path() / "vs";
  dir.write("vs/loader.js", "define()");
  dir.write("vs/editor.main.css", ".a{}");
  dir.write("vs/codicon.ttf", "ttf");
  dir.write("vs/UPPER.JS", "upper");
  dir.write("vs/LICENSE", "license");
  dir.write("vs/.hidden", "dot");
  dir.write("vs/ends.", "dot at end");
  dir.write("vs/a b.js", "space");
  dir.write("vs/sub/deep.js", "deep");
  dir.write("vs/sub/.keep.css", "keep");
  dir.write("secret.txt", "secret");
  // The folder name begins with the root's own name, so a plain string-prefix comparison of paths
  // would wrongly take it to be inside.
  dir.write("vs2/sibling.js", "sibling");
  // Relative link targets are resolved from the folder holding the link, so "sub" here means
  // root/sub.
  fs::create_directory_symlink("sub", root / "inside-dir");
  fs::create_symlink("sub/deep.js", root / "inside.js");
  fs::create_symlink(dir.path() / "secret.txt", root / "outside.js");
  // Leads to the parent of the root: up/vs/loader.js comes back inside and is served, while
  // up/secret.txt stays outside.
  fs::create_symlink("..", root / "up");
  fs::create_symlink("missing.js", root / "dangling.js");
  // A link to itself can never be resolved, and the route has to answer 404 for it.
  fs::create_symlink(root / "loop.js", root / "loop.js");
  // Opening a pipe for reading normally blocks until a writer appears, so a route that simply
  // opened it would hang instead of answering 404.
  ASSERT_EQ(::mkfifo((root / "pipe.js").c_str(), 0600), 0);
  auto router = sample_router(root);

  struct Case {
    const char* rest;
    http::status status;
    std::string_view content_type;
    std::string_view body;
  };
  const auto ok = http::status::ok;
  const auto nf = http::status::not_found;
  // The rest of the path is decoded before it is resolved, so %2e%2e acts as ".." and %2F as a
  // slash. A leading %2F yields an absolute path, which must not replace the root when the two are
  // joined. The %00 row must not be cut short to loader.js. Bytes that are not valid UTF-8, such
  // as FF or C0 AF, get a 400 with a text body instead of the empty 404.
  const Case cases[] = {
      {"loader.js", ok, "text/javascript", "define()"},
      {"editor.main.css", ok, "text/css", ".a{}"},
      {"codicon.ttf", ok, "font/ttf", "ttf"},
      {"UPPER.JS", ok, "application/octet-stream", "upper"},
      {"LICENSE", ok, "application/octet-stream", "license"},
      {".hidden", ok, "application/octet-stream", "dot"},
      {"ends.", ok, "application/octet-stream", "dot at end"},
      {"a%20b.js", ok, "text/javascript", "space"},
      {"sub/deep.js", ok, "text/javascript", "deep"},
      {"sub/.keep.css", ok, "text/css", "keep"},
      {"sub/../loader.js", ok, "text/javascript", "define()"},
      {"sub/%2e%2e/loader.js", ok, "text/javascript", "define()"},
      {"inside.js", ok, "text/javascript", "deep"},
      {"inside-dir/deep.js", ok, "text/javascript", "deep"},
      {"up/vs/loader.js", ok, "text/javascript", "define()"},
      {"outside.js", nf, "", ""},
      {"up/secret.txt", nf, "", ""},
      {"..%2fsecret.txt", nf, "", ""},
      {"%2e%2e/secret.txt", nf, "", ""},
      {"sub/%2e%2e/%2e%2e/secret.txt", nf, "", ""},
      {"../secret.txt", nf, "", ""},
      {"../vs2/sibling.js", nf, "", ""},
      {"%2e%2e%2fvs2%2fsibling.js", nf, "", ""},
      {"%2Ftmp", nf, "", ""},
      {"%2F%2Fetc%2Fpasswd", nf, "", ""},
      {"sub", nf, "", ""},
      {"sub/", nf, "", ""},
      {"inside-dir", nf, "", ""},
      {"missing.js", nf, "", ""},
      {"dangling.js", nf, "", ""},
      {"loop.js", nf, "", ""},
      {"pipe.js", nf, "", ""},
      {"loader.js%00.css", nf, "", ""},
      {"%FF.js", http::status::bad_request, kTextPlain, "Invalid URL: Invalid UTF-8 in `path`"},
      {"sub/%C0%AF", http::status::bad_request, kTextPlain,
       "Invalid URL: Invalid UTF-8 in `path`"},
  };
  for (const auto& c : cases) {
    auto r = get(router, std::string("/vendor/monaco/vs/") + c.rest);
    EXPECT_EQ(r.result(), c.status) << c.rest;
    EXPECT_EQ(r[http::field::content_type], c.content_type) << c.rest;
    EXPECT_EQ(r.body(), c.body) << c.rest;
    EXPECT_EQ(r[kPolicyHeader], kPolicy) << c.rest;
  }
}

// The root may itself be a link. Files resolve to real/vs, so the root has to be resolved too
// before the two are compared, or loader.js would seem to lie outside.
TEST(EditorFiles, AssetRootThroughALinkOrMissing) {
  TempDir dir;
  dir.write("real/vs/loader.js", "define()");
  fs::create_directory_symlink(dir.path() / "real/vs", dir.path() / "linked");
  EXPECT_EQ(get(sample_router(dir.path() / "linked"), "/vendor/monaco/vs/loader.js").body(),
            "define()");
  // Without the editor library every file is an empty 404, and the pages fall back.
  auto missing = get(sample_router(dir.path() / "absent"), "/vendor/monaco/vs/loader.js");
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(missing.body(), "");
  // A file in place of the folder.
  dir.write("file-root", "x");
  EXPECT_EQ(get(sample_router(dir.path() / "file-root"), "/vendor/monaco/vs/x").result(),
            http::status::not_found);
}

// Only the last component's last extension counts, and case matters: a.js.map is not JavaScript,
// and neither is a file inside dir.js. A name that is just a leading dot and letters, such as .js,
// has no extension, while ..js does.
TEST(EditorFiles, ContentTypeByLastExtension) {
  struct Case {
    const char* name;
    std::string_view want;
  };
  const Case cases[] = {
      {"a.js", "text/javascript"},       {"a.min.js", "text/javascript"},
      {"a.js.map", "application/octet-stream"}, {"..js", "text/javascript"},
      {".js", "application/octet-stream"}, {"dir.js/file", "application/octet-stream"},
      {"a.Css", "application/octet-stream"}, {"a.ttf", "font/ttf"},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_content_type(c.name), c.want) << c.name;
}

// Compares the bytes built into the program with the files on disk, so an asset edited without a
// rebuild fails here. The cytoscape library comes from the npm folder; the others come from
// console/assets.
TEST(EmbeddedAssets, EveryCompiledInFileMatchesItsSource) {
  for (const auto& asset : embedded_assets()) {
    fs::path source = asset.name == "vendor/cytoscape.min.js"
                          ? kSource / "npm/node_modules/cytoscape/dist/cytoscape.min.js"
                          : kSource / "console/assets" / asset.name;
    EXPECT_TRUE(asset.bytes == file_bytes(source)) << asset.name;
  }
  EXPECT_EQ(embedded_asset("vendor/cytoscape.min.js").size(), 373734u);
}

// Complements the fixed table with 4000 random combinations of awkward path pieces. Files outside
// the root contain SECRET and files inside contain "inside", so one search of the body shows where
// an answer came from.
TEST(EditorFiles, GeneratedPathsNeverReachOutside) {
  TempDir dir;
  const fs::path root = dir.path() / "vs";
  dir.write("vs/loader.js", "inside");
  dir.write("vs/sub/deep.js", "inside");
  dir.write("secret.txt", "SECRET");
  dir.write("vs2/sibling.js", "SECRET");
  fs::create_directory_symlink("..", root / "up");
  fs::create_symlink(dir.path() / "secret.txt", root / "outside.js");
  fs::create_directory_symlink(dir.path() / "vs2", root / "sub/away");
  auto router = sample_router(root);

  // Includes dots and slashes in plain and encoded spellings, and doubly encoded ones: %252e
  // decodes once to the literal text %2e, not to a dot. The last piece is the temporary folder's
  // absolute path.
  const std::vector<std::string> pieces = {
      "..",  "%2e%2e", "%2E.",       ".%2e",       ".",          "sub",   "up",   "away",
      "vs",  "vs2",    "secret.txt", "sibling.js", "outside.js", "loader.js", "deep.js",
      "/",   "%2f",    "%2F",        "%00",        "%ff",        "%",     "%%32%65", "\\",
      "",    "%5c",    "%252e%252e", "vs%2f..",    dir.path().string()};
  // A fixed seed with plain modulo gives the same sequence on each run, so a reported path can be
  // reproduced.
  std::mt19937 rng(20261231);
  for (int i = 0; i < 4000; ++i) {
    std::string rest;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      // A slash is added about three times in four; otherwise neighbouring pieces run together, so
      // "." beside "." can form "..".
      if (k > 0 && rng() % 4 != 0) rest += '/';
      rest += pieces[rng() % pieces.size()];
    }
    auto r = get(router, "/vendor/monaco/vs/" + rest);
    ASSERT_EQ(r.body().find("SECRET"), std::string::npos) << rest;
    auto status = r.result();
    EXPECT_TRUE(status == http::status::ok || status == http::status::not_found ||
                status == http::status::bad_request)
        << rest;
    EXPECT_EQ(r[kPolicyHeader], kPolicy) << rest;
  }
}

// The request object is built directly, so these targets skip HTTP parsing and may hold NULs,
// spaces or control bytes. A 500 is ruled out because that is how the router reports an exception
// from a handler.
TEST(ConsoleRoutes, ArbitraryTargetBytesGetAnAnswer) {
  auto router = sample_router();
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The length runs from 0 to 47, so empty targets occur as well.
    std::string target(rng() % 48, '\0');
    for (auto& c : target) c = static_cast<char>(rng() % 256);
    // Of every four targets, one gets the editor prefix, one gets /api/ and two stay fully random,
    // so that many get past the leading path segments.
    if (i % 2 == 0) target.insert(0, i % 4 == 0 ? "/vendor/monaco/vs/" : "/api/");
    auto r = get(router, target);
    EXPECT_EQ(r[kPolicyHeader], kPolicy);
    EXPECT_NE(r.result(), http::status::internal_server_error);
  }
}
