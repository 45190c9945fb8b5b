// The desktop program's own costs: serving the largest page-store entry (decompression included)
// and the native side of a bridge call: reading the body, decoding the arguments, running the
// command and writing its result.
#include "desktop/src/main/commands.hpp"
#include "pages.hpp"
#include "shell/bridge.hpp"

#include <benchmark/benchmark.h>

using namespace kestrune;

static void PageStoreHitXterm(benchmark::State& state) {
  const auto& store = desktop::pages();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto* entry = store.lookup("/vendor/xterm.js");
    auto text = shell::decompress(*entry);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(PageStoreHitXterm);

static void BridgeNativeWorkspaceHome(benchmark::State& state) {
  for (auto _ : state) {
    auto args = shell::Json::parse("{}");
    auto home = desktop::workspace_home();
    auto out = shell::Json(*home).dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BridgeNativeWorkspaceHome);

static void BridgeNativeOneMiBArgument(benchmark::State& state) {
  std::string body = shell::Json{{"path", "/tmp/x"}, {"text", std::string(1 << 20, 'a')}}.dump();
  for (auto _ : state) {
    auto parsed = shell::Json::parse(body);
    shell::Args args("write_workspace_file", parsed);
    auto text = args.required<std::string>("text");
    auto out = shell::Json(nullptr).dump();
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}
BENCHMARK(BridgeNativeOneMiBArgument);
