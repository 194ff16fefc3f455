// The recovery of orphaned BXR clusters: a BXR database cluster (the main
// resource of a BXR driver) whose controlling MVInstance, named in its
// owner-references annotation, is gone while the cluster lives on, is
// brought back as an MVInstance entity in the tenant organisation that owned
// it ("tzl-mv-meta/org-id"): the entity is created in that organisation's
// tenant context (or a recovery left unfinished is resumed with its
// "PRE_CREATED" entity labelled "tzl-mv/recovered"), the cluster and the
// DatabaseConfigs and Secrets the lost instance controlled are handed to the
// new instance, the entity is given back to the user who owned the lost one
// ("tzl-mv-meta/entity-owner-id") and resolved. From then on the instance
// entity adapter and the BXR instance controller handle it like any other.
//
//   recovery::Manager task({.infra_id = [&] { return tracker.ID(); }, .scheme = &scheme,
//                           .k8s_client = &mgr.GetClient(), .rde_client = session,
//                           .interval = std::chrono::minutes(10)});
//   mgr.Add(RunnableFunc([&](const Context& ctx) { return task.Run(ctx); }));
//
// A cluster counts as an orphan only when its controller is neither among
// the listed instances (those of the current infrastructure) nor an entity
// the platform still holds under any infrastructure id: after a change of
// the infrastructure id every cluster's instance drops out of the list, but
// none of them is lost. An entity that is itself an unfinished recovery
// ("PRE_CREATED", labelled "tzl-mv/recovered") does not count, so that the
// recovery resumes with it, whatever infrastructure id it was made under.
// Only the platform's answer that the controller's entity does not exist
// makes an orphan: a refused read is that cluster's error of the pass.
//
// A recovery's entity is found again by what the recovery stamps before it
// creates it (name, type, organisation and infrastructure id, and the lost
// instance's uid as "tzl-mv-meta/original-id"), so that a create whose reply
// was lost is resumed by the next pass rather than made twice.
//
// A pass goes on past a failed cluster and reports the failures joined; what
// a failed recovery wrote stays and the next pass resumes it. Writes inside
// one recovery are retried with the back-off (four attempts by default).
//
// One task; a Manager keeps nothing between passes. Borrows everything in
// its Config, which must outlive Run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "com/context.h"
#include "com/error.h"
#include "com/retry.h"
#include "kube/unstructured.h"
#include "rde/client/client.h"

namespace mv::runtime {
class Client;
}
namespace mv::kube {
class Scheme;
}
namespace mv::maravels::core {
class Registry;
}

namespace mv::recovery {

inline constexpr std::string_view kInstanceListType = "urn:pellix:type:zorvane:mvInstance:0.1";
inline constexpr std::string_view kInstanceWriteType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
inline constexpr std::string_view kLabelRecovered = "tzl-mv/recovered";
inline constexpr std::string_view kAnnotationOriginalID = "tzl-mv-meta/original-id";
inline constexpr std::string_view kAnnotationOriginalEntityOwnerID = "tzl-mv-meta/original-entity-owner-id";
inline constexpr std::string_view kAnnotationOriginalEntityOwnerName = "tzl-mv-meta/original-entity-owner-name";

struct Config {
  // The current infrastructure id (the tracker's); empty while unknown.
  std::function<std::string()> infra_id;
  const kube::Scheme* scheme = nullptr;       // resolves MVInstance for owner references
  runtime::Client* k8s_client = nullptr;      // the manager's client
  rde::client::Client* rde_client = nullptr;  // the entity client
  std::string system_namespace;
  std::chrono::nanoseconds interval{0};  // positive
  // The BXR drivers whose clusters are looked at; nullptr: the process-wide
  // registry.
  const maravels::core::Registry* drivers = nullptr;
  com::Backoff backoff = com::kDefaultBackoff;
};

// What collectAdditionalResources finds: the objects to hand over and the
// entries of the recovered instance's spec.additionalResources.
struct AdditionalResources {
  std::vector<kube::Unstructured> owned;
  std::vector<kube::Unstructured> entries;
};

class Manager {
 public:
  explicit Manager(Config config);

