// Gauge is a value that goes up and down (items in a store, a timestamp);
// GaugeVec is a family of gauges told apart by label values; GaugeFunc is a
// gauge whose value a function computes each time it is gathered.
//
//   GaugeFunc depth({.ns = "informer", .name = "queue_depth", .help = "...",
//                    .const_labels = {{"kind", kind}}},
//                   [&] { return double(list_queue.Len() + watch_queue.Len()); });
//
// Every method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/vec.h"

namespace mv::metrics {

class Gauge final : public Collector {
 public:
  // A gauge that is only a child of a vector (its Describe is empty).
  Gauge() = default;
  // A gauge that is a family of its own, with one sample.
  explicit Gauge(Opts opts);

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  // Seconds since the Unix epoch, with fraction, from the system clock.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

  // Collector
  const Desc& Describe() const override { return desc_; }
  void Collect(MetricFamily& out) const override;

  void Write(Metric& m) const { m.value = Value(); }

 private:
  const Desc desc_;
  std::atomic<double> value_{0};
};

class GaugeVec final : public detail::MetricVec<Gauge> {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names);
};

// The function runs on the gathering thread, so it must be safe to call from
// any thread and must not call back into the registry. It borrows whatever it
// captures; unregister the gauge before that goes away.
class GaugeFunc final : public Collector {
 public:
  GaugeFunc(Opts opts, std::function<double()> fn);

  // Collector
  const Desc& Describe() const override { return desc_; }
  void Collect(MetricFamily& out) const override;

 private:
  const Desc desc_;
  const std::function<double()> fn_;
};

}  // namespace mv::metrics
