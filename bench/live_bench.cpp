// The live read's own work on a large fleet: parsing the four answers and building resources and
// edges, without the network. Peak memory is counted by this binary's allocator hooks.
#include "console/src/inventory/answer.hpp"
#include "console/src/inventory/live.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Measures how fast, and with how much extra memory, four list answers become one Snapshot. The
// global allocation operators are replaced by versions that keep the current and the highest byte
// total in two shared atomics. fleet() builds the texts once; each iteration of read_fleet then
// sets the high mark back to the current total, parses the texts one by one and appends their
// items to a fresh Snapshot. The texts themselves are thus left out of the peak, while allocations
// on any thread during an iteration count.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Puts a 16-byte header holding n in front of each unaligned block, so that release() can find the
// size again. For n = 100 it asks malloc for 116 bytes, returns the address 16 bytes in and counts
// 100. The header is 16 bytes, more than a size needs, to keep the alignment malloc gives on
// 64-bit platforms.
void* counted(std::size_t n, std::size_t align = 0) {
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at alignment 64
  // become 128.
  void* p = align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  if (align) return p;  // aligned blocks are not counted: nothing here allocates them in bulk
  *static_cast<std::size_t*>(p) = n;
  // fetch_add returns the total before the addition, so n is added again to get the total with
  // this block.
  auto now = live_bytes.fetch_add(n) + n;
  auto peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends either when this total is stored or when
  // another thread has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

// Takes only pointers that counted() returned without an alignment, since it reads the size from
// the 16 bytes before them. Null is ignored, as delete requires.
void release(void* p) {
  if (!p) return;
  auto* base = static_cast<char*>(p) - 16;
  live_bytes.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
// The nothrow forms must report failure as null, so the bad_alloc from counted() is caught here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted(n); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size passed in is not needed: the header already holds it.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, std::size_t(a)); }
// Aligned blocks have no header and go straight to free; release() would step back to an address
// malloc never gave out.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace kestrune;

struct Fleet {
  std::string nodes, jobs, allocations, services;
  std::size_t bytes() const { return nodes.size() + jobs.size() + allocations.size() + services.size(); }
};

// Depends on nothing but its arguments, so an allocation can name a node by computing the node's
// ID again. The tag keeps node, allocation and evaluation IDs apart: uuid(2, 'n') is
// "00000002-n000-4000-8000-000000003dde", as 2 * 7919 is 3dde in hexadecimal.
std::string uuid(std::size_t i, char tag) {
  char out[64];
  std::snprintf(out, sizeof out, "%08zx-%c000-4000-8000-%012zx", i, tag, i * 7919);
  return out;
}

// Shaped like the servers' list answers, with the fields they carry besides the kept ones.
Fleet fleet(std::size_t scale) {
  std::size_t nodes = 50 * scale, jobs = 200 * scale, allocs = 1000 * scale, services = 200 * scale;
  Fleet f;
  f.nodes = "[";
  for (std::size_t i = 0; i < nodes; ++i)
    f.nodes += (i ? "," : "") + std::string(R"({"Address":"192.0.2.)") + std::to_string(i % 250) +
               R"(","CreateIndex":3,"Datacenter":"home","Drain":false,"ID":")" + uuid(i, 'n') +
               R"(","ModifyIndex":14,"Name":"node-)" + std::to_string(i) +
               R"(","NodeClass":"","SchedulingEligibility":"eligible","Status":"ready","StatusDescription":"","Version":"1.6.1"})";
  f.nodes += "]";
  f.jobs = "[";
  for (std::size_t i = 0; i < jobs; ++i)
    f.jobs += (i ? "," : "") + std::string(R"({"ID":"job-)") + std::to_string(i) +
              R"(","ParentID":"","Name":"job-)" + std::to_string(i) +
              R"(","Type":"service","Priority":50,"Status":"running","StatusDescription":"","JobSummary":{"JobID":"job-)" +
              std::to_string(i) + R"(","Summary":{"web":{"Queued":0,"Complete":1,"Failed":0,"Running":5,"Starting":0,"Lost":0}}},"CreateIndex":52,"ModifyIndex":52,"JobModifyIndex":52})";
  f.jobs += "]";
  f.allocations = "[";
  // Node and job are chosen by remainder, so both exist in the lists above: at scale 1, allocation
  // 203 belongs to node 3 and job-3.
  for (std::size_t i = 0; i < allocs; ++i)
    f.allocations += (i ? "," : "") + std::string(R"({"ID":")") + uuid(i, 'a') +
                     R"(","EvalID":")" + uuid(i, 'e') + R"(","Name":"job-)" + std::to_string(i % jobs) +
                     R"(.web[0]","NodeID":")" + uuid(i % nodes, 'n') + R"(","JobID":"job-)" +
                     std::to_string(i % jobs) +
                     R"(","TaskGroup":"web","DesiredStatus":"run","DesiredDescription":"","ClientStatus":"running","ClientDescription":"","TaskStates":{"web":{"State":"running","Failed":false,"Events":[]}},"CreateIndex":9,"ModifyIndex":13,"CreateTime":1431297455138802000})";
  f.allocations += "]";
  // Services are an object keyed by name, unlike the three arrays before it.
  f.services = "{";
  for (std::size_t i = 0; i < services; ++i)
    f.services += (i ? "," : "") + std::string("\"service-") + std::to_string(i) + R"(":["primary","v1"])";
  f.services += "}";
  return f;
}

void read_fleet(benchmark::State& state) {
  auto f = fleet(static_cast<std::size_t>(state.range(0)));
  std::size_t peak_over = 0;
  for (auto _ : state) {
    auto before = live_bytes.load();
    // Restarts the high mark at what is already allocated, so the difference taken below is this
    // iteration's own growth.
    peak_bytes.store(before);
    inventory::Snapshot s{"source", {}, {}, {}};
    const std::pair<std::string_view, const std::string*> sources[] = {
        {"nomad-node", &f.nodes}, {"nomad-job", &f.jobs},
        {"nomad-allocation", &f.allocations}, {"consul-service", &f.services}};
    for (auto [kind, text] : sources) {
      // Lives for one pass of this loop, so one parsed answer at a time adds to the peak, on top
      // of the snapshot built so far.
      auto body = inventory::Answer::parse(*text);
      if (!body) state.SkipWithError(body.error().message.c_str());
      auto r = inventory::append_items(s, kind, **body, "default", "global");
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(s);
    peak_over = std::max(peak_over, peak_bytes.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
  state.counters["answer_MB"] = static_cast<double>(f.bytes()) / 1e6;
  // A ratio to the input size, which makes the two scales comparable: 10 MB of answers with a 25
  // MB peak show as 2.5.
  state.counters["peak_over_answer"] = static_cast<double>(peak_over) / static_cast<double>(f.bytes());
  // The label is only printed beside the result; nothing here enforces the goal.
  if (state.range(0) == 10) state.SetLabel("goal: bytes_per_second >= 200M/s, peak_over_answer <= 4");
}

}  // namespace

// Scale 10 is 500 nodes, 2,000 jobs, 10,000 allocations and 2,000 services; 1 is a tenth of it.
BENCHMARK(read_fleet)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
