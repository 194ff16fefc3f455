/*
 * Checks the two ways of building the informer metrics: whether a registry is present, and what
 * each vector reports as its name, help and labels. A table of expected values drives the second
 * part, and registering every vector in one fresh registry shows that they can live side by side.
 */
#include "informer/cache/metrics.h"

#include <gtest/gtest.h>

namespace mv::informer::cache {
namespace {

using metrics::Collector;
using metrics::Registry;

TEST(InformerMetrics, NamesHelpAndRegistries) {
  auto plain = newMetrics();
  EXPECT_EQ(plain->Gatherer(), nullptr);
  EXPECT_EQ(plain->Registry(), nullptr);

  auto m = NoopMetrics();
  // These are fatal checks because the gatherer is dereferenced below.
  ASSERT_NE(m->Gatherer(), nullptr);
  ASSERT_NE(m->Registry(), nullptr);
  // With a sample recorded first, an empty result from Gather comes from the missing registration
  // and not from unused metrics.
  m->RequestsTotal.WithLabelValues({"k"}).Inc();
  EXPECT_TRUE(m->Gatherer()->Gather().empty()) << "nothing is registered in the private registry";

  // One row of the table; the collector pointer refers into m, which must outlive the loop.
  struct Want {
    const Collector* c;
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  };
  const Want want[] = {
      {&m->RequestsTotal, "informer_requests_total", "Counts total requests (list or watch) made by the informer",
       {"kind"}},
      {&m->RequestsFailedTotal, "informer_requests_failed_total",
       "Counts total failed requests (list or watch) made by the informer", {"kind"}},
      {&m->EnqueuedEventsTotal, "informer_enqueued_events_total",
       "Counts total events enqueued (not a gauge of queue depth)", {"kind", "event_type"}},
      {&m->DuplicateKeysTotal, "informer_duplicate_keys_total", "Counts duplicate keys encountered",
       {"kind", "event_type"}},
      {&m->StoreEventsTotal, "informer_store_events_total", "Counts total events processed by the store",
       {"kind", "event_type"}},
      {&m->StoreErrorsTotal, "informer_store_errors_total", "Counts total errors when attempting to store an event",
       {"kind", "event_type"}},
      {&m->StoreItems, "informer_store_items", "Gauge of items currently in the store", {"kind"}},
      {&m->HasSynced, "informer_has_synced",
       "Boolean gauge representing whether the informer has completed its initial sync", {"kind"}},
      {&m->LastResync, "informer_last_resync", "Timestamp of the last resync attempt", {"kind"}},
  };
  // Shared by all rows, so a clash between two descriptors would make the later Register call
  // fail.
  Registry all;
  for (const Want& w : want) {
    EXPECT_EQ(w.c->Describe().fq_name, w.name);
    EXPECT_EQ(w.c->Describe().help, w.help);
    EXPECT_EQ(w.c->Describe().variable_labels, w.labels);
    EXPECT_TRUE(w.c->Describe().const_labels.empty());
    EXPECT_TRUE(all.Register(*w.c)) << w.name;
  }
}

}  // namespace
}  // namespace mv::informer::cache
