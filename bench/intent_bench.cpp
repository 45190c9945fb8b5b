// Intent classification and the reading of intent bodies: both must stay linear in the count.
#include "console/src/intent/intent.hpp"

#include "growth.hpp"

#include <string>
#include <vector>

namespace {

using kestrune::intent::Intent;

// Times the classification of ready-made intents, and the reading plus classification of JSON
// bodies, at 10,000 and 100,000 items. Both benchmarks cycle through a few fixed inputs, so the
// mix is nearly the same at either size. The growth reporter, installed by the main macro at the
// end, then divides the two times.
std::vector<Intent> intents(long n) {
  const Intent kinds[] = {
      {"", "plan"},
      {"", "deploy"},
      {"scale web to 3 replicas", ""},
      {"restart the web job after the kernel update on home-2", ""},
      {"Öffne die SECURITY GROUP für den Proxy", ""},
      {std::string(200, 'a') + " permanent", ""},
  };
  std::vector<Intent> out;
  out.reserve(static_cast<std::size_t>(n));
  // Wraps round the table: item 6 is a copy of kinds[0] again.
  for (long i = 0; i < n; ++i) out.push_back(kinds[i % std::size(kinds)]);
  return out;
}

void BM_Classify(benchmark::State& state) {
  auto all = intents(state.range(0));
  for (auto _ : state)
    for (const auto& i : all) benchmark::DoNotOptimize(kestrune::intent::classify(i));
  // Inverting the rate turns items per second into seconds per item: 10,000 intents in 5 ms show
  // as 0.5 us.
  state.counters["per_intent"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Classify)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadAndClassify(benchmark::State& state) {
  const std::string bodies[] = {R"({"text":"scale web to 3 replicas"})",
                                R"({"action":"plan","text":"x"})",
                                R"(["Öffne die SECURITY GROUP", ""])"};
  const long n = state.range(0);
  for (auto _ : state)
    for (long i = 0; i < n; ++i) {
      auto read = kestrune::intent::read_intent(bodies[i % 3]);
      benchmark::DoNotOptimize(kestrune::intent::classify(*read));
    }
  state.counters["per_intent"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The sizes must differ by exactly ten, because the reporter looks up size * 10 and prints nothing
// for a size without such a partner.
BENCHMARK(BM_ReadAndClassify)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

KESTRUNE_BENCH_MAIN()
