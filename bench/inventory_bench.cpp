// Snapshot building and writing: the work of every "/api/snapshot" answer.
#include "console/src/inventory/inventory.hpp"

#include <benchmark/benchmark.h>

using namespace kestrune::inventory;

static void BM_FixtureToJson(benchmark::State& state) {
  for (auto _ : state) {
    auto s = Snapshot::fixture();
    benchmark::DoNotOptimize(to_json(*s));
  }
}
BENCHMARK(BM_FixtureToJson);

// A large snapshot, as a live read of a busy cluster gives: writing it must stay linear.
static void BM_LargeSnapshotToJson(benchmark::State& state) {
  Snapshot s{"live-read", {}, {}, {}};
  for (int i = 0; i < state.range(0); ++i) {
    s.resources.push_back({"nomad-allocation/" + std::to_string(i), "nomad-allocation",
                           "web.task[" + std::to_string(i) + "]", "running",
                           Json{{"job", "web"}, {"node", "n1"}, {"index", i}}});
    s.edges.push_back({"nomad-job/web", s.resources.back().id, "schedules"});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = to_json(s);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LargeSnapshotToJson)->Arg(1000)->Arg(10000);
