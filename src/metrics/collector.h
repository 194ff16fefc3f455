// Collector is anything that yields one metric family when gathered: a counter,
// a gauge, a histogram, a vector of them by label values, or a function gauge.
// Its Desc names the family (fully qualified name, help, type, label names and
// constant labels) and never changes; Collect appends the current samples.
//
//   CounterVec requests({.ns = "informer", .name = "requests_total", .help = "..."}, {"kind"});
//   requests.WithLabelValues({"MVInstance"}).Inc();
//   registry.Register(requests);     // registry.h
//
// Collectors are safe for concurrent use: samples are updated from any thread
// while a registry gathers them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mv::metrics {

// Label name -> value; ordered, so label sets compare and print stably.
using Labels = std::map<std::string, std::string>;

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge", "histogram": the TYPE line of the text format.
std::string_view MetricTypeName(MetricType type);

// How a metric is named. The full name is ns, subsystem and name joined by
// underscores, empty parts left out.
struct Opts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
  Labels const_labels;  // fixed labels carried by every sample
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// The fixed description of one collector's family.
struct Desc {
  std::string fq_name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> variable_labels;  // names whose values each sample gives
  Labels const_labels;
};

// One sample. For a histogram: `buckets` holds the cumulative count at each
// upper bound (the +Inf bucket is `count`), plus `sum` and `count`; `value`
// is unused.
struct Metric {
  Labels labels;  // constant and variable labels together
  double value = 0;
  std::vector<std::pair<double, uint64_t>> buckets;
  double sum = 0;
  uint64_t count = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Metric> metrics;  // ordered by labels
};

class Collector {
 public:
  virtual ~Collector() = default;

  // Constant for the collector's life.
  virtual const Desc& Describe() const = 0;

  // Appends the current samples to `out.metrics` (name, help and type are
  // filled by the caller from Describe()).
  virtual void Collect(MetricFamily& out) const = 0;
};

}  // namespace mv::metrics
