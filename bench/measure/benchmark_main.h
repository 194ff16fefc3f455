// The main of the Google Benchmark programs: BENCHMARK_MAIN's, except that a
// benchmark which ends in SkipWithError fails the program, so that a smoke
// run (smoke.h) sees the road break.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace mv::bench {

class FailureCountingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) failures_ += r.error_occurred ? 1 : 0;
    ConsoleReporter::ReportRuns(runs);
  }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  FailureCountingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failures() == 0 ? 0 : 1;
}

}  // namespace mv::bench

#define MV_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return mv::bench::RunBenchmarks(argc, argv); }
