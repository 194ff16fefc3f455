/*
 * Merges the file's settings into the runtime options field by field, writing only where an option
 * still counts as unset. What counts as unset depends on the type: an optional without a value, a
 * zero duration, an empty string or an empty map.
 */
#include "main/manager_config.h"

namespace mv::main {

namespace {
// Zero means unset on both sides: 0 becomes the file's 30s, while 99s stays 99s.
void Fill(std::chrono::nanoseconds& into, const meta::Duration& from) {
  if (into.count() == 0 && from.ns != 0) into = from.chrono();
}
void Fill(std::string& into, const std::string& from) {
  if (into.empty()) into = from;
}
}  // namespace

void ApplyManagerConfiguration(runtime::Options& o, const pellix::v1alpha1::ControllerManagerConfigurationSpec& c) {
  if (!o.sync_period && c.sync_period) o.sync_period = c.sync_period->chrono();
  Fill(o.cache_namespace, c.cache_namespace);
  if (const auto& le = c.leader_election) {
    // The file can turn election on, but cannot turn off one the options already ask for.
    if (!o.leader_election && le->leader_elect) o.leader_election = *le->leader_elect;
    Fill(o.lease_duration, le->lease_duration);
    Fill(o.renew_deadline, le->renew_deadline);
    Fill(o.retry_period, le->retry_period);
    Fill(o.leader_election_resource_lock, le->resource_lock);
    Fill(o.leader_election_id, le->resource_name);
    Fill(o.leader_election_namespace, le->resource_namespace);
  }
  if (!o.graceful_shutdown_timeout && c.graceful_shutdown) o.graceful_shutdown_timeout = c.graceful_shutdown->chrono();
  if (const auto& ctrl = c.controller) {
    // Taken whole or not at all: a single entry in the options keeps the file's entire map out.
    if (o.controller.group_kind_concurrency.empty()) {
      for (const auto& [gk, n] : ctrl->group_kind_concurrency) o.controller.group_kind_concurrency[gk] = n;
    }
    if (o.controller.cache_sync_timeout.count() == 0 && ctrl->cache_sync_timeout_ns && *ctrl->cache_sync_timeout_ns > 0) {
      o.controller.cache_sync_timeout = std::chrono::nanoseconds(*ctrl->cache_sync_timeout_ns);
    }
  }
  Fill(o.metrics_bind_address, c.metrics.bind_address);
  Fill(o.health_probe_bind_address, c.health.health_probe_bind_address);
  Fill(o.readiness_endpoint_name, c.health.readiness_endpoint_name);
  Fill(o.liveness_endpoint_name, c.health.liveness_endpoint_name);
}

}  // namespace mv::main
