/*
 * Runs the registry, the metric kinds and the text writer together and compares them with exact
 * results. Each test builds its own collectors, and its own registry where it needs one, so no
 * values carry over between tests.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"

namespace mv::metrics {
namespace {

TEST(Registry, TextFormatOfEveryKind) {
  Registry reg;
  CounterVec requests({.ns = "informer", .name = "requests_total", .help = "Counts requests"}, {"kind", "verb"});
  // Children are made in the order b, a, but the expected page lists a first.
  requests.WithLabelValues({"b", "list"}).Add(2);
  requests.WithLabelValues({"a", "watch"}).Inc();
  // The newline and the backslash must both come out escaped, or the HELP line would break in two.
  Gauge items({.ns = "informer", .subsystem = "store", .name = "items", .help = "Items\nand \\ more"});
  items.Set(1.5);
  GaugeFunc depth({.ns = "informer", .name = "queue_depth", .help = "Depth", .const_labels = {{"kind", "x\"y"}}},
                  [] { return 7.0; });
  // One observation per range: 0.05 fits under 0.1, 0.5 under 1, and 3 is past both. The
  // cumulative lines therefore read 1, 2, 3 and the sum is 0.05 + 0.5 + 3 = 3.55.
  Histogram latency({.name = "latency_seconds", .help = "Latency"}, {0.1, 1});
  latency.Observe(0.05);
  latency.Observe(0.5);
  latency.Observe(3);
  // This order differs from the name order of the expected page, which shows that Gather sorts
  // families.
  ASSERT_TRUE(reg.Register(requests));
  ASSERT_TRUE(reg.Register(items));
  ASSERT_TRUE(reg.Register(depth));
  ASSERT_TRUE(reg.Register(latency));

  EXPECT_EQ(WriteText(reg.Gather()),
            "# HELP informer_queue_depth Depth\n"
            "# TYPE informer_queue_depth gauge\n"
            "informer_queue_depth{kind=\"x\\\"y\"} 7\n"
            "# HELP informer_requests_total Counts requests\n"
            "# TYPE informer_requests_total counter\n"
            "informer_requests_total{kind=\"a\",verb=\"watch\"} 1\n"
            "informer_requests_total{kind=\"b\",verb=\"list\"} 2\n"
            "# HELP informer_store_items Items\\nand \\\\ more\n"
            "# TYPE informer_store_items gauge\n"
            "informer_store_items 1.5\n"
            "# HELP latency_seconds Latency\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 1\n"
            "latency_seconds_bucket{le=\"1\"} 2\n"
            "latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "latency_seconds_sum 3.55\n"
            "latency_seconds_count 3\n");
}

TEST(Registry, RegistrationRules) {
  Registry reg;
  Gauge a({.name = "depth", .help = "h", .const_labels = {{"kind", "a"}}});
  // A separate object with the same name and constant labels as a, hence the same identity.
  Gauge a_again({.name = "depth", .help = "h", .const_labels = {{"kind", "a"}}});
  Gauge b({.name = "depth", .help = "h", .const_labels = {{"kind", "b"}}});
  // This and the next gauge or counter have constant labels of their own, so they fail on help or
  // type and not as duplicates.
  Gauge other_help({.name = "depth", .help = "other", .const_labels = {{"kind", "c"}}});
  Counter other_type({.name = "depth", .help = "h", .const_labels = {{"kind", "d"}}});
  ASSERT_TRUE(reg.Register(a));
  auto dup = reg.Register(a_again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kAlreadyRegistered));
  EXPECT_TRUE(reg.Register(b)) << "same name, other constant labels";
  EXPECT_FALSE(reg.Register(other_help));
  EXPECT_FALSE(reg.Register(other_type));

  struct Case {
    const char* what;
    Opts opts;
    std::vector<std::string> labels;
  };
  // No name here matches the registered depth, so each failure comes from validation; the label
  // cases use a valid name so that only the label can be at fault.
  const Case invalid[] = {
      {"empty name", {.name = ""}, {}},
      {"name starting with a digit", {.name = "1x"}, {}},
      {"name with a dash", {.name = "a-b"}, {}},
      {"reserved label", {.name = "ok"}, {"__x"}},
      {"label with a colon", {.name = "ok"}, {"a:b"}},
      {"label given twice", {.name = "ok", .const_labels = {{"k", "v"}}}, {"k"}},
  };
  for (const Case& c : invalid) {
    CounterVec v(c.opts, c.labels);
    EXPECT_FALSE(reg.Register(v)) << c.what;
  }
  // The name and the label are legal in themselves; it is the histogram type that makes le fail.
  HistogramVec le({.name = "h"}, {"le"}, {});
  EXPECT_FALSE(reg.Register(le)) << "le is the bucket label of histograms";

  // a_again was not registered itself, yet it takes a out. The next call then finds nothing, and
  // a_again can go in.
  EXPECT_TRUE(reg.Unregister(a_again)) << "unregistering goes by identity";
  EXPECT_FALSE(reg.Unregister(a));
  EXPECT_TRUE(reg.Register(a_again));
}

TEST(Registry, EmptyVectorsAndDetachedChildrenAreNotGathered) {
  Registry reg;
  CounterVec v({.name = "c_total", .help = "h"}, {"kind"});
  ASSERT_TRUE(reg.Register(v));
  // No label values have been asked for yet, so the vector adds no sample and Gather leaves its
  // family out.
  EXPECT_TRUE(reg.Gather().empty());

  // Two values for one label still give a counter that can be incremented, but it is detached from
  // the vector, so the family stays empty.
  v.WithLabelValues({"a", "surplus"}).Inc();
  EXPECT_FALSE(v.GetMetricWithLabelValues(std::vector<std::string_view>{}));
  EXPECT_TRUE(reg.Gather().empty());
}

TEST(Metrics, CounterIgnoresNegativeAddsAndGaugeMovesBothWays) {
  Counter c;
  c.Add(2);
  c.Add(-1);
  EXPECT_EQ(c.Value(), 2);
  Gauge g;
  g.Inc();
  g.Sub(3);
  EXPECT_EQ(g.Value(), -2);
  g.SetToCurrentTime();
  // 1.6e9 seconds is some 50 years after the epoch, so a clock set near the present passes, and a
  // gauge left at -2 would not.
  EXPECT_GT(g.Value(), 1.6e9);
}

TEST(Metrics, ConcurrentIncrementsAllCount) {
  CounterVec v({.name = "c_total", .help = "h"}, {"kind"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Looks the child up on every pass, so the threads compete over finding or creating it as
      // well as over the add; 4 * 10000 gives 40000.
      for (int i = 0; i < 10000; ++i) v.WithLabelValues({"k"}).Inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.WithLabelValues({"k"}).Value(), 40000);
}

TEST(Metrics, HistogramBuckets) {
  EXPECT_EQ(ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
  EXPECT_TRUE(ExponentialBuckets(0, 2, 4).empty());
  // Unsorted and with a repeat, the bounds become 0.5 and 1, hence two buckets below.
  Histogram h(std::vector<double>{1, 0.5, 1});
  h.Observe(1);  // upper bounds are inclusive
  // 0.7 is above 0.5, so both observations fall in the second bucket and the first stays at 0.
  h.Observe(0.7);
  Metric m;
  h.Write(m);
  ASSERT_EQ(m.buckets.size(), 2u);
  EXPECT_EQ(m.buckets[0], std::make_pair(0.5, uint64_t{0}));
  EXPECT_EQ(m.buckets[1], std::make_pair(1.0, uint64_t{2}));
  EXPECT_EQ(m.count, 2u);
}

}  // namespace
}  // namespace mv::metrics
