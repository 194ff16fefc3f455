// The manager's served metrics: one process-wide registry, as the platform's
// controller runtime keeps, into which the controllers, their work queues
// and leader election record. The manager serves it at /metrics; the
// informer library's registries are separate and not served.
//
//   RuntimeMetrics& m = GetRuntimeMetrics();
//   m.reconcile_total.WithLabelValues({"mvconfig", "success"}).Inc();
//
// Families (label names in braces):
//   controller_runtime_reconcile_total{controller,result}  result: success, error, requeue, requeue_after
//   controller_runtime_reconcile_errors_total{controller}  failed passes; a wait (WaitError), an outage or a conflict is a requeue
//   controller_runtime_terminal_reconcile_errors_total{controller}
//   controller_runtime_reconcile_panics_total{controller}
//   controller_runtime_reconcile_time_seconds{controller}  (histogram)
//   controller_runtime_max_concurrent_reconciles{controller}
//   controller_runtime_active_workers{controller}
//   workqueue_depth{name}, workqueue_adds_total{name}, workqueue_retries_total{name}
//   workqueue_queue_duration_seconds{name}, workqueue_work_duration_seconds{name}  (histograms)
//   leader_election_master_status{name}  1 while this process leads, else 0
//   cache_objects_not_decoded_total{kind}  objects the API-server cache left out
//
// Everything here is safe for concurrent use and lives until process exit.
#pragma once

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"

namespace mv::runtime {

struct RuntimeMetrics {
  RuntimeMetrics();
  RuntimeMetrics(const RuntimeMetrics&) = delete;
  RuntimeMetrics& operator=(const RuntimeMetrics&) = delete;

  metrics::CounterVec reconcile_total;
  metrics::CounterVec reconcile_errors;
  metrics::CounterVec terminal_reconcile_errors;
  metrics::CounterVec reconcile_panics;
  metrics::HistogramVec reconcile_time;
  metrics::GaugeVec max_concurrent_reconciles;
  metrics::GaugeVec active_workers;

  metrics::GaugeVec workqueue_depth;
  metrics::CounterVec workqueue_adds;
  metrics::CounterVec workqueue_retries;
  metrics::HistogramVec workqueue_queue_duration;
  metrics::HistogramVec workqueue_work_duration;

  metrics::GaugeVec leader_election_master_status;

  metrics::CounterVec cache_objects_not_decoded;
};

// The registry the manager serves. Other modules may register collectors of
// their own in it (they must outlive the registration).
metrics::Registry& MetricsRegistry();

// The runtime's families, registered in MetricsRegistry() on first use.
RuntimeMetrics& GetRuntimeMetrics();

}  // namespace mv::runtime
