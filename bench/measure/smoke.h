// A bench program measures at full size under `make bench`; its CTest entry
// (mv_bench_smoke, with MV_BENCH_SMOKE set) runs it once at a small size, so
// that a change which breaks a bench's road fails `make test`. A smoke run
// checks that the road ends (the program's exit status), never a time.
#pragma once

#include <cstdlib>

namespace mv::bench {

inline bool Smoke() {
  static const bool on = std::getenv("MV_BENCH_SMOKE") != nullptr;
  return on;
}

// `full` under `make bench`, `smoke` in a smoke run.
inline int Size(int full, int smoke) { return Smoke() ? smoke : full; }

}  // namespace mv::bench
