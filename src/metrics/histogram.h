// Histogram counts observations (durations, sizes) into buckets with fixed
// upper bounds and keeps their sum; HistogramVec is a family of histograms
// told apart by label values.
//
//   HistogramVec latency({.name = "reconcile_time_seconds", .help = "..."}, {"controller"},
//                        DefBuckets());
//   latency.WithLabelValues({"mvinstance"}).Observe(0.25);
//
// Every method may be called from any thread. A gathered sample may see an
// observation in the count before it reaches the sum; each bucket on its own
// is exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/vec.h"

namespace mv::metrics {

// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10 (seconds).
std::vector<double> DefBuckets();
// `count` bounds start, start*factor, ...; empty when count < 1, start <= 0
// or factor <= 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class Histogram final : public Collector {
 public:
  // A child of a vector. Bounds are sorted and deduplicated; an empty list
  // means DefBuckets(); an infinite bound is implied and dropped.
  explicit Histogram(std::vector<double> buckets);
  // A family of its own.
  Histogram(Opts opts, std::vector<double> buckets);

  void Observe(double v);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

  // Collector
  const Desc& Describe() const override { return desc_; }
  void Collect(MetricFamily& out) const override;

  void Write(Metric& m) const;

 private:
  const Desc desc_;
  const std::vector<double> bounds_;                   // ascending, finite
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

class HistogramVec final : public detail::MetricVec<Histogram> {
 public:
  HistogramVec(Opts opts, std::vector<std::string> label_names, std::vector<double> buckets);
};

}  // namespace mv::metrics
