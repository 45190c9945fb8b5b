// Parsing and serialising typical http URLs, beside Node's own URL on the same inputs in the same
// run. Both rows time one pass over kUrls URLs; compare their ns_per_url as a ratio.
#include "platform/child.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kUrls = 100000;
constexpr int kNodeRounds = 10;

const std::vector<std::string>& inputs() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    out.reserve(kUrls);
    for (std::size_t i = 0; out.size() < kUrls; ++i) {
      auto n = std::to_string(i);
      switch (i % 8) {
        case 0:
          out.push_back("http://nomad-" + std::to_string(i % 50) +
                        ".service.consul:4646/v1/allocations?namespace=default&region=global"
                        "&index=" + n + "&wait=1s");
          break;
        case 1:
          out.push_back("https://Console.Example.COM/api/workspace/file?path=ops%2Fnomad%2Fjob-" +
                        n + ".hcl");
          break;
        case 2:
          out.push_back("http://127.0.0.1:" + std::to_string(8000 + i % 1000) + "/#token-" + n);
          break;
        case 3:
          out.push_back("http://10." + std::to_string(i % 256) + "." +
                        std::to_string(i / 256 % 256) + ".7:8500/v1/catalog/services?dc=dc1");
          break;
        case 4:
          out.push_back("https://user:secret@git.example.org/team/repo-" + n +
                        "/blob/main/src/../README.md");
          break;
        case 5:
          out.push_back("http://localhost/a b/" + n + "?q=x y");
          break;
        case 6:
          out.push_back("https://fabio.internal:9998/api/routes");
          break;
        default:
          out.push_back("http://[::1]:4646/ui/jobs/web-" + n);
          break;
      }
    }
    return out;
  }();
  return urls;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseAndSerialize(benchmark::State& state) {
  const auto& urls = inputs();
  std::size_t sink = 0;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& text : urls) {
      auto u = url::parse(text);
      sink += u ? u->href().size() : 0;
    }
    double took = seconds_since(start);
    state.SetIterationTime(took);
    total += took;
  }
  benchmark::DoNotOptimize(sink);
  state.counters["ns_per_url"] = total * 1e9 / (double(state.iterations()) * kUrls);
}
BENCHMARK(BM_ParseAndSerialize)->UseManualTime()->Unit(benchmark::kMillisecond);

// Node times its own passes (after warming up its compiler) and prints the seconds of each.
constexpr const char* kNodeScript = R"(
const lines = require('fs').readFileSync(process.argv[1], 'utf8').split('\n');
const rounds = Number(process.argv[2]);
let sink = 0;
const pass = () => {
  const start = process.hrtime.bigint();
  for (const s of lines) sink += new URL(s).href.length;
  return Number(process.hrtime.bigint() - start) / 1e9;
};
for (let i = 0; i < 3; ++i) pass();
const times = [];
for (let i = 0; i < rounds; ++i) times.push(pass());
process.stdout.write(JSON.stringify({ times, sink }));
)";

void BM_NodeUrl(benchmark::State& state) {
  auto file = std::filesystem::temp_directory_path() /
              ("kestrune-url-bench-" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream out(file);
    for (std::size_t i = 0; i < inputs().size(); ++i) out << (i ? "\n" : "") << inputs()[i];
  }
  platform::ChildSpec spec;
  spec.argv = {"node", "-e", kNodeScript, file.string(), std::to_string(kNodeRounds)};
  spec.search_path = true;
  auto got = platform::run_sync(platform::capture(spec, 300s, std::size_t{1} << 20));
  std::filesystem::remove(file);
  auto answer = got && got->exited_zero()
                    ? nlohmann::json::parse(got->output, nullptr, false)
                    : nlohmann::json(nlohmann::json::value_t::discarded);
  if (answer.is_discarded() || !answer.contains("times")) {
    state.SkipWithError("node did not run the URL passes");
    for (auto _ : state) {
    }
    return;
  }
  const auto times = answer["times"].get<std::vector<double>>();
  double total = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(times[i % times.size()]);
    total += times[i % times.size()];
    ++i;
  }
  state.counters["ns_per_url"] = total * 1e9 / (double(state.iterations()) * kUrls);
}
BENCHMARK(BM_NodeUrl)->UseManualTime()->Iterations(kNodeRounds)->Unit(benchmark::kMillisecond);

}  // namespace
