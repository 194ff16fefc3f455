// The telemetry task's state and steps, shared by its source and its tests;
// not a public interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/instance.h"
#include "com/http/client.h"
#include "com/log/content_faults.h"
#include "com/log/logger.h"
#include "rde/client/bad_entities.h"
#include "telemetry/telemetry.h"

namespace mv::telemetry {

// The cluster part of every record of one pass.
struct ClusterStatusInfo {
  std::string site_id, site_name, domain;
  std::string org_id, org_name;  // the configured organisation: kept, not sent
  std::string k8s_cluster_id, reporter, mvq_version, mvo_version;
};

// One instance's record; the cluster part is copied in when it is sent.
struct InstanceStatusInfo {
  ClusterStatusInfo cluster;
  std::string name;  // for the logs: not sent
  std::string solution_type, solution_version, instance_id, engine_version, instance_status;
  int64_t requested_cores = 0;    // millicores
  int64_t requested_storage = 0;  // bytes
  int64_t age = 0;                // seconds
  std::string owner_id;
  int64_t report_time = 0;  // seconds since 1970
  std::string org_id, org_name;
};

// The record as the collector receives it, its keys in their fixed order.
nlohmann::ordered_json EncodeRecord(const InstanceStatusInfo& r, const std::string& uxtp_id);

// "PENDING", then "PREPARING", "FAILED", "DELETING", "RUNNING": each rule
// that holds, in this order, replaces the state so far.
std::string GetInstanceStatus(const rde::client::DefinedEntity& entity, const pellix::v1alpha1::MVInstance& instance);

class Manager {
 public:
  // `http` carries the exchanges with the collector.
  Manager(Config config, std::string uxtp_id, std::unique_ptr<com::http::Client> http);

  // One pass at once, then one per tick, until the context ends.
  [[nodiscard]] Result<void> Loop(const Context& ctx);

  [[nodiscard]] Result<ClusterStatusInfo> GetClusterInfo(const Context& ctx);
  [[nodiscard]] Result<std::vector<InstanceStatusInfo>> CollectInstancesStatusData(const Context& ctx);
  // Sends every record, one request each; failures are logged, never returned.
  void ReportTelemetryData(const Context& ctx, const ClusterStatusInfo& cluster,
                           std::vector<InstanceStatusInfo> records);

  // The installed version of each maravel type, as the last pass found it.
  const std::map<std::string, std::string>& SolutionTypeVersionMap() const { return versions_; }

 private:
  [[nodiscard]] Result<void> FillVersions(const Context& ctx);
  void Send(const Context& ctx, const std::string& instance, const std::string& body);
  std::string InfraID() const { return config_.infra_id ? config_.infra_id() : ""; }

  const Config config_;
  const std::string uxtp_id_;
  const std::unique_ptr<com::http::Client> http_;
  const log::Logger logger_;
  // Every pass meets the same bad entities: each is logged once per content.
  rde::client::BadEntities bad_{logger_};
  // Instances whose content does not convert, and those whose requested
  // resources cannot be read (a type no driver serves, a malformed
  // resource): each a debug line once per content, by entity id. Their
  // error lines, and their status, are the instance adapter's and the
  // instance controller's.
  log::ContentFaults unserved_;
  log::ContentFaults requested_;
  std::map<std::string, std::string> versions_;  // rebuilt by every pass
};

}  // namespace mv::telemetry
