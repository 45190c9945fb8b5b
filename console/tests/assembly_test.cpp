#include "console/src/host/host.hpp"
#include "console/src/web/assembly.hpp"
#include "console/tests/support/fakes.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kestrune;
using kestrune::testing::FakeConsul;
using kestrune::testing::FakeNomad;
using kestrune::testing::HttpServer;
using kestrune::testing::response;
namespace fs = std::filesystem;

namespace {

// A stand-in that leaves ran.log in its folder when it runs.
struct Dir : kestrune::testing::TempDir {
  std::string program(const std::string& name, const std::string& body) const {
    return TempDir::program(name, "echo ran >> '" + (path() / "ran.log").string() + "'\n" + body);
  }
  bool ran() const { return fs::exists(path() / "ran.log"); }
};

using Env = kestrune::testing::ScopedEnv;

std::shared_ptr<const web::Console> console(std::optional<web::Endpoints> endpoints) {
  return std::make_shared<const web::Console>(web::Console{
      fs::path(KESTRUNE_SOURCE_DIR) / "console/sample", "fixture-unenrolled", std::move(endpoints)});
}

Result<inventory::Snapshot> assemble(std::shared_ptr<const web::Console> c, std::string systemctl = "/bin/false") {
  return platform::run_sync(web::assemble_snapshot(std::move(c), std::move(systemctl)));
}

struct Fleet {
  FakeNomad nomad;
  FakeConsul consul;
  web::Endpoints endpoints() const { return {nomad.server.origin(), consul.server.origin()}; }
};

}  // namespace

TEST(Assembly, SampleIgnoresEveryHostSetting) {
  Dir dir;
  HttpServer fabio([](const auto&) { return response(200, "[]"); });
  Env env;
  env.set("KESTRUNE_SYSTEMD_UNITS", "a.service");
  env.set("KESTRUNE_SYSTEMD_SCOPE", "bogus");
  env.set("KESTRUNE_PODMAN_BINARY", dir.program("podman", "printf '{}'"));
  env.set("KESTRUNE_FABIO_ORIGIN", fabio.origin());
  auto s = assemble(console(std::nullopt), dir.program("systemctl", ""));
  ASSERT_TRUE(s);
  EXPECT_EQ(inventory::to_json(*s), inventory::to_json(*inventory::Snapshot::fixture()));
  EXPECT_FALSE(dir.ran()) << "no child may start in sample mode";
  EXPECT_TRUE(fabio.requests().empty());
}

TEST(Assembly, LiveWithoutHostSettings) {
  Fleet fleet;
  auto s = assemble(console(fleet.endpoints()));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->mode, "live-read");
  EXPECT_EQ(s->resources.size(), 5u + 4u + 3u);  // declared pod source, Nomad, Consul
  EXPECT_EQ(s->diagnostics, std::vector<std::string>{std::string(inventory::kDeclaredDiagnostic)});
}

TEST(Assembly, BadSystemdScopeFailsAfterTheLiveRead) {
  Fleet fleet;
  Env env;
  env.set("KESTRUNE_SYSTEMD_UNITS", "a.service");
  env.set("KESTRUNE_SYSTEMD_SCOPE", "System");
  auto s = assemble(console(fleet.endpoints()));
  ASSERT_FALSE(s);
  EXPECT_EQ(fleet.nomad.server.requests().size(), 3u);
  EXPECT_EQ(fleet.consul.server.requests().size(), 1u);
}

TEST(Assembly, MissingDeclaredSourceFails) {
  Fleet fleet;
  Dir empty_repo;
  auto c = std::make_shared<const web::Console>(
      web::Console{empty_repo.path(), "fixture-unenrolled", fleet.endpoints()});
  EXPECT_FALSE(assemble(c));
  EXPECT_TRUE(fleet.nomad.server.requests().empty());
}

TEST(Assembly, HostStagesAppendInOrder) {
  Fleet fleet;
  Dir dir;
  HttpServer fabio([](const auto&) { return response(200, "{}"); });
  Env env;
  env.set("KESTRUNE_SYSTEMD_UNITS", "a.service,b.service");
  env.set("KESTRUNE_SYSTEMD_SCOPE", "system");
  env.set("KESTRUNE_PODMAN_BINARY", dir.program("podman", "printf 'not json'"));
  env.set("KESTRUNE_FABIO_ORIGIN", fabio.origin());
  auto systemctl = dir.program("systemctl", "case \"$2\" in a.service) printf 'ActiveState=active';; *) exit 1;; esac");
  auto s = assemble(console(fleet.endpoints()), systemctl);
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::string> want = {std::string(inventory::kDeclaredDiagnostic),
                                   "systemd b.service: unavailable or denied",
                                   std::string(host::kPodmanUnavailable), std::string(web::kFabioLine)};
  EXPECT_EQ(s->diagnostics, want);
  EXPECT_EQ(s->resources.back().id, "systemd/system/a.service");
}

