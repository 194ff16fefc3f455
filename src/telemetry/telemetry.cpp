/*
 * Polls the platform for maravel instances, turns each one into a flat JSON record and posts it to
 * the collector. Run checks the configuration and gives a Manager the session's id and a bounded
 * HTTP client. Loop then drives GetClusterInfo, CollectInstancesStatusData and
 * ReportTelemetryData, in that order, on one task. The order matters because GetClusterInfo
 * rebuilds versions_, which collection looks up for each instance's solution version. A failed
 * cluster part ends the pass early, while an instance that does not convert or a failed post costs
 * only its own record.
 */
#include "telemetry/telemetry.h"

#include <utility>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "com/http/url.h"
#include "com/json.h"
#include "com/json_value.h"
#include "com/log/log.h"
#include "com/log/outage.h"
#include "com/strconv.h"
#include "com/time.h"
#include "com/timer.h"
#include "telemetry/manager.h"
#include "telemetry/utils/requested_resource.h"
#include "telemetry/utils/vm_class_map.h"
#include "tzlclient/entity.h"

namespace mv::telemetry {

namespace v1alpha1 = pellix::v1alpha1;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kProvisioningListType = "urn:pellix:type:zorvane:mvProvisioning:0.1";
constexpr std::string_view kInstanceListType = "urn:pellix:type:zorvane:mvInstance:0.1";
// Filter keys for ListDefinedEntities, written as paths into the entity. The cluster id narrows
// provisionings in both roles and a tenant's instances, the infrastructure id narrows a provider's
// instances, and the solution type is added in the provider role only.
constexpr std::string_view kClusterIDFilter = "entity.metadata.annotations.tzl-mv-meta/cluster-id";
constexpr std::string_view kInfraIDFilter = "entity.metadata.annotations.tzl-mv-meta/infra-id";
constexpr std::string_view kSolutionTypeFilter = "entity.spec.solutionType";
// A pass whose cluster part failed starts again after this, not at the next tick.
constexpr auto kClusterInfoRetry = std::chrono::seconds(5);

// The payload of the cluster part's failure while the infrastructure id is
// not known yet: the expected wait before the BXR is installed, no fault.
struct InfraIDUnknown {};

// The host of an authority without its port ("[::1]:443" gives "::1").
std::string HostName(std::string_view host) {
  // A bracketed IPv6 host is taken first, since its own colons would defeat the cut at the first
  // colon below. Without a closing bracket, everything after the opening one is kept.
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // User information goes before the port is cut, as it may hold a colon itself: "u:p@host:443"
  // becomes "host:443", then "host". With no colon left, find gives npos and the whole rest is
  // returned.
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host.substr(0, host.find(':')));
}

// Converts an entity's content to T. An entity without content is no error: it gives a
// default-constructed T, so callers must expect empty fields in a successful result.
template <class T>
Result<T> FromEntity(const rde::client::DefinedEntity& e) {
  T obj;
  if (e.Entity.has_value()) {
    if (auto r = mv::json::FromValue(e.Entity.value(), obj); !r) return Err(r.error());
  }
  return obj;
}

log::RawJson AsLogJSON(const std::map<std::string, std::string>& m) { return {json(m).dump()}; }

}  // namespace

// The instance's solution type is upper-cased only here, so "BXR MySQL" goes out as "BXR MYSQL"
// while the lookup in versions_ still uses the original spelling. The org fields sent are the
// instance's own, not those of the cluster part.
ordered_json EncodeRecord(const InstanceStatusInfo& r, const std::string& uxtp_id) {
  const ClusterStatusInfo& c = r.cluster;
  // ordered_json keeps the keys in insertion order, where plain json would sort them. Each inner
  // list is a pair that starts with a string, which is what makes the library build an object and
  // not an array of arrays.
  return ordered_json{{"@table", "tzl_data_event_v0"},
                      {"tzl_uxtp_id", uxtp_id},
                      {"site_id", c.site_id},
                      {"site_name", c.site_name},
                      {"domain", c.domain},
                      {"k8s_cluster_id", c.k8s_cluster_id},
                      {"reporter", c.reporter},
                      {"mvq_version", c.mvq_version},
                      {"mvo_version", c.mvo_version},
                      {"solution_type", com::ToUpper(r.solution_type)},
                      {"solution_version", r.solution_version},
                      {"instance_id", r.instance_id},
                      {"engine_version", r.engine_version},
                      {"instance_status", r.instance_status},
                      {"instance_requested_cores", r.requested_cores},
                      {"instance_requested_storage", r.requested_storage},
                      {"instance_age", r.age},
                      {"instance_owner_id", r.owner_id},
                      {"report_time", r.report_time},
                      {"org_id", r.org_id},
                      {"org_name", r.org_name}};
}

