// The steps of a pass that read the BXR and write the operator's objects and
// the gateway's policies.
#include <algorithm>
#include <ctime>
#include <map>

#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "bxr-apis/api/databases/v1alpha1/backup_location.h"
#include "bxr-apis/api/infrastructure/v1alpha1/bexar_hub_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/infrastructure_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/vm_class.h"
#include "infra/bxr/client/utils/session.h"
#include "infra/infrastructure.h"
#include "rde/adapter/steps.h"
#include "client/client.h"
#include "runtime/create_or_update.h"

namespace mv::infra {

namespace v1alpha1 = pellix::v1alpha1;
namespace bxrinfra = bxrapis::api::infrastructure::v1alpha1;
namespace bxrdb = bxrapis::api::databases::v1alpha1;
namespace bxrclient = infra::bxr::client;

namespace {

// What one of the two mirror kinds needs: its BXR objects in list order, the
// change that makes a mirror what its BXR object says.
template <class Mirror>
struct MirrorStep {
  using Change = std::function<void(Mirror&, size_t)>;
  std::string kind;        // "MVInfrastructurePolicy"
  std::vector<std::string> names;  // of the BXR objects, in list order
  // Runs inside SyncMirrors, where i indexes both names and the list the names were taken from.
  // The two must therefore be filled from the same list in the same order.
  Change change;           // applied to the mirror of names[i]
};

// Creates or updates one mirror per BXR object, then deletes the mirrors of
// this or no infrastructure that no BXR object names. A mirror of another
// infrastructure fails the step at its name, so the orphans wait while one
// is there. `cluster_id` marks the mirrors this cluster keeps.
template <class Mirror, class MirrorList>
Result<void> SyncMirrors(const Context& ctx, runtime::Client& c, const log::Logger& logger, const std::string& id,
                         const std::string& cluster_id, const MirrorStep<Mirror>& step) {
  // Listed before anything is written, and indexed by name. The loop below strikes out each name
  // it meets, so what is left in the map is the set to delete.
  MirrorList listed;
  if (auto r = c.List(ctx, listed); !r) return r;
  std::map<std::string, Mirror> orphans;
  for (auto& m : listed.items.value_or(std::vector<Mirror>{})) orphans.emplace(m.metadata.name, m);

  for (size_t i = 0; i < step.names.size(); ++i) {
    // Struck out before the write, so a mirror whose BXR object still exists can never reach the
    // delete loop.
    orphans.erase(step.names[i]);
    Mirror mirror;
    mirror.metadata.name = step.names[i];
    auto op = runtime::CreateOrUpdate(ctx, c, mirror, [&]() -> Result<void> {
      const std::string stored = Annotation(mirror, rde::adapter::kAnnotationInfraID);
      // An empty annotation counts as unclaimed and is taken over. With id "a", a mirror marked
      // "a" or unmarked passes, while one marked "b" ends the whole step here, before its cluster
      // mark or content is touched.
      if (!stored.empty() && stored != id) return Err("cannot update " + step.kind + ": infra id not match");
      if (!cluster_id.empty()) rde::adapter::SetClusterRef(mirror, cluster_id, "");
      step.change(mirror, i);
      return {};
    });
    if (!op) return Err(Wrap(op.error(), "failed to create or update " + step.kind));
    // Unchanged mirrors are not logged, so a pass that has nothing to do stays quiet.
    if (*op != runtime::OperationResult::kNone) {
      logger.Info("CreateOrUpdated " + step.kind, "name", step.names[i], "OperationResult",
                  std::string(runtime::OperationResultName(*op)));
    }
  }
  // Reached only once every create and update has succeeded. A failed delete ends the step, and
  // the orphans still standing are found again by the listing of the next call.
  for (auto& [name, mirror] : orphans) {
    const std::string stored = Annotation(mirror, rde::adapter::kAnnotationInfraID);
    // Unlike the loop above, a mirror of another infrastructure is no error here: nothing wants
    // its name, so it is just left alone.
    if (!stored.empty() && stored != id) continue;
    if (auto r = c.Delete(ctx, mirror); !r) return r;
    logger.Info("Deleted " + step.kind, "name", name);
  }
  return {};
}

// Go's default time text: "2006-01-02 15:04:05 -0700 MST", local time.
std::string SyncAtNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills the caller's struct instead of a static one shared between threads.
  localtime_r(&now, &local);
  char buf[64];
  // The text is 29 characters with a three-letter zone, well inside the 64 bytes. If it did not
  // fit, strftime would return 0 and leave the buffer contents unspecified.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return buf;
}

// Sorting makes the result depend on the set of names alone: lists arriving as b, a or as a, b
// both give a, b. EnsurePolicy compares whole policies, so without it a mere change of list order
// would cause an update on the gateway.
template <class T>
std::vector<std::string> SortedNames(const std::vector<T>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& i : items) names.push_back(i.metadata.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Reads both BXR lists first, then leaves the creating, updating and deleting to SyncMirrors. A
// failed listing returns before any write, so it can't be mistaken for an empty list, which would
// delete the mirrors.
Result<void> Infrastructure::syncInfrastructurePolicy(const Context& ctx, runtime::Client& c) {
  const std::string id = ID();
  // Without an id there is nothing to own mirrors with: every annotated mirror would look like
  // another infrastructure's. The step counts as done and writes nothing.
  if (id.empty()) return {};
  bxrinfra::InfrastructurePolicyList policies;
  if (auto r = c.List(ctx, policies); !r) return r;
  bxrinfra::VMClassList classes;
  if (auto r = c.List(ctx, classes); !r) return r;
  // Indexed by class name, because a policy refers to its classes by name only.
  std::map<std::string, bxrinfra::ResourceDescription> requests;
  for (const auto& vc : classes.items.value_or(std::vector<bxrinfra::VMClass>{})) {
    requests[vc.metadata.name] = vc.spec.requests;
  }
  const auto bxr = policies.items.value_or(std::vector<bxrinfra::InfrastructurePolicy>{});
  MirrorStep<v1alpha1::MVInfrastructurePolicy> step{.kind = "MVInfrastructurePolicy"};
  for (const auto& p : bxr) step.names.push_back(p.metadata.name);
  // Captures the local lists by reference, which holds because SyncMirrors calls it only before
  // this method returns.
  step.change = [&](v1alpha1::MVInfrastructurePolicy& mirror, size_t i) {
    const auto& spec = bxr[i].spec;
    mirror.spec.enabled = spec.enabled;
    mirror.spec.enable_cross_cluster_ha = spec.enable_cross_cluster_ha;
    mirror.spec.storage_policies = spec.storage_policies.value_or(std::vector<std::string>{});
    mirror.spec.description = spec.description;
    // The mirror can already hold the lists of an earlier pass. Without clearing, the appends
    // below would add to them, and a policy with one class would show it twice after the second
    // pass.
    mirror.spec.vm_classes.clear();
    mirror.status.vm_classes.clear();
    for (const auto& ref : spec.vm_classes.value_or(std::vector<bxrapis::api::common::LocalObjectReference>{})) {
      mirror.spec.vm_classes.push_back(ref.name);
      v1alpha1::VMClassStatus st{.name = ref.name};
      // A reference to a class that isn't in the list is still reported, by name, with cpu and
      // memory left at their defaults.
      if (auto it = requests.find(ref.name); it != requests.end()) {
        st.cpu = it->second.cpu;
        st.memory = it->second.memory;
      }
      mirror.status.vm_classes.push_back(std::move(st));
    }
  };
  return SyncMirrors<v1alpha1::MVInfrastructurePolicy, v1alpha1::MVInfrastructurePolicyList>(ctx, c, logger_, id,
                                                                                             cluster_id_, step);
}

// Same course as syncInfrastructurePolicy, with one list to read, since a backup location holds
// all its mirror needs.
Result<void> Infrastructure::syncStorageLocation(const Context& ctx, runtime::Client& c) {
  const std::string id = ID();
  if (id.empty()) return {};
  bxrdb::BackupLocationList locations;
  if (auto r = c.List(ctx, locations); !r) return r;
  const auto bxr = locations.items.value_or(std::vector<bxrdb::BackupLocation>{});
  MirrorStep<v1alpha1::MVStorageLocation> step{.kind = "MVStorageLocation"};
  for (const auto& l : bxr) step.names.push_back(l.metadata.name);
  step.change = [&](v1alpha1::MVStorageLocation& mirror, size_t i) {
    const auto& spec = bxr[i].spec;
    auto& labels = mirror.metadata.labels;
    const std::string label(v1alpha1::kLabelProviderLocation);
    // The two default repositories are told apart by name alone. The label's presence is the mark,
    // its value being empty, and the other branch erases it so that a stale label doesn't survive
    // on an ordinary location.
    if (step.names[i] == kDefaultBackupRepo || step.names[i] == kDefaultLogRepo) {
      labels[label] = "";
    } else {
      labels.erase(label);
    }
    mirror.spec.endpoint = spec.endpoint;
    mirror.spec.s3.bucket = spec.s3.bucket;
    mirror.spec.s3.region = spec.s3.region;
    mirror.spec.s3.force_path_style = spec.s3.force_path_style;
  };
  return SyncMirrors<v1alpha1::MVStorageLocation, v1alpha1::MVStorageLocationList>(ctx, c, logger_, id, cluster_id_,
                                                                                   step);
}

// Carries the version of the hub's provisioning over to the MySQL and Postgres ones. With the hub
// at 1.2, MySQL at 1.1 and Postgres at 1.2, only MySQL is written.
Result<void> Infrastructure::triggerBexarHubVersionSync(const Context& ctx, runtime::Client& c) {
  if (ID().empty()) return {};
  v1alpha1::MVProvisioningList list;
  if (auto r = c.List(ctx, list); !r) return r;
  auto items = list.items.value_or(std::vector<v1alpha1::MVProvisioning>{});
  std::string version;
  for (const auto& p : items) {
    if (p.spec.solution_type == kBexarHubType) {
      version = p.spec.version;
      // The first hub provisioning in list order decides, even if its version is empty.
      break;
    }
  }
  // Covers both a missing hub provisioning and one without a version, so an empty version is never
  // copied to the services.
  if (version.empty()) return Err(ErrBXRNotProvisioned);
  for (auto& p : items) {
    if (p.spec.solution_type != kBXRMySQLType && p.spec.solution_type != kBXRPostgresType) continue;
    // Written only when the version moves: an unchanged provisioning stays
    // as it is, and its controller is not woken on every pass.
    if (p.spec.version == version) continue;
    // Set on the same object as the version, so one update carries both.
    p.metadata.annotations[std::string(kAnnotationSyncAt)] = SyncAtNow();
    p.spec.version = version;
    // A failure leaves the provisionings already written at the new version. The next call skips
    // those as equal and goes on with the rest.
    if (auto r = c.Update(ctx, p); !r) return r;
  }
  return {};
}

namespace {

// Ensures one data-service policy: created with its label and match
// criterion when the gateway has none, else replaced when `apply` changes it.
Result<void> EnsurePolicy(const Context& ctx, bxrclient::BXRSession& session, const log::Logger& logger,
                          std::string_view name, const std::function<void(bxrinfra::BexarHubPolicySpec&)>& apply) {
  auto stored = session.GetBexarHubPolicy(ctx, std::string(kGatewayPolicyNamespace), std::string(name));
  // Only a definite "not found" leads to the create below. Any other error ends the step, as it
  // doesn't tell whether the policy exists.
  if (!stored && !Is(stored.error(), bxrclient::ErrNotFound)) {
    return Err(Wrap(stored.error(), "failed to get BexarHubPolicy"));
  }
  if (!stored) {
    bxrinfra::BexarHubPolicy policy;
    policy.metadata.name = std::string(name);
    policy.metadata.namespace_ = std::string(kGatewayPolicyNamespace);
    // The label and the match criterion are set on creation only. The update path leaves whatever
    // the gateway holds for them.
    policy.metadata.labels["bxr.zorvane.com/created-in"] = "tzl";
    policy.spec.match_criteria = std::vector<bxrinfra::PolicyMatchCriteria>{
        {.key = "app.kubernetes.io/created-by", .operator_ = "in", .values = std::vector<std::string>{"tzl-mv"}}};
    apply(policy.spec);
    if (auto r = session.CreateBexarHubPolicy(ctx, policy); !r) {
      return Err(Wrap(r.error(), "failed to create bexarhubpolicy"));
    }
    logger.Info("Created BexarHubPolicy", "name", std::string(name));
    return {};
  }
  // Changing a copy keeps the stored policy for the comparison. This works only if `apply` gives
  // the same spec for the same input; otherwise each pass would send an update.
  bxrinfra::BexarHubPolicy copy = *stored;
  apply(copy.spec);
  if (copy == *stored) return {};
  if (auto r = session.UpdateBexarHubPolicy(ctx, copy); !r) return Err(Wrap(r.error(), "failed to update bexarhubpolicy"));
  logger.Info("Updated BexarHubPolicy", "name", std::string(name));
  return {};
}

}  // namespace

Result<void> Infrastructure::ensureBexarHubPolicyOnGateway(const Context& ctx, runtime::Client& c) {
  if (ID().empty()) return {};
  bxrinfra::InfrastructurePolicyList policies;
  if (auto r = c.List(ctx, policies); !r) return r;
  bxrdb::BackupLocationList locations;
  if (auto r = c.List(ctx, locations); !r) return r;
  // Built once and copied into both policies, so Postgres and MySQL allow the same infrastructure
  // policies and backup locations.
  bxrinfra::CommonPolicySpec common{
      .allowed_infrastructure_policies =
          SortedNames(policies.items.value_or(std::vector<bxrinfra::InfrastructurePolicy>{})),
      .allowed_backup_locations = SortedNames(locations.items.value_or(std::vector<bxrdb::BackupLocation>{})),
  };
  auto session = bxrclient::utils::GetBXRSessionByCOInfo(ctx, c, system_namespace_);
  if (!session) return Err(session.error());
  // Postgres goes first, and its failure returns before MySQL is tried. As EnsurePolicy does
  // nothing for a policy that already matches, repeating the whole step is cheap.
  if (auto r = EnsurePolicy(ctx, **session, logger_, kPostgresPolicyName,
                            [&](bxrinfra::BexarHubPolicySpec& spec) {
                              spec.service_type = std::string(bxrinfra::kBexarHubTypePostgres);
                              // Replaces the service's part of the spec as a whole, so a value
                              // changed there on the gateway is put back on the next pass.
                              spec.postgres_policy = bxrinfra::PostgresPolicySpecificSpec{
                                  .common = common, .allowed_versions = {"*"}, .allowed_replicas = {-1}};
                            });
      !r) {
    return r;
  }
  return EnsurePolicy(ctx, **session, logger_, kMySQLPolicyName, [&](bxrinfra::BexarHubPolicySpec& spec) {
    spec.service_type = std::string(bxrinfra::kBexarHubTypeMySQL);
    spec.mysql_policy =
        bxrinfra::MySQLPolicySpecificSpec{.common = common, .allowed_versions = {"*"}, .allowed_members = {-1}};
  });
}

Result<void> Infrastructure::syncSMTPSettingStatus(const Context& ctx, runtime::Client& c) {
  if (ID().empty()) return {};
  v1alpha1::MVOrgConfig config;
  if (auto r = c.Get(ctx, {.namespace_ = system_namespace_, .name = std::string(kOrgConfigName)}, config); !r) {
    // No config means nowhere to record the answer, so the step ends well without opening a
    // gateway session.
    if (IsNotFound(r.error())) return {};
    return r;
  }
  auto session = bxrclient::utils::GetBXRSessionByCOInfo(ctx, c, system_namespace_);
  if (!session) return Err(session.error());
  auto enabled = (*session)->CheckSMTPSettings(ctx);
  if (!enabled) return Err(enabled.error());
  const auto& current = config.status.notifications;
  // A status without notifications counts as a difference even when the answer is false, so the
  // first pass records false explicitly. After that only a change of the answer is written.
  if (current && current->email_enabled == *enabled) return {};
  config.status.notifications = v1alpha1::NotificationsEnablementStatus{.email_enabled = *enabled};
  if (auto r = c.Update(ctx, config); !r) {
    return Err(Wrap(r.error(), "failed to update MVOrgConfig's emailEnabled for system"));
  }
  logger_.Info("Updated MVOrgConfig for system", "name", config.metadata.name, "emailEnabled", *enabled);
  return {};
}

}  // namespace mv::infra
