// A whole live snapshot against loopback fakes: the live read, 16 systemd units through a
// stand-in systemctl, a Podman pod and a Fabio table of 2,000 routes. The fakes answer at once,
// so the figure is the console's own work plus loopback transfer and child start-up.
#include "console/src/cache/cache.hpp"
#include "console/src/web/assembly.hpp"
#include "console/tests/support/http_server.hpp"
#include "platform/runtime.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

std::string list(std::size_t n, const std::function<std::string(std::size_t)>& item) {
  std::string out = "[";
  // The comma goes in front of every item but the first, so n = 0 gives "[]".
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
  return out + "]";
}

struct Fakes {
  std::size_t scale;
  // Atomic, so that answer() can take a fresh value for each request even when requests overlap.
  std::atomic<std::uint64_t> index{1};
  std::string nodes, jobs, allocations, services, routes;
  // Declared after the strings and the index its handler reads, so those are built before the
  // server and destroyed after it.
  testing::HttpServer server{[this](const testing::SeenRequest& r) { return answer(r); }};
  fs::path dir;

  explicit Fakes(std::size_t s) : scale(s) {
    nodes = list(50 * s, [](std::size_t i) {
      return R"({"ID":"node-)" + std::to_string(i) + R"(","Name":"n)" + std::to_string(i) +
             R"(","Datacenter":"home","Status":"ready","ModifyIndex":3})";
    });
    jobs = list(200 * s, [](std::size_t i) {
      return R"({"ID":"job-)" + std::to_string(i) + R"(","Name":"job-)" + std::to_string(i) +
             R"(","Status":"running","Type":"service"})";
    });
    // The remainders keep every reference inside the generated ranges: at scale 1, allocation 250
    // points at node-0 (250 % 50) and job-50 (250 % 200).
    allocations = list(1000 * s, [s](std::size_t i) {
      return R"({"ID":"alloc-)" + std::to_string(i) + R"(","Name":"a","NodeID":"node-)" +
             std::to_string(i % (50 * s)) + R"(","JobID":"job-)" + std::to_string(i % (200 * s)) +
             R"(","ClientStatus":"running"})";
    });
    services = "{";
    for (std::size_t i = 0; i < 200 * s; ++i)
      services += (i ? "," : "") + std::string("\"svc-") + std::to_string(i) + "\":[]";
    services += "}";
    routes = list(200 * s, [](std::size_t i) {
      return R"({"service":"svc-)" + std::to_string(i) + R"(","host":"","path":"/","weight":1})";
    });
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a string
    // literal.
    char t[] = "/tmp/kestrune-bench-XXXXXX";
    dir = ::mkdtemp(t);
    // Prints its second argument back as the Id, so a call with a unit name in that place gets a
    // record for that very unit.
    program("systemctl", "printf 'Id=%s\\nActiveState=active\\nSubState=running\\n' \"$2\"");
    // Ignores its arguments: any call prints the same pod with two containers.
    program("podman", R"(printf '{"Name":"marrowgleam","State":"Running","Containers":[{"Id":"c1"},{"Id":"c2"}]}')");
  }
  ~Fakes() { fs::remove_all(dir); }

  void program(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing before it is made executable and run.
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    ::chmod((dir / name).c_str(), 0755);
  }

  std::optional<std::string> answer(const testing::SeenRequest& r) {
    // Drops the query, so "/v1/nodes?index=3" matches "/v1/nodes"; without a '?' find gives npos
    // and substr keeps the whole target.
    auto path = r.target.substr(0, r.target.find('?'));
    const std::string* body = path == "/v1/nodes"              ? &nodes
                              : path == "/v1/jobs"             ? &jobs
                              : path == "/v1/allocations"      ? &allocations
                              : path == "/v1/catalog/services" ? &services
                              : path == "/api/routes"          ? &routes
                                                               : nullptr;
    if (!body) return testing::response(404, "");
    // A new index every time, so no blocking query is ever held.
    return testing::response(200, *body, {{"X-Nomad-Index", std::to_string(index++)}});
  }
};

void live_snapshot(benchmark::State& state) {
  Fakes fakes(static_cast<std::size_t>(state.range(0)));
  std::string units;
  for (int i = 0; i < 16; ++i) units += (i ? "," : "") + std::string("unit-") + std::to_string(i) + ".service";
  ::setenv("KESTRUNE_SYSTEMD_UNITS", units.c_str(), 1);
  ::setenv("KESTRUNE_SYSTEMD_SCOPE", "system", 1);
  ::setenv("KESTRUNE_PODMAN_BINARY", (fakes.dir / "podman").c_str(), 1);
  ::setenv("KESTRUNE_FABIO_ORIGIN", fakes.server.origin().c_str(), 1);
  // Both endpoints get the same origin, since answer() tells the requests apart by path alone.
  auto console = std::make_shared<const web::Console>(web::Console{
      fs::path(KESTRUNE_BENCH_SOURCE_DIR) / "console/sample", "bench",
      web::Endpoints{fakes.server.origin(), fakes.server.origin()}});
  std::size_t resources = 0;
  for (auto _ : state) {
    cache::advance_clock_for_testing(std::chrono::seconds(2));  // every read goes to the fakes
    auto s = platform::run_sync(web::assemble_snapshot(console, (fakes.dir / "systemctl").string()));
    if (!s) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop, before the
      // missing snapshot is read.
      state.SkipWithError(s.error().message.c_str());
      break;
    }
    resources = s->resources.size();
    benchmark::DoNotOptimize(inventory::to_json(*s));
  }
  // On Linux ru_maxrss is in KiB, hence the division by 1024 below. It is the process's high-water
  // mark and never falls, so it includes the fakes' bodies and whatever ran earlier in the same
  // process.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["resources"] = static_cast<double>(resources);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

// Scale 10: 500 nodes, 2,000 jobs, 10,000 allocations, 2,000 services and 2,000 Fabio routes.
BENCHMARK(live_snapshot)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
