// The workspace listing on a large checkout: most files lie outside the source roots and must
// cost nothing; inside them the entry budget bounds the walk.
#include "console/src/workspace/workspace.hpp"

#include "growth.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace {

struct Checkout {
  fs::path root;
  explicit Checkout(long files) {
    char tmpl[] = "/tmp/kestrune-bench-workspace-XXXXXX";
    root = ::mkdtemp(tmpl);
    // One file in twenty lies under a root, spread over a few directories, half of them sources.
    const char* inside[] = {"iac/nomad/jobs", "iac/terraform/modules", "docs/notes", "ansible/roles"};
    for (long i = 0; i < files; ++i) {
      fs::path dir = i % 20 == 0 ? fs::path(inside[(i / 20) % 4]) / std::to_string(i % 7)
                                 : fs::path("src") / std::to_string(i % 97) / std::to_string(i % 13);
      fs::create_directories(root / dir);
      std::ofstream(root / dir / ("f" + std::to_string(i) + (i % 40 == 0 ? ".hcl" : ".c"))) << "x";
    }
  }
  ~Checkout() { fs::remove_all(root); }
};

const fs::path& checkout(long files) {
  static std::map<long, std::unique_ptr<Checkout>> made;
  auto& c = made[files];
  if (!c) c = std::make_unique<Checkout>(files);
  return c->root;
}

void BM_ListWorkspace(benchmark::State& state) {
  const auto& root = checkout(state.range(0));
  std::size_t names = 0;
  for (auto _ : state) {
    auto listed = kestrune::workspace::list(root);
    names = listed ? listed->size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["names"] = static_cast<double>(names);
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListWorkspace)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ReadSource(benchmark::State& state) {
  const auto& root = checkout(5000);
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::workspace::read(root, "iac/nomad/jobs/0/f0.hcl"));
}
BENCHMARK(BM_ReadSource);

}  // namespace

KESTRUNE_BENCH_MAIN()
