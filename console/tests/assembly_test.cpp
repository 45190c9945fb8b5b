/*
 * Runs snapshot assembly against fake Nomad, Consul and Fabio servers and small scripts that take
 * the place of podman and systemctl. The stages go in a fixed order: declared sources, live reads,
 * then systemd, Podman and Fabio, which environment variables switch on. A missing declared source
 * or a bad systemd scope fails the whole snapshot, while trouble with a unit, Podman or Fabio
 * costs one diagnostic line. Tests therefore look at the mode, the resources, the order of the
 * diagnostics and what the fakes were asked. One test goes through the router to check that
 * blocked files do not starve other routes.
 */
#include "console/src/host/host.hpp"
#include "console/src/web/assembly.hpp"
#include "console/src/web/web.hpp"
#include "console/tests/support/fakes.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <future>

using namespace kestrune;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kestrune::testing::FakeConsul;
using kestrune::testing::FakeNomad;
using kestrune::testing::HttpServer;
using kestrune::testing::response;
namespace fs = std::filesystem;

namespace {

// A stand-in that leaves ran.log in its folder when it runs.
struct Dir : kestrune::testing::TempDir {
  // Every program made in one Dir appends to the same ran.log, so ran() tells whether any of them
  // started, not which one.
  std::string program(const std::string& name, const std::string& body) const {
    return TempDir::program(name, "echo ran >> '" + (path() / "ran.log").string() + "'\n" + body);
  }
  bool ran() const { return fs::exists(path() / "ran.log"); }
};

using Env = kestrune::testing::ScopedEnv;

// The repo is the sample folder of the source tree, where the declared files exist. Passing
// nullopt selects sample mode, and passing endpoints selects the live read.
std::shared_ptr<const web::Console> console(std::optional<web::Endpoints> endpoints) {
  return std::make_shared<const web::Console>(web::Console{
      fs::path(KESTRUNE_SOURCE_DIR) / "console/sample", "fixture-unenrolled", std::move(endpoints)});
}

// The default systemctl just exits with a failure, so a test that does not supply its own never
// asks the machine's real systemd.
Result<inventory::Snapshot> assemble(std::shared_ptr<const web::Console> c, std::string systemctl = "/bin/false") {
  return platform::run_sync(web::assemble_snapshot(std::move(c), std::move(systemctl)));
}

// Built anew in each test or case, so the request counts belong to that one assembly. It has to
// outlive the assemble call that reads from it.
struct Fleet {
  FakeNomad nomad;
  FakeConsul consul;
  web::Endpoints endpoints() const { return {nomad.server.origin(), consul.server.origin()}; }
};

}  // namespace

// Each setting here would have an effect in live mode, and the bogus scope would even fail the
// assembly. Sample mode must return the fixture without starting a program or contacting Fabio.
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
  // The total of 12 is the baseline that the Podman tests add to.
  EXPECT_EQ(s->resources.size(), 5u + 4u + 3u);  // declared pod source, Nomad, Consul
  // This line is there even when nothing goes wrong, so later tests can call diagnostics.back() on
  // a live snapshot without finding the list empty.
  EXPECT_EQ(s->diagnostics, std::vector<std::string>{std::string(inventory::kDeclaredDiagnostic)});
}

// The scope is matched by case: "System" is refused where "system" is accepted. The request counts
// show that the refusal comes after the live reads have finished, not before them.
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

// No request may reach Nomad, because the declared sources are read first and their failure ends
// the assembly.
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
  // The second argument is the unit name. Only a.service reports a state, and b.service exits with
  // 1, which must cost a diagnostic line and not the snapshot.
  auto systemctl = dir.program("systemctl", "case \"$2\" in a.service) printf 'ActiveState=active';; *) exit 1;; esac");
  auto s = assemble(console(fleet.endpoints()), systemctl);
  ASSERT_TRUE(s) << s.error().message;
  // The lines follow the stage order. Podman's output is not JSON and Fabio answers with an object
  // instead of a list, so both add a line and no resource, which leaves a.service as the last
  // resource.
  std::vector<std::string> want = {std::string(inventory::kDeclaredDiagnostic),
                                   "systemd b.service: unavailable or denied",
                                   std::string(host::kPodmanUnavailable), std::string(web::kFabioLine)};
  EXPECT_EQ(s->diagnostics, want);
  EXPECT_EQ(s->resources.back().id, "systemd/system/a.service");
}