// The checks are separate ifs, not a chain, so the last one that holds wins. An instance with a
// deletion timestamp whose Ready condition is still true passes through "DELETING" and is reported
// as "RUNNING". Reordering the lines changes what is reported.
std::string GetInstanceStatus(const rde::client::DefinedEntity& entity, const v1alpha1::MVInstance& instance) {
  std::string state = "PENDING";
  if (entity.EntityState == tzlclient::kEntityStatePreCreated) state = "PREPARING";
  // Failure has two sources: the platform's state on the entity, or the conflict annotation on the
  // instance, which counts only when it is exactly "true".
  if (entity.EntityState == tzlclient::kEntityStateResolutionError ||
      kube::Annotation(instance, meta::kAnnotationConflict) == "true") {
    state = "FAILED";
  }
  if (instance.metadata.deletion_timestamp.has_value()) state = "DELETING";
  if (meta::IsStatusConditionTrue(instance.status.conditions, "Ready")) state = "RUNNING";
  return state;
}

// bad_ is built from logger_ by its default initialiser, so logger_ must stay declared ahead of it
// in the class; the order of this list does not decide that.
Manager::Manager(Config config, std::string uxtp_id, std::unique_ptr<com::http::Client> http)
    : config_(std::move(config)),
      uxtp_id_(std::move(uxtp_id)),
      http_(std::move(http)),
      logger_(log::Log.WithName("telemetry")) {}

// Errors inside a pass are logged and the loop goes on, so every way out returns success. The two
// Outage objects live across passes, which lets them report a recovery after earlier failures.
Result<void> Manager::Loop(const Context& ctx) {
  com::Ticker ticker(ctx, config_.interval.chrono());
  // The platform away is retried every few seconds: lost, then back.
  log::Outage cluster_outage(logger_), instances_outage(logger_);
  while (!ctx.Err()) {
    auto cluster = GetClusterInfo(ctx);
    if (!cluster) {
      if (ctx.Err()) break;  // cut short by the stop
      // The payload's type, not the message text, marks the expected wait. It is logged as
      // information and leaves cluster_outage untouched.
      if (cluster.error().As<InfraIDUnknown>() != nullptr) {
        logger_.Info("Failed to collect ClusterInfo", "error", cluster.error().Message());
      } else {
        cluster_outage.Failed(cluster.error(), "Failed to collect ClusterInfo", "retryIn", kClusterInfoRetry);
      }
      if (!com::Sleep(ctx, kClusterInfoRetry)) break;
      continue;
    }
    cluster_outage.Succeeded("Collected ClusterInfo again");
    logger_.V(1).Info("Got cluster info", "cluster", config_.cluster_id);
    // Stays empty when collection fails. ReportTelemetryData then logs that there is nothing to
    // report, and the next try comes with the next tick, not after the short retry used for the
    // cluster part.
    std::vector<InstanceStatusInfo> records;
    if (auto collected = CollectInstancesStatusData(ctx); !collected) {
      if (ctx.Err()) break;
      instances_outage.Failed(collected.error(), "Failed to collect telemetry data for instances");
    } else {
      instances_outage.Succeeded("Collected telemetry data for instances again");
      records = std::move(*collected);
    }
    ReportTelemetryData(ctx, *cluster, std::move(records));
    if (!ticker.Next(ctx)) break;
  }
  logger_.Info("Stopped sending telemetry data");
  return {};
}

