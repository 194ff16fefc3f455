/*
 * Counts an observation in at most one bucket and makes the counts cumulative only when a sample
 * is written. Both constructors normalize the bounds first, since Observe's binary search needs
 * them ascending. Updates are relaxed atomics without a lock, so a reader can see an observation
 * partly applied.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>

namespace mv::metrics {

namespace {

std::vector<double> NormalizeBuckets(std::vector<double> b) {
  if (b.empty()) b = DefBuckets();
  // NaN must go before the sort, as it breaks the ordering std::sort relies on. The default was
  // chosen earlier, so a list of only infinite bounds ends up empty and leaves just the +Inf
  // bucket.
  std::erase_if(b, [](double v) { return std::isnan(v) || std::isinf(v); });
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

}  // namespace

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  if (count < 1 || start <= 0 || factor <= 1) return out;
  out.reserve(count);
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

// counts_ takes its size from bounds_, so bounds_ must stay declared before it.
Histogram::Histogram(std::vector<double> buckets)
    : bounds_(NormalizeBuckets(std::move(buckets))),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size())) {}

Histogram::Histogram(Opts opts, std::vector<double> buckets)
    : desc_{BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), MetricType::kHistogram, {},
            std::move(opts.const_labels)},
      bounds_(NormalizeBuckets(std::move(buckets))),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size())) {}

void Histogram::Observe(double v) {
  if (std::isnan(v)) return;
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);  // first bound >= v
  // With bounds 0.5 and 1, both 0.7 and 1 land in the second bucket, while 3 adds only to sum and
  // count.
  if (it != bounds_.end()) counts_[it - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Write(Metric& m) const {
  // Per-bucket counts 1, 1 are written as 1, 2.
  uint64_t cumulative = 0;
  m.buckets.clear();
  m.buckets.reserve(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.emplace_back(bounds_[i], cumulative);
  }
  m.sum = Sum();
  // The +Inf bucket must not be below the last finite one.
  m.count = std::max(Count(), cumulative);
}

void Histogram::Collect(MetricFamily& out) const {
  Metric m;
  m.labels = desc_.const_labels;
  Write(m);
  out.metrics.push_back(std::move(m));
}

HistogramVec::HistogramVec(Opts opts, std::vector<std::string> label_names, std::vector<double> buckets)
    : MetricVec(std::move(opts), MetricType::kHistogram, std::move(label_names),
                [b = std::move(buckets)] { return std::make_unique<Histogram>(b); }) {}

}  // namespace mv::metrics
