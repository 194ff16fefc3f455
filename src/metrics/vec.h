// MetricVec is the shared part of CounterVec, GaugeVec and HistogramVec: one
// child metric per combination of label values, made on first use and kept
// for the vector's life. Safe for concurrent use; a returned child reference
// stays valid as long as the vector.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"
#include "metrics/collector.h"

namespace mv::metrics::detail {

// The label-count check of every vector: an error naming both counts.
Error LabelCardinalityError(size_t want, size_t got);

// Fills one sample's labels from the description and the values.
Labels MergeLabels(const Desc& desc, const std::vector<std::string>& values);

template <class M>
class MetricVec : public Collector {
 public:
  // Collector
  const Desc& Describe() const override { return desc_; }
  void Collect(MetricFamily& out) const override {
    std::lock_guard l(mu_);
    for (const auto& [values, child] : children_) {
      Metric m;
      m.labels = MergeLabels(desc_, values);
      child->Write(m);
      out.metrics.push_back(std::move(m));
    }
  }

  // The child for these label values, in the order of the vector's label
  // names; an error when their number is wrong.
  [[nodiscard]] Result<M*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.variable_labels.size()) {
      return std::unexpected(LabelCardinalityError(desc_.variable_labels.size(), values.size()));
    }
    std::vector<std::string> key(values.begin(), values.end());
    std::lock_guard l(mu_);
    auto it = children_.find(key);
    if (it == children_.end()) it = children_.emplace(std::move(key), make_()).first;
    return it->second.get();
  }

  // As GetMetricWithLabelValues; a wrong number of values is a programming
  // fault that must not stop the process, so it yields a detached child that
  // is never gathered.
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    if (auto r = GetMetricWithLabelValues(std::span(values.begin(), values.size()))) return **r;
    std::lock_guard l(mu_);
    if (!detached_) detached_ = make_();
    return *detached_;
  }

 protected:
  MetricVec(Opts opts, MetricType type, std::vector<std::string> label_names,
            std::function<std::unique_ptr<M>()> make)
      : desc_{BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), type,
              std::move(label_names), std::move(opts.const_labels)},
        make_(std::move(make)) {}

 private:
  const Desc desc_;                                  // constant after construction
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;                            // guards the fields below
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
  std::unique_ptr<M> detached_;
};

}  // namespace mv::metrics::detail