// Adds to versions_ without clearing it; GetClusterInfo does that first. Only a failed listing is
// an error. A provisioning that is absent or does not convert just leaves its type out of the map,
// and the records of that type go out with an empty solution version.
Result<void> Manager::FillVersions(const Context& ctx) {
  rde::client::Client& cli = *config_.client;
  if (config_.provider) {
    // This cluster's own consumption-operator provisioning: another
    // provider's on the same platform says nothing of what runs here.
    auto listed = cli.ListDefinedEntities(ctx, std::string(kProvisioningListType),
                                          {{std::string(kSolutionTypeFilter), "Bexar Hub"},
                                           {std::string(kClusterIDFilter), config_.cluster_id}});
    if (!listed) return Err(Wrap(listed.error(), "failed to get BXR mvProvisioning entity"));
    // Exactly one provisioning is needed here. With none or several no version is chosen, and both
    // BXR types stay out of the map.
    if (listed->empty()) {
      logger_.V(1).Info("Get 0 mvProvisioning instance for BXR");
    } else if (listed->size() > 1) {
      logger_.V(1).Info("Warning: Get more than 1 mvProvisioning instance for BXR", "count", listed->size());
    } else if (auto p = FromEntity<v1alpha1::MVProvisioning>(listed->front()); !p) {
      bad_.Bad(listed->front(), p.error(), "Failed to convert entity to MVProvisioning object");
    } else {
      bad_.Good(listed->front());
      // One provisioning stands for both types, so its version is entered twice. The keys must
      // equal the solution types used to list the instances, since the later lookup is an exact
      // match.
      versions_["BXR MySQL"] = p->status.last_successfully_installed_version;
      versions_["BXR Postgres"] = p->status.last_successfully_installed_version;
    }
    return {};
  }
  auto listed = cli.ListDefinedEntities(ctx, std::string(kProvisioningListType),
                                        {{std::string(kClusterIDFilter), config_.cluster_id}});
  if (!listed) return Err(Wrap(listed.error(), "failed to list mvProvisioning entities"));
  if (listed->empty()) {
    logger_.V(1).Info("Get 0 mvProvisioning instance for cluster", "cluster", config_.cluster_id);
    return {};
  }
  for (const auto& e : *listed) {
    auto p = FromEntity<v1alpha1::MVProvisioning>(e);
    if (!p) {
      bad_.Bad(e, p.error(), "Failed to convert entity to MVProvisioning object");
      continue;
    }
    bad_.Good(e);
    // If two provisionings share a solution type, the one listed last wins.
    versions_[p->spec.solution_type] = p->status.last_successfully_installed_version;
  }
  logger_.V(1).Info("Got SolutionType-Version Map", "content", AsLogJSON(versions_));
  return {};
}

Result<ClusterStatusInfo> Manager::GetClusterInfo(const Context& ctx) {
  auto url = com::http::ParseURL(config_.tzl_host);
  if (!url) return Err("failed to parse tzl url " + config_.tzl_host);
  // Cleared before the steps that can fail, so a pass that stops below leaves an empty map and not
  // the versions of an earlier pass.
  versions_.clear();
  if (config_.provider) {
    const std::string infra = InfraID();
    // Returned before any call to the platform. Loop recognises the payload and waits, and the
    // provider's listings are not reached with an empty infrastructure id.
    if (infra.empty()) return Err(Error::WithPayload("the infrastructure id is not known yet", InfraIDUnknown{}));
    if (auto r = utils::SyncVMClassMap(ctx, *config_.client, infra); !r) {
      return Err(Wrap(r.error(), "failed to FetchInfraPolicyMap"));
    }
  }
  if (auto r = FillVersions(ctx); !r) return Err(r.error());
  const rde::client::Reference site = config_.client->Site();
  return ClusterStatusInfo{.site_id = site.ID,
                           .site_name = site.Name,
                           .domain = HostName(url->host),
                           .org_id = config_.org_id,
                           .org_name = config_.org_name,
                           .k8s_cluster_id = config_.cluster_id,
                           .reporter = "OPERATOR",
                           .mvq_version = "",
                           .mvo_version = config_.version};
}

