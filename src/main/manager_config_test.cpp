/*
 * Checks the merge from both sides. One full set of file settings is applied first to default
 * options, where the file's values must arrive, and then to options that already hold some values,
 * which must survive. An empty configuration comes last and must change nothing.
 */
#include "main/manager_config.h"

#include <gtest/gtest.h>

namespace mv::main {
namespace {

using std::chrono::seconds;

// The three election timings differ (30, 20 and 5 seconds), so that one copied into another's
// option shows up.
pellix::v1alpha1::ControllerManagerConfigurationSpec FileSettings() {
  pellix::v1alpha1::ControllerManagerConfigurationSpec c;
  c.sync_period = Duration::Minutes(10);
  c.cache_namespace = "tenants";
  c.leader_election = pellix::v1alpha1::LeaderElectionConfiguration{
      .leader_elect = true,
      .lease_duration = Duration::Seconds(30),
      .renew_deadline = Duration::Seconds(20),
      .retry_period = Duration::Seconds(5),
      .resource_lock = "leases",
      .resource_name = "maravels-operator-lock",
      .resource_namespace = "tzl-mv-system",
  };
  c.graceful_shutdown = Duration::Seconds(45);
  // The concurrency map is keyed by kind and group joined with a dot.
  c.controller = pellix::v1alpha1::ControllerConfigurationSpec{
      .group_kind_concurrency = {{"MVInstance.pellix.zorvane.com", 2}}, .cache_sync_timeout_ns = 5'000'000'000};
  c.metrics.bind_address = "127.0.0.1:9090";
  c.health = {.health_probe_bind_address = ":8081", .readiness_endpoint_name = "ready", .liveness_endpoint_name = "live"};
  return c;
}

TEST(ApplyManagerConfiguration, FillsWhatTheOptionsLeaveUnset) {
  runtime::Options o;
  ApplyManagerConfiguration(o, FileSettings());
  EXPECT_EQ(o.sync_period, std::chrono::minutes(10));
  EXPECT_EQ(o.cache_namespace, "tenants");
  EXPECT_TRUE(o.leader_election);
  EXPECT_EQ(o.lease_duration, seconds(30));
  EXPECT_EQ(o.renew_deadline, seconds(20));
  EXPECT_EQ(o.retry_period, seconds(5));
  EXPECT_EQ(o.leader_election_id, "maravels-operator-lock");
  EXPECT_EQ(o.leader_election_namespace, "tzl-mv-system");
  EXPECT_EQ(o.graceful_shutdown_timeout, seconds(45));
  EXPECT_EQ(o.controller.group_kind_concurrency.at("MVInstance.pellix.zorvane.com"), 2);
  EXPECT_EQ(o.controller.cache_sync_timeout, seconds(5)) << "a plain integer of nanoseconds";
  EXPECT_EQ(o.metrics_bind_address, "127.0.0.1:9090");
  EXPECT_EQ(o.health_probe_bind_address, ":8081");
  EXPECT_EQ(o.readiness_endpoint_name, "ready");
  EXPECT_EQ(o.liveness_endpoint_name, "live");
}

TEST(ApplyManagerConfiguration, OptionsAlreadySetWinAndAbsentKeysChangeNothing) {
  runtime::Options o;
  o.sync_period = seconds(1);
  o.lease_duration = seconds(99);
  o.metrics_bind_address = "0";
  o.leader_election_id = "mine";
  ApplyManagerConfiguration(o, FileSettings());
  EXPECT_EQ(o.sync_period, seconds(1));
  EXPECT_EQ(o.lease_duration, seconds(99));
  EXPECT_EQ(o.metrics_bind_address, "0");
  EXPECT_EQ(o.leader_election_id, "mine");

  // The optionals must stay without a value rather than turn into zero, so that unset can still be
  // told from an explicit zero.
  runtime::Options empty;
  ApplyManagerConfiguration(empty, {});
  EXPECT_FALSE(empty.sync_period.has_value());
  EXPECT_FALSE(empty.leader_election);
  EXPECT_FALSE(empty.graceful_shutdown_timeout.has_value());
  EXPECT_EQ(empty.metrics_bind_address, "");
}

}  // namespace
}  // namespace mv::main
