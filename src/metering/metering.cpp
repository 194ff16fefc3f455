/*
 * Runs the metering task: it checks the configuration, prepares the record, probes the permission
 * to write metering entities, and then makes one pass per tick until the context ends. In the
 * tenant role a pass rebuilds the record from current_, turns the pod metrics into one sample at
 * the front of its history, writes the record back and passes the same object to
 * ReportMeteringEntity. GetClusterInfo must come before Loop, since setup and reporting read
 * cluster_, and Loop fills current_ before the first TenantPass. Failures inside a pass are mostly
 * logged and met again by the next one, while setup failures are returned to the caller.
 */
#include "metering/metering.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/json_value.h"
#include "com/log/log.h"
#include "com/time.h"
#include "com/timer.h"
#include "kube/client/errors.h"
#include "maravels/maravels.h"
#include "metering/manager.h"
#include "telemetry/utils/quantity.h"
#include "tzlclient/error.h"

namespace mv::metering {

namespace v1alpha1 = pellix::v1alpha1;
using nlohmann::json;

namespace {

// Used only to look the record up; creating and updating it use kMVMeteringType, whose version has
// three parts.
constexpr std::string_view kMVMeteringClusterListType = "urn:pellix:type:zorvane:mvMetering:0.1";
constexpr std::string_view kLabelResourceUsage = "tzl-mv/resource-usage";

}  // namespace

Result<json> ToContent(const v1alpha1::MVMetering& m) {
  auto v = mv::json::ToValue(m);
  if (!v) return Err(Wrap(v.error(), "failed to convert object to entity"));
  return v;
}

// An entity without content yields a default record with an empty history, not an error; only
// content that does not convert fails.
Result<v1alpha1::MVMetering> FromContent(const rde::client::DefinedEntity& e) {
  v1alpha1::MVMetering m;
  if (e.Entity.has_value()) {
    if (auto r = mv::json::FromValue(e.Entity.value(), m); !r) return Err(r.error());
  }
  return m;
}

bool IsPlatformRefusal(const Error& err) {
  const tzlclient::Error* e = tzlclient::AsPlatformError(err);
  return e != nullptr && e->MajorErrorCode == 403;
}

// With `check`, an existing grant counts only if its type, member and access level all match; a
// grant to the same organisation at another level does not stop the read-only one from being
// created. A caller that has just created the entity passes false and saves the query.
Result<void> ShareReadOnly(const Context& ctx, rde::client::Client& cli, const std::string& id,
                           const std::string& org_id, bool check, const log::Logger& logger,
                           const std::string& name) {
  if (check) {
    auto grants = cli.GetEntityAccessControlGrants(ctx, id);
    if (!grants) return Err(Wrap(grants.error(), "failed to query entity access control list"));
    for (const auto& g : *grants) {
      if (g.GrantType == tzlclient::kMembershipAccessControlGrant && g.MemberID == org_id &&
          g.AccessLevelID == tzlclient::kAccessLevelReadOnly) {
        logger.V(1).Info("Found existing MVMetering", "id", id, "name", name);
        return {};
      }
    }
  }
  auto made = cli.CreateEntityAccessControlGrant(ctx, id, std::string(tzlclient::kMembershipAccessControlGrant),
                                                 std::string(tzlclient::kAccessLevelReadOnly), org_id);
  if (!made) return Err(made.error());
  return {};
}

// Members are initialised in the order they are declared, so logger_ is ready before the default
// initialisers of bad_ and the outage trackers use it.
Manager::Manager(Config config, std::unique_ptr<kube::client::RESTClient> metrics)
    : config_(std::move(config)), metrics_(std::move(metrics)), logger_(log::Log.WithName("metering")) {}

// Fills cluster_ for the tenant role: from the cluster's entity to the name of its virtual data
// centre, and from that name to the centre's id. cluster_ is assigned only once every lookup has
// succeeded, so a failure leaves it untouched.
Result<void> Manager::GetClusterInfo(const Context& ctx) {
  rde::client::Client& cli = *config_.rde_client;
  auto entity = cli.GetDefinedEntity(ctx, config_.cluster_id);
  if (!entity) return Err(Wrap(entity.error(), "failed to get cluster entity"));
  std::string vdc;
  if (entity->Entity.has_value()) {
    const json& c = entity->Entity.value();
    if (c.contains("metadata") && c["metadata"].is_object()) vdc = mv::json::Str(c["metadata"], "virtualDataCenterName");
  }
  if (vdc.empty()) return Err("failed to get the vdc name from the cluster entity");
  auto vdcs = cli.ListVDCs(ctx, {{"name", vdc}});
  if (!vdcs) return Err(vdcs.error());
  // Requires exactly one match: none would make front() invalid, and with several the id would be
  // a guess.
  if (vdcs->size() != 1) return Err("failed to find vdc with name " + vdc);
  // A cluster entity without an organisation leaves the organisation's id and name empty; that is
  // not an error at this point.
  cluster_ = TenantClusterInfo{.name = entity->Name,
                               .id = entity->ID,
                               .ovdc_id = vdcs->front().ID,
                               .org_id = entity->Org ? entity->Org->ID : "",
                               .org_name = entity->Org ? entity->Org->Name : "",
                               .site_id = cli.Site().ID};
  return {};
}

// Returning without error means either that the context ended or that metering was switched off;
// the manager goes on in both cases. An error comes only from the tenant role: a setup failure
// other than a refusal, or a record whose content no longer converts.
Result<void> Manager::Loop(const Context& ctx) {
  logger_.V(1).Info("Metering starts", "provider", config_.provider);
  if (!config_.provider) {
    auto entity = SetupMVMeteringForCluster(ctx);
    if (!entity) {
      if (IsPlatformRefusal(entity.error())) {
        logger_.Info("Not allowed to access MVMetering, skip metering", "error", entity.error().Message());
        return {};
      }
      return Err(Wrap(entity.error(), "failed to setup mvMetering"));
    }
    current_ = std::move(*entity);
  }
  // A probe that fails for any reason switches metering off rather than
  // stopping the manager: metering is not what the operator is there for.
  if (auto r = TestMeteringEntity(ctx); !r) {
    if (ctx.Err()) return {};  // cut short by the stop: no fault
    if (IsPlatformRefusal(r.error())) {
      logger_.Info("Not allowed to access meteringentity, skip metering", "error", r.error().Message());
    } else {
      logger_.Error(r.error(), "Failed to test meteringentity, skip metering");
    }
    return {};
  }
  // The do-while makes the first pass at once, so figures do not wait for a whole interval.
  // ProviderPass returns nothing, so only a tenant pass can leave the loop with an error.
  com::Ticker ticker(ctx, config_.interval.chrono());
  do {
    if (config_.provider) {
      ProviderPass(ctx);
    } else if (auto r = TenantPass(ctx); !r) {
      return r;
    }
  } while (ticker.Next(ctx));
  logger_.Info("Stopped metering");
  return {};
}

// Finds the cluster's record or creates it, and makes sure the tenant's organisation can read it.
// Needs cluster_ to be filled. The entity returned becomes current_, the starting point of the
// first pass.
Result<rde::client::DefinedEntity> Manager::SetupMVMeteringForCluster(const Context& ctx) {
  rde::client::Client& cli = *config_.rde_client;
  auto listed = cli.ListDefinedEntities(ctx, std::string(kMVMeteringClusterListType),
                                        {{"entity.metadata.annotations." + std::string(meta::kAnnotationClusterID),
                                          config_.cluster_id}});
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities"));
  // Found by an annotation its writer chose: only the session user's record
  // is the cluster's (another user's look-alike is neither taken nor
  // counted against the one allowed).
  std::erase_if(*listed, [&](const rde::client::DefinedEntity& e) { return !rde::client::OwnedBySession(cli, e); });
  if (listed->size() > 1) return Err("found more than one mvmetering entity");
  if (listed->size() == 1) {
    const rde::client::DefinedEntity& e = listed->front();
    // A record can be left pre-created when a run ends between creating and resolving it, so
    // resolving is completed here. A resolution error, found now or left from earlier, ends the
    // setup.
    if (e.EntityState == tzlclient::kEntityStatePreCreated) {
      auto resolved = cli.ResolveDefinedEntity(ctx, e.ID);
      if (!resolved) return Err(Wrap(resolved.error(), "failed to resolve entity"));
      if (resolved->EntityState == tzlclient::kEntityStateResolutionError) return Err("mvmetering entity resolved error");
    } else if (e.EntityState == tzlclient::kEntityStateResolutionError) {
      return Err("mvmetering entity resolved error");
    }
    // Checked, because an earlier run may have created the record without getting as far as
    // sharing it; a grant already there is not made twice.
    if (auto r = ShareReadOnly(ctx, cli, e.ID, cluster_.org_id, /*check=*/true, logger_, e.Name); !r) {
      return Err(r.error());
    }
    return e;
  }
  v1alpha1::MVMetering m;
  m.metadata.name = cluster_.name + "-metering";
  // The lookup above filters on this annotation, so without it the next start would not find the
  // record and would create another.
  m.metadata.annotations[std::string(meta::kAnnotationClusterID)] = cluster_.id;
  m.metadata.annotations[std::string(meta::kAnnotationClusterName)] = cluster_.name;
  m.metadata.labels[std::string(kLabelResourceUsage)] = "real-time";
  m.metadata.creation_timestamp = Time::Now();
  auto content = ToContent(m);
  if (!content) return Err(content.error());
  rde::client::DefinedEntity de;
  // The entity and the object inside it are named differently: for organisation "acme" and cluster
  // "prod" the entity is "acme.prod" and the object "prod-metering".
  de.Name = cluster_.org_name + "." + cluster_.name;
  de.Entity = tzlclient::JSONObject(std::move(*content));
  auto created = rde::client::CreateAndResolveDefinedEntity(ctx, cli, std::string(kMVMeteringType), de);
  if (!created) return Err(Wrap(created.error(), "failed to create mvMetering entity for cluster"));
  if (auto r = ShareReadOnly(ctx, cli, created->ID, cluster_.org_id, /*check=*/false, logger_, created->Name); !r) {
    return Err(r.error());
  }
  logger_.V(1).Info("Created new MVMetering", "id", created->ID, "name", created->Name);
  return created;
}

// Makes one tenant pass. Only unconvertible content is returned as an error, since every later
// pass would start from the same content and fail alike; other failures are logged and the pass
// still counts as done.
Result<void> Manager::TenantPass(const Context& ctx) {
  // From what this task last wrote, so that the history grows pass by pass.
  auto m = FromContent(current_);
  if (!m) {
    return Err(Wrap(m.error(), "failed to convert entity " + current_.Name + " (" + current_.ID + ") to object"));
  }
  // Without a new sample there is nothing to report: going on would send the previous sample again
  // as if it were current.
  if (auto r = CollectMetricsForCluster(ctx, *m); !r) {
    if (!ctx.Err()) collect_outage_.Failed(r.error(), "Failed to collect container metrics");
    return {};
  }
  collect_outage_.Succeeded("Collected container metrics again");
  auto content = ToContent(*m);
  if (!content) {
    logger_.Error(content.error(), "Failed to report container MVMetering");
  } else {
    // A fresh record without the read's ETag: metering is the only writer,
    // and a stale ETag would refuse every later pass.
    rde::client::DefinedEntity de;
    de.ID = current_.ID;
    de.Name = current_.Name;
    de.EntityType = std::string(kMVMeteringType);
    de.Entity = tzlclient::JSONObject(std::move(*content));
    auto updated = config_.rde_client->UpdateDefinedEntity(ctx, de);
    if (!updated) {
      if (ctx.Err()) return {};  // cut short by the stop
      record_outage_.Failed(updated.error(), "Failed to report container MVMetering");
    } else {
      record_outage_.Succeeded("Reported container MVMetering again");
      logger_.V(1).Info("Updated MVMetering", "id", de.ID, "name", de.Name);
      // Advanced only after the platform took the update, so current_ matches the last successful
      // write. If the record holds A and writing B fails, the next pass starts from A again and
      // writes C, A; B is missing from the history.
      current_.Entity = std::move(de.Entity);
    }
  }
  // Runs even when writing the record failed, because `m` already has the new sample at its front
  // and the metering entities are built from that.
  if (auto r = ReportMeteringEntity(ctx, *m); !r) {
    if (!ctx.Err()) entity_outage_.Failed(r.error(), "Failed to report container Meteringentity");
  } else {
    entity_outage_.Succeeded("Reported container Meteringentity again");
  }
  return {};
}

// Reads the namespace's pod metrics from the metrics API as loose JSON. Members that are missing
// or of the wrong type are skipped, so one odd item does not lose the others; a failed request, an
// error status or an unparsable body fails the whole call.
Result<std::vector<PodMetrics>> Manager::ListPodMetrics(const Context& ctx) {
  auto path = kube::client::ResourcePath({"metrics.k8s.io", "v1beta1"}, "pods", true, config_.target_ns, "", "");
  if (!path) return Err(path.error());
  auto reply = metrics_->Do(ctx, {.path = *path});
  if (!reply) return Err(reply.error());
  // A reply with an error status still arrives as a successful call, so the status has to be
  // turned into an error here.
  if (reply->status >= 300) return Err(kube::client::ErrorFromResponse(reply->status, reply->body));
  auto doc = mv::json::ParseToValue(reply->body);
  if (!doc) return Err(doc.error());
  std::vector<PodMetrics> pods;
  // A reply without an item list counts as no pods, which leads to an empty sample rather than a
  // failed pass.
  if (!doc->contains("items") || !(*doc)["items"].is_array()) return pods;
  for (const json& item : (*doc)["items"]) {
    PodMetrics p;
    // json::value() throws on anything but an object, so other items must be skipped before the
    // metadata is read.
    if (!item.is_object()) continue;
    const json meta = item.value("metadata", json::object());
    p.name = mv::json::Str(meta, "name");
    if (meta.contains("labels") && meta["labels"].is_object()) {
      for (const auto& [k, v] : meta["labels"].items()) {
        if (v.is_string()) p.labels[k] = v.get<std::string>();
      }
    }
    if (item.contains("containers") && item["containers"].is_array()) {
      for (const json& c : item["containers"]) {
        std::map<std::string, std::string> usage;
        if (c.is_object() && c.contains("usage") && c["usage"].is_object()) {
          for (const auto& [k, v] : c["usage"].items()) {
            if (v.is_string()) usage[k] = v.get<std::string>();
          }
        }
        // Added even when the container has no usable usage; the empty map simply adds nothing to
        // the totals.
        p.usage.push_back(std::move(usage));
      }
    }
    pods.push_back(std::move(p));
  }
  return pods;
}

// Keeps the history newest first, which ReportMeteringEntity relies on when it takes the front
// sample. With a limit of 3, adding d to [c, b, a] gives [d, c, b, a], and the resize drops a. Run
// refuses limits below 1, so the new sample itself is never cut off.
void Manager::AddSample(v1alpha1::MVMetering& m, v1alpha1::MVMetricsAggregation sample) const {
  auto& data = m.status.data;
  data.insert(data.begin(), std::move(sample));
  if (static_cast<int64_t>(data.size()) > config_.retention_limit) data.resize(config_.retention_limit);
}

// Builds one sample from the current pod metrics, with totals per maravel type and over all types.
// `m` is changed only at the end, so a failed listing leaves the record as it was.
Result<void> Manager::CollectMetricsForCluster(const Context& ctx, v1alpha1::MVMetering& m) {
  auto pods = ListPodMetrics(ctx);
  if (!pods) return Err(Wrap(pods.error(), "failed to fetch pod's metricses"));
  logger_.V(1).Info("collecting pod metrics", "pods", static_cast<int64_t>(pods->size()));
  v1alpha1::MVMetricsAggregation sample;
  sample.timestamp = Time::Now();
  const std::vector<const maravels::core::Solution*> drivers = maravels::List();
  for (const PodMetrics& pod : *pods) {
    std::string type, instance;
    for (const maravels::core::Solution* d : drivers) {
      // Only in-cluster drivers can match pods by label; drivers of other families are passed
      // over.
      const auto* legacy = dynamic_cast<const maravels::legacy::Solution*>(d);
      if (legacy == nullptr) continue;
      auto [matched, name] = legacy->IsPodMatched(pod.labels);
      if (!matched) continue;
      type = legacy->Type();
      instance = name;
      // The first driver that matches takes the pod, so its usage is counted under one type only.
      // If that driver gives an empty instance name, the pod is ignored below and no later driver
      // is tried.
      break;
    }
    if (type.empty() || instance.empty()) {
      logger_.V(1).Info("Pod does not belong to any maravel type or instance, ignore it", "pod", pod.name);
      continue;
    }
    v1alpha1::MVInstanceMetrics* entry = nullptr;
    for (auto& s : sample.solutions) {
      if (s.type == type) entry = &s;
    }
    // The pointer is looked up afresh for each pod and taken again after push_back, because
    // growing the vector may move its entries.
    if (entry == nullptr) {
      sample.solutions.push_back({.type = type});
      entry = &sample.solutions.back();
    }
    const std::string key = config_.target_ns + "/" + instance;
    // An instance with several pods is listed once, while the usage of each of its pods is still
    // added.
    if (std::find(entry->instances.begin(), entry->instances.end(), key) == entry->instances.end()) {
      entry->instances.push_back(key);
    }
    for (const auto& usage : pod.usage) {
      // Adds one resource of a container to the type's total and to the sample's sum together, so
      // the two stay in step. The member pointer selects the field for both. A resource the
      // container does not report adds nothing, and an unreadable quantity is logged and left out
      // without failing the pass.
      auto add = [&](const char* resource, int64_t v1alpha1::MVMetrics::*field, bool milli) {
        auto it = usage.find(resource);
        if (it == usage.end()) return;
        auto v = milli ? telemetry::utils::GetMilliValueFromStr(it->second)
                       : telemetry::utils::GetValueFromStr(it->second);
        if (!v) {
          logger_.Error(v.error(), "Failed to read the usage of a pod", "pod", pod.name, "resource", resource);
          return;
        }
        entry->metrics.*field += *v;
        sample.metrics_sum.*field += *v;
      };
      // CPU is taken in thousandths so that fractions of a core survive in an integer: containers
      // using "250m" and "500m" add 750. Memory and storage are taken as whole values.
      add("cpu", &v1alpha1::MVMetrics::cpu, true);
      add("memory", &v1alpha1::MVMetrics::memory, false);
      add("storage", &v1alpha1::MVMetrics::storage, false);
    }
  }
  AddSample(m, std::move(sample));
  // Set on each pass, so a record found at setup carries the label as well as one created there.
  m.metadata.labels[std::string(kLabelResourceUsage)] = "real-time";
  return {};
}

// Checks the settings that later steps take for granted: both clients are present, AddSample can
// keep at least the new sample, and the ticker gets a positive interval.
Result<void> Run(const Context& ctx, Config config) {
  if (config.rde_client == nullptr || config.k8s_client == nullptr) return Err("metering needs both clients");
  if (config.retention_limit < 1) return Err("metering retentionLimit must be at least 1");
  if (config.interval.ns <= 0) return Err("metering interval must be positive");
  auto metrics = kube::client::RESTClient::New(config.kube_config);
  if (!metrics) return Err(metrics.error());
  // The configuration is moved only now, after the metrics client has been built from its
  // kube_config.
  Manager m(std::move(config), std::move(*metrics));
  // The provider role belongs to no single cluster and skips this lookup, so its cluster_ stays
  // empty.
  if (!m.provider()) {
    if (auto r = m.GetClusterInfo(ctx); !r) return r;
  }
  return m.Loop(ctx);
}

}  // namespace mv::metering
