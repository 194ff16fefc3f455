// Counter is a value that only goes up (requests made, events handled);
// CounterVec is a family of counters told apart by label values.
//
//   CounterVec failed({.ns = "informer", .name = "requests_failed_total", .help = "..."}, {"kind"});
//   failed.WithLabelValues({kind}).Inc();
//
// Every method may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/vec.h"

namespace mv::metrics {

class Counter final : public Collector {
 public:
  // A counter that is only a child of a vector (its Describe is empty).
  Counter() = default;
  // A counter that is a family of its own, with one sample.
  explicit Counter(Opts opts);

  void Inc() { Add(1); }
  // A negative `v` would break the counter's meaning and is ignored.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  // Collector
  const Desc& Describe() const override { return desc_; }
  void Collect(MetricFamily& out) const override;

  // Fills a sample's value (used by the vector).
  void Write(Metric& m) const { m.value = Value(); }

 private:
  const Desc desc_;
  std::atomic<double> value_{0};
};

class CounterVec final : public detail::MetricVec<Counter> {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);
};

}  // namespace mv::metrics
