/*
 * Lets a counter stand alone as a one-sample family, or serve as a bare child that a vector
 * creates on its own terms.
 */
#include "metrics/counter.h"

namespace mv::metrics {

Counter::Counter(Opts opts)
    : desc_{BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), MetricType::kCounter, {},
            std::move(opts.const_labels)} {}

void Counter::Add(double v) {
  // The negated form matters: `v < 0` is false for NaN, which would then turn value_ into NaN for
  // good.
  if (!(v >= 0)) return;  // also drops NaN
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Counter::Collect(MetricFamily& out) const {
  Metric m;
  m.labels = desc_.const_labels;
  Write(m);
  out.metrics.push_back(std::move(m));
}

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : MetricVec(std::move(opts), MetricType::kCounter, std::move(label_names),
                [] { return std::make_unique<Counter>(); }) {}

}  // namespace mv::metrics
