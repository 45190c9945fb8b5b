// A console reporter that also prints, for each benchmark run at sizes n and 10n, how the time
// grew: ~10 means linear in the size, ~1 means bounded. Figures are meant to be compared run to run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace kestrune::bench {

class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  GrowthReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto name = run.benchmark_name();
      auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][std::stol(name.substr(slash + 1))] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [family, by_size] : times_)
      for (const auto& [size, time] : by_size) {
        auto big = by_size.find(size * 10);
        if (big == by_size.end() || time <= 0) continue;
        std::printf("%s: time at %ld / time at %ld = %.2f (per item %.2f)\n", family.c_str(),
                    big->first, size, big->second / time, big->second / time / 10);
      }
  }

 private:
  std::map<std::string, std::map<long, double>> times_;
};

inline int run_with_growth(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kestrune::bench

#define KESTRUNE_BENCH_MAIN() \
  int main(int argc, char** argv) { return kestrune::bench::run_with_growth(argc, argv); }
