// The provider role's pass: requested resources of the Ready BXR instances,
// one record per tenant organisation, within this infrastructure.
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "client/client.h"
#include "com/join_errors.h"
#include "com/json.h"
#include "com/strconv.h"
#include "com/time.h"
#include "metering/manager.h"
#include "telemetry/utils/requested_resource.h"
#include "telemetry/utils/vm_class_map.h"

namespace mv::metering {

namespace v1alpha1 = pellix::v1alpha1;
using nlohmann::json;

namespace {

// Used only to list the stored records; they are written under kMVMeteringType.
constexpr std::string_view kMVMeteringProviderListType = "urn:pellix:type:zorvane:mvMetering:0";
constexpr std::string_view kAnnotationTenantOrgID = "tzl-mv-meta/tenant-org-id";
constexpr std::string_view kAnnotationTenantOrgName = "tzl-mv-meta/tenant-org-name";

// The first condition of type "Ready" decides, and only the status "True" counts. An instance
// without that condition is not ready.
bool Ready(const v1alpha1::MVInstance& in) {
  for (const auto& c : in.status.conditions) {
    if (c.type == "Ready") return c.status == "True";
  }
  return false;
}

}  // namespace

// Runs one pass: collect, write the usage records, then write the metering entities. Nothing is
// returned: a failure goes to the outage tracker of its step, and the next pass tries again. A
// failure after the context has ended is the stop itself and is not logged as an outage.
void Manager::ProviderPass(const Context& ctx) {
  // Asked on every pass, since the id may become known later. Without it the records could be
  // neither filtered nor marked, so nothing is listed or written.
  const std::string infra = config_.infra_id ? config_.infra_id() : "";
  if (infra.empty()) {
    logger_.V(1).Info("The infrastructure id is not known yet, skip bxr metering");
    return;
  }
  auto records = CollectMetricsForBXR(ctx, infra);
  if (!records) {
    if (ctx.Err()) return;  // cut short by the stop
    collect_outage_.Failed(records.error(), "Failed to collect bxr metrics");
    // The pass ends below with nothing written or deleted, so a failed collection is not taken for
    // organisations that have lost their instances.
    records = std::map<std::string, BXRRecord>{};
  } else {
    collect_outage_.Succeeded("Collected bxr metrics again");
  }
  // An organisation with a stored record is in the map even when it has no instance left, so its
  // clean-up is not skipped here.
  if (records->empty()) {
    logger_.V(1).Info("There is no bxr instances, skip report bxr metering");
    return;
  }
  // A failure here does not end the pass: the metering entities are built from the collected
  // records, not from what was stored.
  if (auto r = ReportMVMeteringForBXR(ctx, *records); !r) {
    if (ctx.Err()) return;
    record_outage_.Failed(r.error(), "Failed to report bxr MVMetering");
  } else {
    record_outage_.Succeeded("Reported bxr MVMetering again");
  }
  // The outage counts as over only when every organisation got through; otherwise one success
  // would end it while another still fails.
  bool reported = true;
  for (const auto& [org, rec] : *records) {
    if (auto r = ReportMeteringEntity(ctx, rec.record); !r) {
      if (ctx.Err()) return;
      entity_outage_.Failed(r.error(), "Failed to report bxr Meteringentity", "org", org);
      reported = false;
    }
  }
  if (reported) entity_outage_.Succeeded("Reported bxr Meteringentity again");
}

// Returns one record per organisation id, each with a new sample. A record that is already stored
// carries its entity id in metadata.uid, a new one has none; ReportMVMeteringForOrg picks between
// update and create by that.
Result<std::map<std::string, BXRRecord>> Manager::CollectMetricsForBXR(const Context& ctx,
                                                                      const std::string& infra_id) {
  v1alpha1::MVInstanceList list;
  if (auto r = config_.k8s_client->List(ctx, list); !r) {
    // The caller logs the failure, as an outage.
    return Err(Wrap(r.error(), "failed to list mvInstances"));
  }
  std::vector<v1alpha1::MVInstance> bxr;
  for (auto& in : list.items.value_or(std::vector<v1alpha1::MVInstance>{})) {
    if (in.spec.solution_type == "BXR MySQL" || in.spec.solution_type == "BXR Postgres") bxr.push_back(std::move(in));
  }
  // Only this infrastructure's records: another provider's are its own to
  // keep or delete.
  auto listed = config_.rde_client->ListDefinedEntities(
      ctx, std::string(kMVMeteringProviderListType),
      {{"entity.metadata.labels.tzl-mv/resource-usage", "requested"},
       {"entity.metadata.annotations." + std::string(meta::kAnnotationInfraID), infra_id}});
  if (!listed) return Err(Wrap(listed.error(), "failed to list bxr mvmetering entities"));
  logger_.V(1).Info("collecting bxr instances metrics", "instances", static_cast<int64_t>(bxr.size()));

  std::map<std::string, BXRRecord> records;
  for (const auto& e : *listed) {
    // Found by a label and an annotation its writer chose: only the session
    // user's record is an organisation's.
    if (!rde::client::OwnedBySession(*config_.rde_client, e)) continue;
    auto m = FromContent(e);
    if (!m) {
      bad_.Bad(e, m.error(), "Failed to convert entity to MVMetering object");
      continue;
    }
    bad_.Good(e);
    // Stands for the entity id while the record is in memory and is cleared again before the
    // content is written.
    m->metadata.uid = e.ID;
    const std::string org = Annotation(*m, kAnnotationTenantOrgID);
    records[org] = BXRRecord{.record = std::move(*m)};
  }
  for (auto& in : bxr) {
    if (!Ready(in)) {
      logger_.V(1).Info("This bxr instance is not ready", "instance", in.metadata.name);
      continue;
    }
    const std::string org = Annotation(in, meta::kAnnotationOrgID);
    const std::string org_name = Annotation(in, meta::kAnnotationOrgName);
    auto it = records.find(org);
    if (it == records.end()) {
      // The label and the infra-id annotation set here are the two the listing above filters on.
      // Without them the next pass would not find the record and would create another.
      v1alpha1::MVMetering m;
      m.metadata.name = com::ToLower(org_name) + "-bxr-metering";
      m.metadata.annotations[std::string(kAnnotationTenantOrgID)] = org;
      m.metadata.annotations[std::string(kAnnotationTenantOrgName)] = org_name;
      m.metadata.annotations[std::string(meta::kAnnotationInfraID)] = infra_id;
      m.metadata.labels["tzl-mv/resource-usage"] = "requested";
      m.metadata.creation_timestamp = Time::Now();
      it = records.emplace(org, BXRRecord{.record = std::move(m)}).first;
    }
    // Copied first, because the next line moves the instance away.
    const std::string type = in.spec.solution_type;
    it->second.instances[type].push_back(std::move(in));
  }
  logger_.V(1).Info("Collected bxr original data", "data", static_cast<int64_t>(records.size()));

  // Must come before the sizes are worked out, as an instance names a VM class and not its cpu and
  // memory. If it fails, the whole collection fails and no sample is added.
  if (auto r = telemetry::utils::SyncVMClassMap(ctx, *config_.rde_client, infra_id); !r) {
    logger_.Error(r.error(), "Failed to list bxr infra policy");
    return Err(r.error());
  }
  // Runs for stored records without a ready instance too. They get a sample with no solutions,
  // which is what later has the record deleted.
  for (auto& [org, rec] : records) {
    v1alpha1::MVMetricsAggregation sample;
    sample.timestamp = Time::Now();
    for (const auto& [type, instances] : rec.instances) {
      v1alpha1::MVInstanceMetrics entry{.type = type};
      for (const auto& in : instances) {
        auto res = telemetry::utils::GetInstanceRequestedResource(in);
        if (!res) {
          auto spec = mv::json::Marshal(in.spec);
          requested_.Failed(logger_, in.metadata.uid, spec ? *spec : std::string(), res.error(),
                            "Failed to get requested cpu/memory/storage from bxr instance", "instanceName",
                            in.metadata.name);
          // One instance whose size cannot be worked out is left out of both the amounts and the
          // names, and the others still count.
          continue;
        }
        requested_.Cleared(logger_, in.metadata.uid, "Got requested cpu/memory/storage of bxr instance again",
                           "instanceName", in.metadata.name);
        entry.metrics.cpu += res->cpu;
        entry.metrics.memory += res->memory;
        entry.metrics.storage += res->storage;
        entry.instances.push_back(in.metadata.name);
      }
      // The sum runs over all solution types: 6000 cpu of BXR MySQL and 10000 of BXR Postgres give
      // 16000.
      sample.metrics_sum.cpu += entry.metrics.cpu;
      sample.metrics_sum.memory += entry.metrics.memory;
      sample.metrics_sum.storage += entry.metrics.storage;
      sample.solutions.push_back(std::move(entry));
    }
    AddSample(rec.record, std::move(sample));
  }
  logger_.V(1).Info("Finish collecting bxr metering data");
  return records;
}

Result<void> Manager::ReportMVMeteringForBXR(const Context& ctx, std::map<std::string, BXRRecord>& records) {
  // One organisation's failure is reported with the others' and never holds
  // them back: the map is sorted, so an organisation failing on every pass
  // would otherwise starve every one after it.
  std::vector<Error> errs;
  for (auto& [org, rec] : records) {
    if (auto r = ReportMVMeteringForOrg(ctx, org, rec.record); !r) errs.push_back(r.error());
  }
  if (auto joined = com::JoinErrors(errs)) return Err(*joined);
  return {};
}

// Brings one organisation's entity in line with its record: a stored one with nothing counted is
// deleted, another stored one is updated, and one without an id is created. The last two also see
// to the read grant.
Result<void> Manager::ReportMVMeteringForOrg(const Context& ctx, const std::string& org, v1alpha1::MVMetering& m) {
  rde::client::Client& cli = *config_.rde_client;
  size_t count = 0;
  if (!m.status.data.empty()) {
    // Only the newest sample, at the front, is counted, so older samples that still name instances
    // do not keep the record alive.
    for (const auto& s : m.status.data.front().solutions) count += s.instances.size();
  }
  const std::string uid = m.metadata.uid;
  if (!uid.empty() && count == 0) {
    if (auto r = cli.DeleteDefinedEntity(ctx, uid); r) {
      logger_.Info("Deleted mvMetering of solution", "entity", uid, "name", m.metadata.name);
      return {};
    } else {
      // Not returned as an error: the record is updated with its empty sample instead, and the
      // next pass finds it again and retries the delete.
      logger_.Info("Failed to delete expired mvMetering entity", "entity", uid, "name", m.metadata.name, "error",
                   r.error().Message());
    }
  }
  const std::string org_name = Annotation(m, kAnnotationTenantOrgName);
  // A copy, so that clearing the id for the content leaves it in the caller's record.
  v1alpha1::MVMetering stored = m;
  stored.metadata.uid.clear();  // the entity's id, not part of its content
  auto content = ToContent(stored);
  if (!content) return Err(content.error());
  rde::client::DefinedEntity de;
  de.Name = org_name;
  de.Entity = tzlclient::JSONObject(std::move(*content));
  if (!uid.empty()) {
    de.ID = uid;
    de.EntityType = std::string(kMVMeteringType);
    auto updated = cli.UpdateDefinedEntity(ctx, de);
    if (!updated) return Err(updated.error());
    // An update may leave the entity in another state, so it is resolved again before it is
    // shared.
    if (updated->EntityState != tzlclient::kEntityStateResolved) {
      if (auto r = cli.ResolveDefinedEntity(ctx, uid); !r) return Err(r.error());
    }
    logger_.V(1).Info("Updated MVMetering", "id", uid, "name", org_name);
    // On every pass: a grant that failed right after the create is made
    // here, since the record takes this road from then on.
    return ShareReadOnly(ctx, cli, uid, org, /*check=*/true, logger_, org_name);
  }
  auto created = rde::client::CreateAndResolveDefinedEntity(ctx, cli, std::string(kMVMeteringType), de);
  if (!created) return Err(Wrap(created.error(), "failed to create mvMetering entity"));
  // A new entity has no grants yet, so there is nothing to check for. If this fails the record
  // stays, and the next pass reaches it through the update.
  return ShareReadOnly(ctx, cli, created->ID, org, /*check=*/false, logger_, org_name);
}

}  // namespace mv::metering