// A failure in the middle keeps what was already read: with a third container that lacks an Id,
// the same three resources stay, the mode is still "host-read", and the line is added. The second
// script also shows that a bare object is taken as well as a list. An empty list adds nothing and
// leaves the mode at "live-read".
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
    // The same line stands for unusable inspect content as well as for a timeout, and the count
    // below makes sure that it replaces the general Podman line instead of joining it.
    bool has_line = !s->diagnostics.empty() && s->diagnostics.back() == web::kPodmanDeadlineLine;
    EXPECT_EQ(has_line, c.deadline_line) << c.name;
    EXPECT_EQ(std::count(s->diagnostics.begin(), s->diagnostics.end(), std::string(host::kPodmanUnavailable)), 0)
        << c.name << ": one Podman line at most";
  }
}

// The deadline strikes at 10 s: the line is written then, and the child is killed and reaped,
// not left to end by itself a minute later.
TEST(Assembly, PodmanPastTheDeadlineIsKilledAtIt) {
  Fleet fleet;
  Dir dir;
  Env env;
  auto pid_file = dir.path() / "pid";
  // $$ is the shell's own process id, and exec keeps that id for sleep. The file therefore names
  // the very process that has to be killed; without exec, sleep would be a separate child.
  env.set("KESTRUNE_PODMAN_BINARY", dir.program("podman", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"));
  auto started = std::chrono::steady_clock::now();
  auto s = assemble(console(fleet.endpoints()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(s);
  // Two seconds of slack over the 10 s deadline, and still far below the 60 s the child would take
  // by itself.
  EXPECT_LT(elapsed, std::chrono::seconds(12));
  EXPECT_EQ(s->mode, "live-read");
  EXPECT_EQ(s->resources.size(), 12u);
  EXPECT_EQ(s->diagnostics.back(), web::kPodmanDeadlineLine);
  auto pid_text = dir.read("pid");
  // Stops here on an empty file, since std::stoi throws when it finds no number.
  ASSERT_FALSE(pid_text.empty()) << "podman never ran";
  pid_t pid = std::stoi(pid_text);
  bool gone = false;
  // Waits up to 400 times 5 ms, about 2 s. A killed child that nobody has waited for keeps its
  // /proc entry, so the entry's absence proves the reaping as well as the kill.
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "child " << pid << " left running or unreaped";
}

TEST(Assembly, FabioRouteTable) {
  // Builds a list of n small routes: n = 2 gives [{"service":"s"},{"service":"s"}].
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
  // The limits are tested on both sides. 2000 routes pass, and 2001 give none at all, not the
  // first 2000. The two brackets and 1048574 spaces make exactly 1048576 bytes, and one more space
  // is too much. A redirect is not followed: its own body is parsed, so [{}] counts as one route.
  // The origin may end in "/", but a path, query or fragment is refused.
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
    // The comparison adds 1 for each match.
    for (auto& r : s->resources) n += r.kind == "fabio-route";
    EXPECT_EQ(n, c.routes) << c.name;
    EXPECT_EQ(s->diagnostics.back() == web::kFabioLine, c.line) << c.name;
    if (std::string(c.name) == "mapped") {
      // Fabio is the last stage, so its four routes are the last four resources.
      auto first = s->resources.end() - 4;
      EXPECT_EQ(first[0].label, "web");
      // Only known keys are copied, so "tags" is gone, and the keys come out sorted with the
      // provenance among them.
      EXPECT_EQ(inventory::dump_json(first[0].data),
                R"({"host":"","path":"/","provenance":"Fabio /api/routes","service":"web","weight":1})");
      // The stray string is not an object, yet it still takes a place in the list, with the
      // default label and no values. That is why the next route has index 2.
      EXPECT_EQ(first[1].label, "Fabio route");
      EXPECT_EQ(inventory::dump_json(first[1].data), R"({"provenance":"Fabio /api/routes"})");
      EXPECT_EQ(first[2].id, "fabio-route/2");
      // A null service is kept in the data but cannot serve as a label, so the default is used.
      // The empty string in the next route is a string and is used as it is.
      EXPECT_EQ(first[2].label, "Fabio route");
      EXPECT_EQ(inventory::dump_json(first[2].data), R"({"provenance":"Fabio /api/routes","service":null,"weight":3})");
      EXPECT_EQ(first[3].label, "");
      EXPECT_EQ(fabio.requests()[0].target, "/api/routes");
    }
  }
}

// A pipe where a declared file belongs once held one runtime worker per snapshot request for
// ever, so that enough of them stopped every other route.
TEST(SnapshotRoute, PipedDeclaredSourcesHoldNoWorker) {
  // Each declared file takes a turn as the pipe while the other stays a regular file, so both
  // reads are covered.
  for (std::string_view piped : {inventory::kQuadletPath, inventory::kPodPath}) {
    SCOPED_TRACE(piped);
    Dir repo;
    repo.write(std::string(inventory::kQuadletPath), "[Kube]\nYaml=/opt/marrowgleam/pod.json\n");
    repo.write(std::string(inventory::kPodPath), R"({"spec":{"containers":[]}})");
    const auto fifo = repo.path() / piped;
    // mkfifo fails when the name already exists, so the regular file has to go first.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Endpoints are given to select the live mode, which reads the declared sources. The router
    // must stay alive until the requests are done, because serve runs as a member of it.
    auto router = web::router_with_assets(
        web::Console{repo.path(), "fixture-unenrolled",
                     web::Endpoints{"http://127.0.0.1:1", "http://127.0.0.1:2"}},
        web::OperationRoot{repo.path()}, web::AssetRoot{repo.path() / "no-editor"});
    auto& runtime = platform::Runtime::instance();
    auto get = [&](const char* target) {
      return asio::co_spawn(runtime.executor(),
                            router->serve(web::Request{web::http::verb::get, target, 11}),
                            asio::use_future);
    };

    std::vector<std::future<web::Response>> snapshots;
    // Should a read wait on the pipe after all, a writer coming and going lets it end, so that a
    // failure here does not hang the test binary.
    struct Unblock {
      // Declared after the vector, this object is destroyed before it, also when an ASSERT leaves
      // the test early. Its references are therefore still good in the destructor.
      const fs::path& fifo;
      std::vector<std::future<web::Response>>& pending;
      ~Unblock() {
        for (auto& f : pending) {
          // Futures whose result was already taken are no longer valid and are skipped. The others
          // get up to 500 waits of 20 ms, about 10 s each.
          for (int i = 0; i < 500 && f.valid(); ++i) {
            if (f.wait_for(20ms) == std::future_status::ready) break;
            // With O_NONBLOCK this open fails at once when nobody is reading the pipe. When a
            // reader is waiting, the open releases it and the close gives it end of file.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
        }
      }
    } unblock{fifo, snapshots};
    // At least one request more than there are workers: 8 workers get 16 and 20 get 21. If each
    // snapshot held a worker, none would be left for the status request sent after them.
    for (std::size_t i = 0; i < std::max<std::size_t>(16, runtime.workers() + 1); ++i)
      snapshots.push_back(get("/api/snapshot"));
    auto status = get("/api/status");
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "/api/status never answered";
    EXPECT_EQ(status.get().result(), web::http::status::ok);
    for (auto& snapshot : snapshots) {
      ASSERT_EQ(snapshot.wait_for(10s), std::future_status::ready) << "a snapshot never answered";
      // A pipe in place of a declared source fails the assembly, which the route answers with 503.
      EXPECT_EQ(snapshot.get().result(), web::http::status::service_unavailable);
    }
  }
}

// A route's values are copied unchanged whatever their JSON type: numbers as Fabio wrote them.
TEST(Assembly, FabioValuesAreCopiedAsWritten) {
  Fleet fleet;
  HttpServer fabio([](const auto&) {
    // The values would not survive a number type: 0.50 would lose its zero, and the 21-digit
    // integer does not fit in 64 bits. Keys inside "host" are still sorted, so only the order
    // changes.
    return response(200, R"([{"weight":0.50,"service":123456789012345678901,"host":{"b":1,"a":1.0E2}}])");
  });
  Env env;
  env.set("KESTRUNE_FABIO_ORIGIN", fabio.origin());
  auto s = assemble(console(fleet.endpoints()));
  ASSERT_TRUE(s);
  EXPECT_NE(s->diagnostics.back(), web::kFabioLine);
  const auto& route = s->resources.back();
  EXPECT_EQ(route.id, "fabio-route/0");
  // The service is a number, not a string, so the label falls back to the default while the data
  // keeps the number.
  EXPECT_EQ(route.label, "Fabio route");
  EXPECT_EQ(inventory::dump_json(route.data),
            R"({"host":{"a":1.0E2,"b":1},"provenance":"Fabio /api/routes",)"
            R"("service":123456789012345678901,"weight":0.50})");
}
