// Metrics is the set of counters and gauges of one generic informer, each
// labelled with the informer's "kind", under the namespace "informer". None
// of them is registered anywhere: the informer updates them all the same,
// and registers only a running cycle's queue-depth gauge, in the private
// registry that NoopMetrics gives every informer. Nothing serves that
// registry.
//
// The vectors are safe for concurrent use; the struct itself is built once
// and not changed afterwards.
#pragma once

#include <memory>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/registry.h"

namespace mv::informer::cache {

// The namespace of the informer's metric names.
inline constexpr const char* kMetricsNamespace = "informer";

using metrics::CounterVec;
using metrics::GaugeVec;

struct Metrics {
  std::unique_ptr<metrics::Registry> registry;  // none after newMetrics

  CounterVec RequestsTotal;        // {kind}
  CounterVec RequestsFailedTotal;  // {kind}
  CounterVec EnqueuedEventsTotal;  // {kind, event_type}
  CounterVec DuplicateKeysTotal;   // {kind, event_type}
  CounterVec StoreEventsTotal;     // {kind, event_type}
  CounterVec StoreErrorsTotal;     // {kind, event_type}
  GaugeVec StoreItems;             // {kind}
  GaugeVec HasSynced;              // {kind}
  GaugeVec LastResync;             // {kind}

  // The registry as a gatherer / registerer; null when there is none.
  metrics::Gatherer* Gatherer() const { return registry.get(); }
  metrics::Registerer* Registry() const { return registry.get(); }
};

// The nine vectors, without a registry; registers nothing.
std::unique_ptr<Metrics> newMetrics();

// newMetrics with a new, empty registry of its own; registers nothing in it.
std::unique_ptr<Metrics> NoopMetrics();

}  // namespace mv::informer::cache