TEST(Assembly, PodmanObservationAndItsErrors) {
  struct Case {
    const char* name;
    std::string script;
    std::string mode;
    std::size_t added;  // resources after the live ones
    bool deadline_line;
  };
  const Case cases[] = {
      {"observed", R"(printf '[{"Name":"marrowgleam","State":"Running","Containers":[{"Id":"a"},{"Id":"b"}]}]')",
       "host-read", 3, false},
      {"container without id after two", R"(printf '{"Name":"marrowgleam","Containers":[{"Id":"a"},{"Id":"b"},{}]}')",
       "host-read", 3, true},
      {"empty inspect", "printf '[]'", "live-read", 0, true},
      {"hangs past the deadline", "exec sleep 60", "live-read", 0, true},
  };
  for (const auto& c : cases) {
    Fleet fleet;
    Dir dir;
    Env env;
    env.set("KESTRUNE_PODMAN_BINARY", dir.program("podman", c.script));
    auto s = assemble(console(fleet.endpoints()));
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->mode, c.mode) << c.name;
    EXPECT_EQ(s->resources.size(), 12u + c.added) << c.name;
    bool has_line = !s->diagnostics.empty() && s->diagnostics.back() == web::kPodmanDeadlineLine;
    EXPECT_EQ(has_line, c.deadline_line) << c.name;
    EXPECT_EQ(std::count(s->diagnostics.begin(), s->diagnostics.end(), std::string(host::kPodmanUnavailable)), 0)
        << c.name << ": one Podman line at most";
  }
}

TEST(Assembly, FabioRouteTable) {
  auto routes = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"service":"s"})");
    return out + "]";
  };
  std::string mapped = R"([{"service":"web","host":"","path":"/","weight":1,"tags":["x"]},)"
                       R"("stray",{"service":null,"weight":3},{"service":""}])";
  struct Case {
    const char* name;
    std::string raw;
    std::string origin_suffix;
    std::size_t routes;
    bool line;
  };
  const Case cases[] = {
      {"null", response(200, "null"), "", 0, false},
      {"empty", response(200, "[]"), "/", 0, false},
      {"object", response(200, "{}"), "", 0, true},
      {"2000", response(200, routes(2000)), "", 2000, false},
      {"2001", response(200, routes(2001)), "", 0, true},
      {"exactly 1 MiB", response(200, "[" + std::string(1048574, ' ') + "]"), "", 0, false},
      {"1 MiB and a byte", response(200, "[" + std::string(1048575, ' ') + "]"), "", 0, true},
      {"404", response(404, "[]"), "", 0, true},
      {"503", response(503, "[]"), "", 0, true},
      {"redirect body parsed", response(301, "[{}]", {{"Location", "/x"}}), "", 1, false},
      {"path", response(200, "[]"), "/ui", 0, true},
      {"query", response(200, "[]"), "/?a", 0, true},
      {"fragment", response(200, "[]"), "#", 0, true},
      {"mapped", response(200, mapped), "", 4, false},
  };
  for (const auto& c : cases) {
    Fleet fleet;
    HttpServer fabio([&](const auto&) { return c.raw; });
    Env env;
    env.set("KESTRUNE_FABIO_ORIGIN", fabio.origin() + c.origin_suffix);
    auto s = assemble(console(fleet.endpoints()));
    ASSERT_TRUE(s) << c.name;
    std::size_t n = 0;
    for (auto& r : s->resources) n += r.kind == "fabio-route";
    EXPECT_EQ(n, c.routes) << c.name;
    EXPECT_EQ(s->diagnostics.back() == web::kFabioLine, c.line) << c.name;
    if (std::string(c.name) == "mapped") {
      auto first = s->resources.end() - 4;
      EXPECT_EQ(first[0].label, "web");
      EXPECT_EQ(inventory::dump_json(first[0].data),
                R"({"host":"","path":"/","provenance":"Fabio /api/routes","service":"web","weight":1})");
      EXPECT_EQ(first[1].label, "Fabio route");
      EXPECT_EQ(inventory::dump_json(first[1].data), R"({"provenance":"Fabio /api/routes"})");
      EXPECT_EQ(first[2].id, "fabio-route/2");
      EXPECT_EQ(first[2].label, "Fabio route");
      EXPECT_EQ(inventory::dump_json(first[2].data), R"({"provenance":"Fabio /api/routes","service":null,"weight":3})");
      EXPECT_EQ(first[3].label, "");
      EXPECT_EQ(fabio.requests()[0].target, "/api/routes");
    }
  }
}

// A route's values are copied unchanged whatever their JSON type: numbers as Fabio wrote them.
TEST(Assembly, FabioValuesAreCopiedAsWritten) {
  Fleet fleet;
  HttpServer fabio([](const auto&) {
    return response(200, R"([{"weight":0.50,"service":123456789012345678901,"host":{"b":1,"a":1.0E2}}])");
  });
  Env env;
  env.set("KESTRUNE_FABIO_ORIGIN", fabio.origin());
  auto s = assemble(console(fleet.endpoints()));
  ASSERT_TRUE(s);
  EXPECT_NE(s->diagnostics.back(), web::kFabioLine);
  const auto& route = s->resources.back();
  EXPECT_EQ(route.id, "fabio-route/0");
  EXPECT_EQ(route.label, "Fabio route");
  EXPECT_EQ(inventory::dump_json(route.data),
            R"({"host":{"a":1.0E2,"b":1},"provenance":"Fabio /api/routes",)"
            R"("service":123456789012345678901,"weight":0.50})");
}
