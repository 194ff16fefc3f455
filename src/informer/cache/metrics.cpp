/*
 * Builds the informer's metric vectors with their names, help texts and label names, either
 * without a registry or with an empty private one. Both paths share one construction, so the
 * vectors are the same and only the registry pointer differs.
 */
#include "informer/cache/metrics.h"

namespace mv::informer::cache {

namespace {

// The namespace goes in front of the name, so "store_items" ends up as "informer_store_items".
metrics::Opts Named(const char* name, const char* help) {
  return metrics::Opts{.ns = kMetricsNamespace, .name = name, .help = help};
}

}  // namespace

std::unique_ptr<Metrics> newMetrics() {
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new metric goes at the same position in both places.
  return std::unique_ptr<Metrics>(new Metrics{
      .registry = nullptr,
      .RequestsTotal{Named("requests_total", "Counts total requests (list or watch) made by the informer"), {"kind"}},
      .RequestsFailedTotal{
          Named("requests_failed_total", "Counts total failed requests (list or watch) made by the informer"),
          {"kind"}},
      .EnqueuedEventsTotal{Named("enqueued_events_total", "Counts total events enqueued (not a gauge of queue depth)"),
                           {"kind", "event_type"}},
      .DuplicateKeysTotal{Named("duplicate_keys_total", "Counts duplicate keys encountered"), {"kind", "event_type"}},
      .StoreEventsTotal{Named("store_events_total", "Counts total events processed by the store"),
                        {"kind", "event_type"}},
      .StoreErrorsTotal{Named("store_errors_total", "Counts total errors when attempting to store an event"),
                        {"kind", "event_type"}},
      .StoreItems{Named("store_items", "Gauge of items currently in the store"), {"kind"}},
      .HasSynced{Named("has_synced", "Boolean gauge representing whether the informer has completed its initial sync"),
                 {"kind"}},
      .LastResync{Named("last_resync", "Timestamp of the last resync attempt"), {"kind"}},
  });
}

std::unique_ptr<Metrics> NoopMetrics() {
  auto m = newMetrics();
  // The vectors are not registered here, so gathering from this registry yields nothing until a
  // caller registers something.
  m->registry = std::make_unique<metrics::Registry>();
  return m;
}

}  // namespace mv::informer::cache
