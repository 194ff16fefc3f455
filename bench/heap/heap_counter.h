// Counts the process's heap bytes through the global allocation functions
// (defined in heap_counter.cpp, which a benchmark gets by linking
// mv_bench_heap), so benchmarks can report peak and kept memory.
#pragma once

#include <cstdint>

namespace mv::bench {

// Live heap bytes now, and the peak since the last ResetPeak.
int64_t LiveBytes();
int64_t PeakBytes();
void ResetPeak();

// Peak and kept live bytes above what was live when it started.
class PeakScope {
 public:
  PeakScope() : base_(LiveBytes()) { ResetPeak(); }
  int64_t Peak() const { return PeakBytes() - base_; }
  int64_t Kept() const { return LiveBytes() - base_; }

 private:
  int64_t base_;
};

}  // namespace mv::bench
