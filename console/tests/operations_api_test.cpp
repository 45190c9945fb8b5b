// "/api/operations" through the console's real router, with identity files on disk.
#include "workspace/support.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

using namespace kestrune::web;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

struct Workspace : kestrune::testing::TempTree {
  // Another name for the base's `path`. The base is constructed first, so the reference is already
  // usable in the constructor below.
  const fs::path& root = path;
  Workspace() { fs::create_directories(root / ".kestrune"); }
  // Writes an identity that names this directory as its root, which the console requires. The id
  // goes in exactly as given, so a test can choose its spelling.
  void enroll(std::string_view id) const {
    write(".kestrune/identity.json",
          std::string(R"({"schema":1,"workspace_id":")") + std::string(id) +
              R"(","name":"home","root":")" + root.native() +
              R"(","backend":"local","tofu_workspace":"home","tofu_binary":"/usr/bin/tofu"})");
  }
  void receipt(const std::string& name, std::string_view bytes) const {
    write(".kestrune/" + name + "/result.json", bytes);
  }
};

Response get(const SharedRouter& router) {
  return kestrune::testing::serve(router, http::verb::get, "/api/operations");
}

// Passing Endpoints makes the console live; the sample test passes std::nullopt instead.
// `workspace_id` is fixed when the router is built and compared with the identity file on later
// requests.
SharedRouter live_router(const Workspace& ws, std::string_view workspace_id) {
  return router_with_assets(
      Console{ws.root, std::string(workspace_id),
              Endpoints{"http://127.0.0.1:4646", "http://127.0.0.1:8500"}},
      OperationRoot{ws.root}, AssetRoot{ws.root / "no-editor"});
}

}  // namespace

TEST(OperationsApi, SampleModeReadsNothing) {
  Workspace ws;
  ws.enroll(kId);
  ws.receipt(std::string(kId), R"({"at":1})");
  // The identity matches and a receipt exists, so the empty list in the answer can only come from
  // the missing endpoints.
  auto router = router_with_assets(Console{ws.root, std::string(kId), std::nullopt},
                                   OperationRoot{ws.root}, AssetRoot{ws.root / "no-editor"});
  auto r = get(router);
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(std::string(r[http::field::content_type]), "application/json");
  EXPECT_EQ(r.body(), R"({"mode":"fixture","receipts":[]})");
}

TEST(OperationsApi, LiveModeFollowsTheEnrolledIdentity) {
  Workspace ws;
  ws.enroll("7D4448409DC011D1B2455FFDCE74FAD2");  // any form; compared lower-case hyphenated
  const std::string older = "11111111-2222-4333-8444-555555555555";
  const std::string newer = "{AAAAAAAA-2222-4333-8444-555555555555}";
  ws.receipt(older, R"({"at":10,"operation":"nomad-submit","state":"submitted"})");
  ws.receipt(newer, R"({"at":20,"operation":"plan"})");
  // This one router serves the whole test, so each later change on disk must be noticed without
  // building a new one.
  auto router = live_router(ws, kId);

  auto r = get(router);
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(std::string(r[http::field::content_type]), "application/json");
  // The receipt with "at" 20 precedes the one with 10. Each id is the directory name as spelled on
  // disk, braces and capitals included, and keys missing from a file appear as null.
  EXPECT_EQ(r.body(),
            R"({"mode":"observed","receipts":[)"
            R"({"artifact":null,"at":20,"id":")" + newer +
                R"(","identity":null,"operation":"plan","scope":null,"state":null,"target":null},)"
                R"({"artifact":null,"at":10,"id":")" + older +
                R"(","identity":null,"operation":"nomad-submit","scope":null,"state":"submitted","target":null}]})");

  // Written after the console was built: seen by the next request.
  ws.receipt("22222222-2222-4333-8444-555555555555", R"({"at":30})");
  EXPECT_NE(get(router).body().find("22222222-"), std::string::npos);

  struct Step {
    std::string name;
    std::function<void()> change;
    http::status want;
  };
  // The steps build on each other and must run in this order. A readable identity with another id
  // gives 403; one that cannot be used gives 503. The last step shows that no failure is
  // remembered. The sparse file takes 2^40 bytes in name only, and the cast is needed because
  // shifting a 32-bit int by 40 is undefined.
  const Step steps[] = {
      {"re-enrolled with another id", [&] { ws.enroll("00000000-0000-4000-8000-000000000000"); },
       http::status::forbidden},
      {"identity of a sparse tebibyte",
       [&] { fs::resize_file(ws.root / ".kestrune/identity.json", std::uintmax_t{1} << 40); },
       http::status::service_unavailable},
      {"identity removed", [&] { fs::remove(ws.root / ".kestrune/identity.json"); },
       http::status::service_unavailable},
      {"identity of another root",
       [&] {
         // Written by hand because enroll() would put in this workspace's own root. The id is the
         // right one, so the foreign root has to be noticed.
         std::ofstream(ws.root / ".kestrune/identity.json")
             << R"({"schema":1,"workspace_id":")" << kId
             << R"(","name":"","root":"/elsewhere","backend":"","tofu_workspace":"","tofu_binary":""})";
       },
       http::status::service_unavailable},
      {"enrolled again", [&] { ws.enroll(kId); }, http::status::ok},
  };
  for (const auto& step : steps) {
    step.change();
    auto answer = get(router);
    EXPECT_EQ(answer.result(), step.want) << step.name;
    // A refusal carries its status alone, with neither a body nor a content type.
    if (step.want != http::status::ok) {
      EXPECT_EQ(answer.body(), "") << step.name;
      EXPECT_EQ(answer.count(http::field::content_type), 0u) << step.name;
    }
  }
}
