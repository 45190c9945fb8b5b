// In-process router cost: "/api/status", the sample "/api/snapshot" and a 1 MiB editor file,
// with 1 and 32 concurrent callers, each beside the same answer built and serialised without the
// router. Compare `router` to `baseline` (same callers) for the router's own cost, and the
// items_per_second of 32 callers to 1 for scaling. p50_us and p99_us are per-request latencies.
#include "console/src/inventory/inventory.hpp"
#include "console/src/web/status.hpp"
#include "console/src/web/web.hpp"
#include "platform/file.hpp"
#include "platform/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

using namespace kestrune::web;
namespace fs = std::filesystem;
namespace inventory = kestrune::inventory;
namespace platform = kestrune::platform;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

// Times the same GET answers in two ways: through the shared router, and built directly without
// it. Each benchmark gives run() a function that makes one coroutine per request; run() starts the
// chosen number of callers on the platform runtime, and each caller awaits its requests one after
// another. Both ways end in serialised_size, so the cost of writing is on both sides and cancels
// out in the comparison. The router and the editor file come from one fixture, created on first
// use.
constexpr int kRequestsPerCaller = 64;
constexpr std::size_t kEditorBytes = 1 << 20;

// Beast's serialiser over a whole message, as a server writing it would run it.
std::size_t serialised_size(Response& response) {
  http::response_serializer<http::string_body> sr{response};
  std::size_t total = 0;
  beast::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      auto n = beast::buffer_bytes(buffers);
      total += n;
      // The serialiser moves on only by what is consumed; without this call it would offer the
      // same buffers again and the loop would not end.
      sr.consume(n);
    });
  }
  return total;
}

struct Fixture {
  fs::path assets;
  SharedRouter router;

  Fixture() {
    // The process ID keeps two runs at the same time from sharing, and removing, one directory.
    assets = fs::temp_directory_path() / ("kestrune-router-bench-" + std::to_string(::getpid()));
    fs::create_directories(assets);
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before the router is made.
    std::ofstream(assets / "editor.main.js", std::ios::binary) << std::string(kEditorBytes, 'e');
    Console console{fs::current_path(), std::string(kUnenrolledWorkspace), {}};
    router = router_with_assets(console, OperationRoot{console.repo}, AssetRoot{assets});
  }
  ~Fixture() { fs::remove_all(assets); }
};

Fixture& fixture() {
  // A local static is initialised once even when several callers get here together, and its
  // destructor removes the directory at exit.
  static Fixture f;
  return f;
}

using Work = std::function<asio::awaitable<std::size_t>()>;

// The target is taken by value, so the coroutine frame owns it and it outlives the caller's
// temporary string.
asio::awaitable<std::size_t> through_router(std::string target) {
  Request request{http::verb::get, target, 11};
  auto response = co_await fixture().router->serve(std::move(request));
  co_return serialised_size(response);
}

// The handlers' own work without the router: the same answer, built and serialised.
asio::awaitable<std::size_t> status_alone() {
  Console console{fs::current_path(), std::string(kUnenrolledWorkspace), {}};
  auto response = json_answer(inventory::dump_json(status_of(console)));
  // Sets the length header from the body, so it must come after the body is in place and before
  // the size is taken.
  response.prepare_payload();
  co_return serialised_size(response);
}

asio::awaitable<std::size_t> snapshot_alone() {
  auto snapshot = inventory::Snapshot::fixture();
  auto response = snapshot_answer(std::move(*snapshot));
  response.prepare_payload();
  co_return serialised_size(response);
}

asio::awaitable<std::size_t> editor_file_alone() {
  // The task owns its copy of the path and runs on the blocking pool, so reading the file does not
  // hold up an executor thread. The 16 MiB limit leaves ample room for the 1 MiB file.
  auto task = [path = fixture().assets / "editor.main.js"] {
    return platform::read_regular_file(path, std::size_t{16} << 20);
  };
  auto bytes = co_await platform::on_blocking_pool(std::move(task));
  auto response = bytes_answer("text/javascript", std::move(*bytes));
  response.prepare_payload();
  co_return serialised_size(response);
}

// Each caller writes to a vector of its own, so no lock is needed. The vector must outlive the
// coroutine, which run() ensures by waiting for every future.
asio::awaitable<void> caller(Work work, std::vector<double>* latencies) {
  for (int i = 0; i < kRequestsPerCaller; ++i) {
    auto start = Clock::now();
    auto bytes = co_await work();
    benchmark::DoNotOptimize(bytes);
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void run(benchmark::State& state, Work work) {
  const auto callers = static_cast<std::size_t>(state.range(0));
  std::vector<double> all;
  for (auto _ : state) {
    // Created at full size, because the callers keep pointers to the elements and growing the
    // vector would move them.
    std::vector<std::vector<double>> latencies(callers);
    std::vector<std::future<void>> done;
    for (std::size_t c = 0; c < callers; ++c)
      done.push_back(asio::co_spawn(platform::Runtime::instance().executor(),
                                    caller(work, &latencies[c]), asio::use_future));
    // get() waits for the caller and rethrows what its coroutine threw; only after that may the
    // latencies be read.
    for (auto& d : done) d.get();
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  // With 32 callers one iteration counts 32 * 64 = 2,048 requests.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * callers *
                                                    kRequestsPerCaller));
  if (!all.empty()) {
    // Indexes into the sorted samples: of 2,048, p50 is element 1024 and p99 is element 2027.
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
}

void Status_Router(benchmark::State& s) { run(s, [] { return through_router("/api/status"); }); }
void Status_Baseline(benchmark::State& s) { run(s, status_alone); }
void Snapshot_Router(benchmark::State& s) {
  run(s, [] { return through_router("/api/snapshot"); });
}
void Snapshot_Baseline(benchmark::State& s) { run(s, snapshot_alone); }
void EditorFile_Router(benchmark::State& s) {
  run(s, [] { return through_router("/vendor/monaco/vs/editor.main.js"); });
}
void EditorFile_Baseline(benchmark::State& s) { run(s, editor_file_alone); }

}  // namespace

// The argument is the number of callers. Real time is used because the requests run on the
// runtime's threads while the benchmark thread mostly waits.
#define ROUTER_BENCH(name) BENCHMARK(name)->Arg(1)->Arg(32)->UseRealTime()->MinTime(0.2)
ROUTER_BENCH(Status_Router);
ROUTER_BENCH(Status_Baseline);
ROUTER_BENCH(Snapshot_Router);
ROUTER_BENCH(Snapshot_Baseline);
ROUTER_BENCH(EditorFile_Router);
ROUTER_BENCH(EditorFile_Baseline);
