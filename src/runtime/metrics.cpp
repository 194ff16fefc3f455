/*
 * Defines the process-wide metric families and the registry they are served from. Both live in
 * function-local statics: the first GetRuntimeMetrics call constructs the struct of families and
 * then registers them in MetricsRegistry(), and later calls return the same struct. Names, help
 * texts, label names and histogram bounds are fixed at construction, so callers supply just label
 * values and measurements.
 */
#include "runtime/metrics.h"

#include <cstdio>

namespace mv::runtime {

namespace m = mv::metrics;

namespace {
std::vector<double> ReconcileBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7,
          0.8, 0.9, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5, 6, 7, 8, 9, 10, 15,
          20, 25, 30, 40, 50, 60};
}
}  // namespace

// The order of the label names is a contract with callers, since WithLabelValues takes values by
// position: {"mvconfig", "success"} fills controller, then result. Swapping the names here would
// still compile but would mislabel the data.
RuntimeMetrics::RuntimeMetrics()
    : reconcile_total({.ns = "controller_runtime", .name = "reconcile_total",
                       .help = "Total number of reconciliations per controller"},
                      {"controller", "result"}),
      reconcile_errors({.ns = "controller_runtime", .name = "reconcile_errors_total",
                        .help = "Total number of reconciliation errors per controller"},
                       {"controller"}),
      terminal_reconcile_errors({.ns = "controller_runtime", .name = "terminal_reconcile_errors_total",
                                 .help = "Total number of terminal reconciliation errors per controller"},
                                {"controller"}),
      reconcile_panics({.ns = "controller_runtime", .name = "reconcile_panics_total",
                        .help = "Total number of reconciliation panics per controller"},
                       {"controller"}),
      reconcile_time({.ns = "controller_runtime", .name = "reconcile_time_seconds",
                      .help = "Length of time per reconciliation per controller"},
                     {"controller"}, ReconcileBuckets()),
      max_concurrent_reconciles({.ns = "controller_runtime", .name = "max_concurrent_reconciles",
                                 .help = "Maximum number of concurrent reconciles per controller"},
                                {"controller"}),
      active_workers({.ns = "controller_runtime", .name = "active_workers",
                      .help = "Number of currently used workers per controller"},
                     {"controller"}),
      workqueue_depth({.ns = "workqueue", .name = "depth", .help = "Current depth of workqueue"}, {"name"}),
      workqueue_adds({.ns = "workqueue", .name = "adds_total", .help = "Total number of adds handled by workqueue"},
                     {"name"}),
      workqueue_retries({.ns = "workqueue", .name = "retries_total",
                         .help = "Total number of retries handled by workqueue"},
                        {"name"}),
      workqueue_queue_duration({.ns = "workqueue", .name = "queue_duration_seconds",
                                .help = "How long in seconds an item stays in workqueue before being requested"},
                               {"name"}, m::ExponentialBuckets(1e-8, 10, 10)),
      workqueue_work_duration({.ns = "workqueue", .name = "work_duration_seconds",
                               .help = "How long in seconds processing an item from workqueue takes"},
                              {"name"}, m::ExponentialBuckets(1e-8, 10, 10)),
      leader_election_master_status({.ns = "leader_election", .name = "master_status",
                                     .help = "Gauge of if the reporting system is master of the relevant lease, "
                                             "0 indicates backup, 1 indicates master. 'name' is the string used "
                                             "to identify the lease. Please make sure to group by name."},
                                    {"name"}),
      cache_objects_not_decoded({.ns = "cache", .name = "objects_not_decoded_total",
                                 .help = "Objects the cache left out because they do not decode into their "
                                         "kind's type, by kind"},
                                {"kind"}) {}

// The registry is constructed on the first call, so code that registers a collector during static
// initialisation finds it ready. C++ runs that construction once even when threads race for it.
m::Registry& MetricsRegistry() {
  static m::Registry registry;
  return registry;
}

RuntimeMetrics& GetRuntimeMetrics() {
  // Must be declared before registered, whose initialiser takes the addresses of these members.
  static RuntimeMetrics metrics;
  // Running the loop as a static's initialiser makes it happen once per process. Threads that
  // arrive meanwhile wait for it, so none gets the struct before registration was attempted.
  static const bool registered = [] {
    // A family added to RuntimeMetrics must be listed here too, or it would be recorded but not
    // served.
    const m::Collector* all[] = {&metrics.reconcile_total,
                                 &metrics.reconcile_errors,
                                 &metrics.terminal_reconcile_errors,
                                 &metrics.reconcile_panics,
                                 &metrics.reconcile_time,
                                 &metrics.max_concurrent_reconciles,
                                 &metrics.active_workers,
                                 &metrics.workqueue_depth,
                                 &metrics.workqueue_adds,
                                 &metrics.workqueue_retries,
                                 &metrics.workqueue_queue_duration,
                                 &metrics.workqueue_work_duration,
                                 &metrics.leader_election_master_status,
                                 &metrics.cache_objects_not_decoded};
    for (const auto* c : all) {
      // The names are fixed and valid; a failure would be a programming
      // fault, which must still not stop the process.
      if (auto r = MetricsRegistry().Register(*c); !r) {
        // After a failure the loop goes on with the remaining families.
        std::fprintf(stderr, "runtime metrics: %s\n", r.error().what());
      }
    }
    // True even when a registration failed; the value carries no outcome.
    return true;
  }();
  (void)registered;
  return metrics;
}

}  // namespace mv::runtime