// Builds one record per entity that converts. The cluster part stays empty until
// ReportTelemetryData fills it. A failed listing returns an error and drops what was already
// listed, so a provider does not report one BXR type without the other.
Result<std::vector<InstanceStatusInfo>> Manager::CollectInstancesStatusData(const Context& ctx) {
  rde::client::Client& cli = *config_.client;
  std::vector<rde::client::DefinedEntity> entities;
  if (config_.provider) {
    // This infrastructure's instances only: another provider on the same
    // platform reports its own.
    const std::string infra = InfraID();
    // One listing per solution type, appended to the same vector. The second string of each pair
    // serves only the error text.
    for (const auto& [type, what] : {std::pair{"BXR MySQL", "bxr mysql"}, {"BXR Postgres", "bxr postgres"}}) {
      auto listed = cli.ListDefinedEntities(ctx, std::string(kInstanceListType),
                                            {{std::string(kSolutionTypeFilter), type},
                                             {std::string(kInfraIDFilter), infra}});
      if (!listed) return Err(Wrap(listed.error(), std::string("failed to list ") + what + " mvInstance entities"));
      entities.insert(entities.end(), listed->begin(), listed->end());
    }
  } else {
    auto listed = cli.ListDefinedEntities(ctx, std::string(kInstanceListType),
                                          {{std::string(kClusterIDFilter), config_.cluster_id}});
    if (!listed) return Err(Wrap(listed.error(), "failed to list mvInstance entities"));
    entities = std::move(*listed);
  }
  std::vector<InstanceStatusInfo> records;
  if (entities.empty()) {
    logger_.V(1).Info("Got 0 mvInstance instance, skip collecting", "cluster", config_.cluster_id);
    return records;
  }
  for (const auto& e : entities) {
    auto instance = FromEntity<v1alpha1::MVInstance>(e);
    if (!instance) {
      // The instance adapter logs it as an error and tells the entity why.
      if (unserved_.Remember(e.ID, e.Entity.has_value() ? e.Entity.value().dump() : "")) {
        logger_.V(1).Info("Failed to convert entity to MVInstance object", "id", e.ID, "name", e.Name, "error",
                          instance.error().Message());
      }
      continue;
    }
    unserved_.Forget(e.ID);
    // Read once per instance so that age and report time agree: created at 1000 and read at 1600
    // gives age 600 and report time 1600. An unset creation time gives age 0 instead of the
    // seconds since 1970.
    const Time now = Time::Now();
    // Designated initialisers must follow the order in which the struct declares its fields. Those
    // left out keep their defaults, and the version and requested resources are filled in below.
    InstanceStatusInfo r{
        .name = instance->metadata.name,
        .solution_type = instance->spec.solution_type,
        .instance_id = e.ID,
        .engine_version = instance->status.engine_version ? instance->status.engine_version->version : "",
        .instance_status = GetInstanceStatus(e, *instance),
        .age = instance->metadata.creation_timestamp.IsZero() ? 0
                                                              : now.Unix() - instance->metadata.creation_timestamp.Unix(),
        .owner_id = e.Owner ? e.Owner->ID : "",
        .report_time = now.Unix(),
        .org_id = e.Org ? e.Org->ID : "",
        .org_name = e.Org ? e.Org->Name : ""};
    if (auto v = versions_.find(r.solution_type); v != versions_.end()) r.solution_version = v->second;
    // When the resources cannot be read the record is still sent, with cores and storage at 0, so
    // a reported 0 can also mean unknown.
    if (auto requested = utils::GetInstanceRequestedResource(*instance); !requested) {
      // By its spec: the status the operator writes changes the entity too.
      auto spec = mv::json::Marshal(instance->spec);
      // What the spec causes is the instance controller's to log and to
      // tell in the instance's status: here a debug line, once per spec.
      if (requested_.Remember(e.ID, spec ? *spec : std::string())) {
        logger_.V(1).Info("Failed to get instanceRequestedCores", "instance", r.name, "error",
                          requested.error().Message());
      }
    } else {
      requested_.Cleared(logger_, e.ID, "Got instanceRequestedCores again", "instance", r.name);
      r.requested_cores = requested->cpu;
      r.requested_storage = requested->storage;
    }
    records.push_back(std::move(r));
  }
  return records;
}

