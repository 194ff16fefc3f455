// The metering task's state and steps, shared by its source files; not a
// public interface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/metering.h"
#include "com/log/logger.h"
#include "com/log/content_faults.h"
#include "com/log/outage.h"
#include "kube/client/rest_client.h"
#include "metering/metering.h"
#include "rde/client/bad_entities.h"

namespace mv::metering {

// What the tenant role knows of its cluster.
struct TenantClusterInfo {
  std::string name, id, ovdc_id, org_id, org_name, site_id;
};

// One pod's metrics: its name, labels and the usage of each container.
struct PodMetrics {
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<std::map<std::string, std::string>> usage;  // per container: resource -> quantity
};

// A tenant organisation's record and the Ready BXR instances counted in it.
struct BXRRecord {
  pellix::v1alpha1::MVMetering record;
  std::map<std::string, std::vector<pellix::v1alpha1::MVInstance>> instances;  // by maravel type
};

class Manager {
 public:
  Manager(Config config, std::unique_ptr<kube::client::RESTClient> metrics);

  bool provider() const { return config_.provider; }
  [[nodiscard]] Result<void> GetClusterInfo(const Context& ctx);
  [[nodiscard]] Result<void> Loop(const Context& ctx);

  // Tenant role.
  [[nodiscard]] Result<rde::client::DefinedEntity> SetupMVMeteringForCluster(const Context& ctx);
  [[nodiscard]] Result<void> TenantPass(const Context& ctx);
  [[nodiscard]] Result<void> CollectMetricsForCluster(const Context& ctx, pellix::v1alpha1::MVMetering& m);
  [[nodiscard]] Result<std::vector<PodMetrics>> ListPodMetrics(const Context& ctx);

  // Provider role.
  void ProviderPass(const Context& ctx);
  [[nodiscard]] Result<std::map<std::string, BXRRecord>> CollectMetricsForBXR(const Context& ctx,
                                                                             const std::string& infra_id);
  // Every organisation's record; the failures joined.
  [[nodiscard]] Result<void> ReportMVMeteringForBXR(const Context& ctx, std::map<std::string, BXRRecord>& records);
  [[nodiscard]] Result<void> ReportMVMeteringForOrg(const Context& ctx, const std::string& org,
                                                    pellix::v1alpha1::MVMetering& m);

  // Metering entities.
  [[nodiscard]] Result<void> ReportMeteringEntity(const Context& ctx, const pellix::v1alpha1::MVMetering& m);
  [[nodiscard]] Result<void> TestMeteringEntity(const Context& ctx);
  // This operator's own probe entity, so that two operators probing at once
  // do not find each other's.
  std::string ProbeName() const { return "test-" + config_.cluster_id; }

 private:
  void AddSample(pellix::v1alpha1::MVMetering& m, pellix::v1alpha1::MVMetricsAggregation sample) const;

  const Config config_;
  const std::unique_ptr<kube::client::RESTClient> metrics_;
  const log::Logger logger_;
  // Provider role: records that do not convert, logged once per content
  // rather than on every pass.
  rde::client::BadEntities bad_{logger_};
  // BXR instances whose requested resources cannot be read, each logged once
  // per spec, by uid: every pass meets them again.
  log::ContentFaults requested_;
  // Each pass retries what the last one failed: each step's failure is
  // logged as an outage (lost, then back), not once per pass.
  log::Outage collect_outage_{logger_}, record_outage_{logger_}, entity_outage_{logger_};
  TenantClusterInfo cluster_;
  // Tenant role: the record as this task last wrote it (at first as set up).
  rde::client::DefinedEntity current_;
};

// The object as entity content, and back (members the type lacks ignored).
[[nodiscard]] Result<nlohmann::json> ToContent(const pellix::v1alpha1::MVMetering& m);
[[nodiscard]] Result<pellix::v1alpha1::MVMetering> FromContent(const rde::client::DefinedEntity& e);
// Whether `err` is, or wraps, the platform's refusal with code 403 (a 403 reply whose body is no platform record does not count).
bool IsPlatformRefusal(const Error& err);
// A read grant for `org_id` on entity `id`, unless one exists when `check`.
[[nodiscard]] Result<void> ShareReadOnly(const Context& ctx, rde::client::Client& cli, const std::string& id,
                                         const std::string& org_id, bool check, const log::Logger& logger,
                                         const std::string& name);

}  // namespace mv::metering
