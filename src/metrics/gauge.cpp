/*
 * Gathers each gauge as one sample, read from an atomic or, for a function gauge, computed at that
 * moment.
 */
#include "metrics/gauge.h"

#include <chrono>

namespace mv::metrics {

Gauge::Gauge(Opts opts)
    : desc_{BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), MetricType::kGauge, {},
            std::move(opts.const_labels)} {}

void Gauge::SetToCurrentTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A double-based duration keeps the fraction: 1500 ms after the epoch becomes 1.5.
  Set(std::chrono::duration<double>(now).count());
}

void Gauge::Collect(MetricFamily& out) const {
  Metric m;
  m.labels = desc_.const_labels;
  Write(m);
  out.metrics.push_back(std::move(m));
}

GaugeVec::GaugeVec(Opts opts, std::vector<std::string> label_names)
    : MetricVec(std::move(opts), MetricType::kGauge, std::move(label_names),
                [] { return std::make_unique<Gauge>(); }) {}

GaugeFunc::GaugeFunc(Opts opts, std::function<double()> fn)
    : desc_{BuildFQName(opts.ns, opts.subsystem, opts.name), std::move(opts.help), MetricType::kGauge, {},
            std::move(opts.const_labels)},
      fn_(std::move(fn)) {}

void GaugeFunc::Collect(MetricFamily& out) const {
  Metric m;
  m.labels = desc_.const_labels;
  // Calling an empty std::function would throw, so it reads as 0. Registry::Gather holds its mutex
  // here, so an fn_ that calls back into that registry would lock it twice.
  m.value = fn_ ? fn_() : 0;
  out.metrics.push_back(std::move(m));
}

}  // namespace mv::metrics