// Sends one record after another, so the time limits add up: with the default 10 seconds per
// exchange, 30 instances and a silent collector can hold the pass for up to 300 seconds.
void Manager::ReportTelemetryData(const Context& ctx, const ClusterStatusInfo& cluster,
                                  std::vector<InstanceStatusInfo> records) {
  if (records.empty()) {
    logger_.Info("There is no instance to report");
    return;
  }
  for (InstanceStatusInfo& r : records) {
    if (ctx.Err()) return;  // stopping: the rest waits for the next start
    r.cluster = cluster;
    const ordered_json record = EncodeRecord(r, uxtp_id_);
    // By default dump throws on invalid UTF-8. The replace handler puts a substitute character
    // there instead, so one odd name cannot end the loop with an exception. The -1 keeps the body
    // on one line.
    std::string body = record.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    logger_.V(1).Info("Send telemetry data", "instance", r.name, "content", log::RawJson{body});
    Send(ctx, r.name, body);
  }
}

// Returns nothing, so a failure cannot stop the records that follow. There is no retry here: the
// next pass collects and sends a fresh record.
void Manager::Send(const Context& ctx, const std::string& instance, const std::string& body) {
  // The path begins with a slash and is appended as it stands, so a base URL ending in a slash
  // would give a double one.
  com::http::Request req{.method = "POST", .url = config_.sc_api_url + std::string(kCollectorPath), .body = body};
  req.headers.Set("Content-Type", "application/json");
  // A 2xx body means nothing here: read no more of it than the cap, as of
  // any other reply.
  size_t drained = 0;
  // Counts bytes over all chunks and asks to stop by returning false once past the cap: 16384
  // bytes in total still pass, one more does not.
  auto reply = http_->Stream(ctx, req, [&drained](std::string_view chunk) {
    drained += chunk.size();
    return drained <= kCollectorBodyCap;
  });
  if (!reply) {
    if (ctx.Err()) return;  // cut short by the stop: no fault, the next start sends again
    // Here the collector did answer, but with a body over the client's limit, so the log speaks of
    // reading the response and not of sending.
    if (Is(reply.error(), com::http::kBodyTooLarge)) {
      logger_.Error(reply.error(), "Failed to read the response from scapi server", "instance", instance);
    } else {
      logger_.Error(reply.error(), "Failed to send the instance status to scapi server", "instance", instance);
    }
    return;
  }
  logger_.V(1).Info("Telemetry report response", "content", reply->status, "instance", instance);
  // Anything outside 200 to 299 is logged as an error, redirects included. The body can be logged
  // whole because the client caps its size.
  if (reply->status < 200 || reply->status >= 300) {
    logger_.Error(Error::New("collector answered " + reply->Status()), "Response body", "content", reply->body);
  }
}

// Errors come from the setup alone: no client, an interval that is not positive, an unreadable id,
// or an HTTP client that cannot be built. The pointer is checked before its first use, and the
// interval before Loop builds a ticker from it.
Result<void> Run(const Context& ctx, Config config) {
  if (config.client == nullptr) return Err("telemetry needs the entity client");
  if (config.interval.ns <= 0) return Err("telemetry interval must be positive");
  auto uxtp = config.client->GetUXTPID(ctx);
  if (!uxtp) return Err(Wrap(uxtp.error(), "unable to get uxtp from tzl"));
  if (uxtp->empty()) {
    log::Log.WithName("telemetry").Info("UXTP is not available, skip telemetry");
    return {};
  }
  // A collector timeout of 0 or less selects the 10-second default; 250 ms would be used as given.
  auto http = com::http::Client::New({.connect_timeout = kCollectorConnectTimeout,
                                      .timeout = config.collector_timeout.count() > 0 ? config.collector_timeout
                                                                                      : kCollectorTimeout,
                                      .max_body_bytes = kCollectorBodyCap});
  if (!http) return Err(Wrap(http.error(), "failed to build the collector's client"));
  // config is moved from here, so it must not be read after this line. The Manager lives on this
  // frame for as long as Loop runs.
  Manager m(std::move(config), std::move(*uxtp), std::move(*http));
  return m.Loop(ctx);
}

}  // namespace mv::telemetry
