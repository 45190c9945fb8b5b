// The pod mapping of a Kubernetes read: a full page of pods, each as large as real pods come
// (containers, env, volumes, conditions), of which the mapping keeps five fields.
#include "console/src/kubernetes/kubernetes.hpp"

#include <benchmark/benchmark.h>

using namespace kestrune::kubernetes;

// Builds one large PodList answer as text and times read_pods over it. The text is made once,
// before the loop, so building it stays out of the figure, and each iteration checks that no pod
// was lost.
static std::string pod_list(std::size_t pods) {
  Json items = Json::array();
  for (std::size_t i = 0; i < pods; ++i) {
    Json containers = Json::array();
    // Three containers with twenty variables each give a pod 60 variables, whose values alone take
    // 2,400 bytes that the mapping has to pass over.
    for (int c = 0; c < 3; ++c) {
      Json env = Json::array();
      for (int e = 0; e < 20; ++e)
        env.push_back({{"name", "VAR_" + std::to_string(e)}, {"value", std::string(40, 'v')}});
      containers.push_back({{"name", "c" + std::to_string(c)},
                            {"image", "registry.example/app:1.2.3"},
                            {"env", env},
                            {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "256Mi"}}}}}});
    }
    // Adding 100000 keeps the number in the uid at six digits, so pods differ in uid but hardly in
    // size. Node names repeat every seven pods: pod 8 is on node-1.
    items.push_back(
        {{"metadata",
          {{"name", "backup-" + std::to_string(i)},
           {"namespace", "ops"},
           {"uid", "0b6f1c2e-5a7d-4c1e-9f00-" + std::to_string(100000 + i)},
           {"labels", {{"app", "backup"}, {"batch.kubernetes.io/job-name", "backup"}}},
           {"ownerReferences",
            {{{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"name", "backup"},
              {"uid", "job-uid"}, {"controller", true}, {"blockOwnerDeletion", true}}}}}},
         {"spec", {{"nodeName", "node-" + std::to_string(i % 7)}, {"containers", containers}}},
         {"status",
          {{"phase", "Running"},
           {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
           {"podIP", "10.0.0.1"}}}});
  }
  // In the Kubernetes API a non-empty continue field means that more pages follow, so this reads
  // as a full page from the middle of a longer list.
  return Json{{"kind", "PodList"},
              {"apiVersion", "v1"},
              {"metadata", {{"resourceVersion", "1"}, {"continue", "token"}}},
              {"items", items}}
      .dump();
}

static void BM_ReadPodsFullPage(benchmark::State& state) {
  std::string answer = pod_list(kPageLimit);
  for (auto _ : state) {
    auto page = read_pods(answer);
    // The count is checked too, since a mapping that dropped pods would look faster than it is.
    if (!page || page->pods.size() != kPageLimit) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(page);
  }
  // Throughput is measured in bytes of input text, not in bytes kept.
  state.SetBytesProcessed(static_cast<int64_t>(answer.size() * state.iterations()));
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ReadPodsFullPage);
