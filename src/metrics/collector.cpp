/*
 * Turns naming options, metric types and label values into the strings, label sets and errors used
 * for metrics.
 */
#include "metrics/collector.h"

#include <fmt/format.h>

#include "metrics/vec.h"

namespace mv::metrics {

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  return "untyped";
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // Without a name the result is empty even when ns or subsystem is set, and Registry::Register
  // rejects an empty name.
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace detail {

Error LabelCardinalityError(size_t want, size_t got) {
  return Error::New(fmt::format("inconsistent label cardinality: expected {} label values but got {}", want, got));
}

Labels MergeLabels(const Desc& desc, const std::vector<std::string>& values) {
  Labels labels = desc.const_labels;
  // Stops at the shorter list: surplus values are dropped, and a missing one leaves its label out.
  for (size_t i = 0; i < values.size() && i < desc.variable_labels.size(); ++i) {
    labels[desc.variable_labels[i]] = values[i];
  }
  return labels;
}

}  // namespace detail
}  // namespace mv::metrics