  // One pass at once, then one per interval, until ctx ends; a pass without
  // an infrastructure id is skipped. Returns no error.
  [[nodiscard]] Result<void> Run(const Context& ctx);

  // One pass over every BXR driver's clusters: the failures of single
  // clusters joined (one per line).
  [[nodiscard]] Result<void> processOrphanBXRInstances(const Context& ctx, const std::string& infra_id);

  // The recovered instance; nullopt when the cluster is left alone (its
  // instance lives, it is gone or going, or it was recovered already).
  // `pending`: the unfinished recovery that the cluster's controller
  // reference names, resumed whatever its infrastructure id.
  [[nodiscard]] Result<std::optional<pellix::v1alpha1::MVInstance>> recoverOrphanBXRInstance(
      const Context& ctx, const std::string& type, const std::string& infra_id, const kube::Unstructured& cluster,
      const meta::OwnerReference& lost, const rde::client::DefinedEntity* pending = nullptr);

  // The entities of `type`, infrastructure and name that belong to `org_id`
  // and are not marked "tzl-mv-meta/conflict", in list order.
  [[nodiscard]] Result<std::vector<rde::client::DefinedEntity>> findMVInstancesByName(
      const Context& ctx, const std::string& infra_id, const std::string& type, const std::string& org_id,
      const std::string& name);

  // The DatabaseConfigs and Secrets of `ns` that `lost` controls; an entry
  // for every such DatabaseConfig and for the Secrets named in `secret_names`.
  // A failed list leaves its part empty.
  AdditionalResources collectAdditionalResources(const Context& ctx, const meta::OwnerReference& lost,
                                                 const std::string& ns, const std::set<std::string>& secret_names);

  // Reads `obj` again, makes `owner` its controller and updates it.
  [[nodiscard]] Result<void> updateOwnerRef(const Context& ctx, kube::Unstructured& obj,
                                            const pellix::v1alpha1::MVInstance& owner);

 private:
  // What the platform holds under a cluster's controller uid.
  struct Controller {
    bool lives = false;  // an instance entity that is no unfinished recovery
    std::optional<rde::client::DefinedEntity> pending;  // an unfinished recovery
  };
  // Absent only when the platform answers that the entity does not exist;
  // any other failure (a refused read among them) is an error.
  [[nodiscard]] Result<Controller> lookUpController(const Context& ctx, const std::string& uid);
  // The unfinished recoveries of `lost_uid` under any infrastructure id.
  [[nodiscard]] Result<std::vector<rde::client::DefinedEntity>> findUnfinishedRecoveries(
      const Context& ctx, const std::string& type, const std::string& org_id, const std::string& name,
      const std::string& lost_uid);
  // The listed entities of `org_id` not marked "tzl-mv-meta/conflict".
  [[nodiscard]] Result<std::vector<rde::client::DefinedEntity>> findMVInstances(const Context& ctx,
                                                                                const tzlclient::FilterMap& filters,
                                                                                const std::string& org_id);
  [[nodiscard]] Result<std::vector<kube::Unstructured>> listCRsOfGVK(const Context& ctx,
                                                                    const meta::GroupVersionKind& gvk);
  pellix::v1alpha1::MVInstance buildInstance(const std::string& type, const std::string& infra_id,
                                             const kube::Unstructured& cluster, const meta::OwnerReference& lost,
                                             std::vector<kube::Unstructured> entries) const;
  // Hands the entity to `owner_id`; a user that no longer exists leaves the
  // entity as it is and marks the instance instead.
  [[nodiscard]] Result<void> handOver(const Context& ctx, rde::client::DefinedEntity& entity,
                                      pellix::v1alpha1::MVInstance& instance, const std::string& owner_id,
                                      const std::string& owner_name);
  [[nodiscard]] Result<void> retry(const Context& ctx, const std::function<Result<void>()>& fn,
                                   const std::function<void(const Error&)>& on_failure);

  const Config config_;
  const maravels::core::Registry& drivers_;
};

}  // namespace mv::recovery
