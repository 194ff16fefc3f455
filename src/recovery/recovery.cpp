/*
 * Periodically finds BXR database clusters whose controller reference names an instance that is
 * gone, and builds a new instance entity for them. Each pass lists the known instances, walks the
 * clusters of the BXR drivers, and asks the platform about a controller uid the list did not
 * explain. Recovery then reuses or creates an entity, moves the owner references of configs and
 * Secrets and after them that of the cluster, gives the entity its owner, stores the final content
 * and resolves it. That order matters: an entity that is PRE_CREATED and carries the recovered
 * label counts as unfinished work, which a later pass picks up instead of making a second one.
 */
#include "recovery/recovery.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/join_errors.h"
#include "com/json_value.h"
#include "com/log/log.h"
#include "com/timer.h"
#include "controllers/eventhandler/owner_references.h"
#include "maravels/bxr/solution.h"
#include "maravels/core/registry.h"
#include "maravels/maravels.h"
#include "rde/adapter/steps.h"
#include "tzlclient/entity.h"
#include "tzlclient/error.h"

namespace mv::recovery {

namespace v1 = pellix::v1alpha1;
namespace eventhandler = controllers::eventhandler;
using nlohmann::json;
using rde::client::DefinedEntity;

namespace {

// The logger is a function-local static, built once on the first call rather than during static
// initialisation.
const log::Logger& Logger() {
  static const log::Logger l = log::Log.WithName("recovery");
  return l;
}

// Both constants hold the list kind. Items that come back without a kind of their own are given
// the singular one in collectAdditionalResources.
const meta::GroupVersionKind kDatabaseConfigList{"databases.bexarhubs.zorvane.com", "v1alpha1", "DatabaseConfigList"};
const meta::GroupVersionKind kSecretList{"", "v1", "SecretList"};
meta::GroupKind InstanceGK() { return {v1::MVInstanceGVK.group, v1::MVInstanceGVK.kind}; }

// The refusal of an owner change to a user the platform no longer has.
constexpr std::string_view kOwnerGone = "ACCESS_TO_RESOURCE_IS_FORBIDDEN";

// Tests presence and ignores the value, because buildInstance writes the recovered label with an
// empty string. Missing content, or metadata or labels that are absent or not objects, count as
// "no label".
bool HasLabel(const DefinedEntity& e, std::string_view key) {
  if (!e.Entity.has_value()) return false;
  const json& c = e.Entity.value();
  const auto md = c.find("metadata");
  if (md == c.end() || !md->is_object()) return false;
  const auto labels = md->find("labels");
  return labels != md->end() && labels->is_object() && labels->contains(key);
}

bool ConflictMarked(const DefinedEntity& e) {
  if (!e.Entity.has_value()) return false;
  // In a JSON pointer "~1" stands for "/", so this addresses the single annotation key
  // "tzl-mv-meta/conflict" and not a nested object.
  static const json::json_pointer kPath("/metadata/annotations/tzl-mv-meta~1conflict");
  const json& c = e.Entity.value();
  // The contains check has to come first: reading an unresolved pointer from a const json throws.
  // The value must be the string "true"; a JSON boolean does not match.
  return c.contains(kPath) && c[kPath] == "true";
}

// The names of the Secrets the cluster's spec refers to.
std::set<std::string> SecretNames(const kube::Unstructured& cluster) {
  std::set<std::string> out;
  for (const kube::FieldPath& path :
       {kube::FieldPath{"spec", "adminPasswordRef", "name"}, kube::FieldPath{"spec", "hbaRef", "name"},
        kube::FieldPath{"spec", "basedOn", "continuousRecovery", "replicationSlot", "credentials", "name"}}) {
    auto name = kube::NestedString(cluster, path);
    // A failed look-up, an absent field and an empty string are all skipped alike. Being a set,
    // the result holds one name when two fields refer to the same Secret.
    if (name && *name && !(*name)->empty()) out.insert(**name);
  }
  return out;
}

Result<json> ToContent(const v1::MVInstance& instance) {
  auto content = mv::json::ToValue(instance);
  if (!content) return Err(Wrap(content.error(), "Failed to convert mvInstance object to entity"));
  return content;
}

// Gives kind/namespace/name, for example "Secret/ns1/db-admin", for use in log and error texts.
std::string ObjectText(const kube::Unstructured& u) {
  return u.GetKind() + "/" + u.GetMetadata().namespace_ + "/" + u.GetMetadata().name;
}

}  // namespace

// The second initialiser reads the member config_, since the parameter has been moved from by
// then. This relies on config_ being declared before drivers_ in the class, as members are
// initialised in declaration order.
Manager::Manager(Config config)
    : config_(std::move(config)), drivers_(config_.drivers != nullptr ? *config_.drivers : maravels::Default()) {}

// Runs a first pass at once and then one per tick until the context ends. A failed pass is logged
// and does not end the loop, so the method itself returns success.
Result<void> Manager::Run(const Context& ctx) {
  const log::Logger& log = Logger();
  com::Ticker ticker(ctx, std::chrono::duration_cast<com::Clock::Duration>(config_.interval));
  do {
    // Asked for again on each pass, so an id that is not available at start-up is picked up by a
    // later one.
    const std::string infra_id = config_.infra_id ? config_.infra_id() : std::string();
    if (infra_id.empty()) {
      log.Info("Failed to get infra id of BXR");
      // In a do-while loop this jumps to the condition, so it waits for the next tick rather than
      // spinning.
      continue;
    }
    if (auto r = processOrphanBXRInstances(ctx, infra_id); !r) {
      log.Error(r.error(), "Failed to process orphan bxr instances");
    } else {
      log.Info("Finished processing orphan instances for bxr solutions");
    }
  } while (ticker.Next(ctx));
  log.Info("Stopped processing recovery");
  ticker.Stop();
  return {};
}

// One pass over the clusters. A cluster that fails is recorded and the walk goes on, so one broken
// cluster does not hold up the others; the collected errors are joined at the end.
Result<void> Manager::processOrphanBXRInstances(const Context& ctx, const std::string& infra_id) {
  const log::Logger& log = Logger();
  v1::MVInstanceList list;
  if (auto r = config_.k8s_client->List(ctx, list); !r) {
    // Without the list every controlled cluster is a candidate; the entity
    // look-ups below keep the living ones.
    log.Error(r.error(), "Failed to list mvInstances");
    // Replaces whatever the failed call left behind with an empty list, so that the loops below
    // can run unchanged.
    list.items.emplace();
  }
  log.V(1).Info("Get mvInstance CRs", "mvInstance", static_cast<int64_t>(list.Items().size()));
  std::set<std::string> known;
  for (const v1::MVInstance& instance : list.Items()) {
    // The cast gives null for a driver of another class and for a null pointer alike. Uids of
    // instances with other solution types therefore stay out of the set, and a cluster naming one
    // goes through the platform look-up.
    if (dynamic_cast<const maravels::bxr::Solution*>(drivers_.Get(instance.spec.solution_type)) != nullptr) {
      known.insert(instance.metadata.uid);
    }
  }

  std::vector<Error> errs;
  for (const maravels::core::Solution* driver : drivers_.List()) {
    if (dynamic_cast<const maravels::bxr::Solution*>(driver) == nullptr) continue;
    const meta::GroupVersionKind gvk = driver->MainGVK();
    // A driver that names no main kind has no clusters to list.
    if (gvk.kind.empty()) continue;
    const std::string type = driver->Type();
    log.V(1).Info("Process solution", "solution", type, "gvk", gvk.String());
    auto clusters = listCRsOfGVK(ctx, gvk);
    if (!clusters) {
      log.Info("Failed to list bxr db cluster resources, skip this solution", "solution", type, "gvk", gvk.String(),
               "error", clusters.error());
      // A solution that cannot be listed is logged and left for the next pass; it does not add to
      // the joined error.
      continue;
    }
    for (const kube::Unstructured& cluster : *clusters) {
      const meta::ObjectMeta& md = cluster.GetMetadata();
      // Without a controller reference there is no lost uid to look up, so nothing can be decided
      // about the cluster.
      auto ref = eventhandler::GetControllerOf(cluster);
      if (!ref) {
        log.Info("Failed to get BXR CR's owner reference, skip this BXR CR", "kind", gvk.kind, "namespace",
                 md.namespace_, "name", md.name);
        continue;
      }
      // Spares a platform request for clusters whose instance was in the list.
      if (known.contains(ref->uid)) continue;
      auto controller = lookUpController(ctx, ref->uid);
      if (!controller) {
        // A look-up that failed has not shown the instance to be gone, so the cluster is left
        // alone in this pass.
        errs.push_back(
            Wrap(controller.error(), "failed to look up the mvInstance RDE of BXR CR " + ObjectText(cluster)));
        continue;
      }
      if (controller->lives) {
        log.V(1).Info("Skip BXR CR because its mvInstance RDE still exists", "kind", gvk.kind, "namespace",
                      md.namespace_, "name", md.name, "rdeID", ref->uid);
        continue;
      }
      log.Info("Find orphan BXR CR", "kind", gvk.kind, "namespace", md.namespace_, "name", md.name);
      // The pointer refers into the local controller result, which outlives the call; the callee
      // copies the entity before changing it.
      auto recovered = recoverOrphanBXRInstance(ctx, type, infra_id, cluster, *ref,
                                                controller->pending ? &*controller->pending : nullptr);
      if (!recovered) {
        log.Error(recovered.error(), "Failed to recover orphan BXR CR", "kind", gvk.kind, "namespace", md.namespace_,
                  "name", md.name);
        errs.push_back(recovered.error());
      } else if (*recovered) {
        log.Info("Finished recovering mvInstance", "id", (*recovered)->metadata.uid, "kind", gvk.kind, "namespace",
                 md.namespace_, "name", md.name);
      }
    }
  }
  if (auto joined = com::JoinErrors(errs)) return Err(*joined);
  return {};
}

// Sorts a controller uid into three cases: lives is set for an instance to leave alone, pending
// holds a recovery to resume, and neither is set when the platform answers 404. Other failures
// come back as errors.
Result<Manager::Controller> Manager::lookUpController(const Context& ctx, const std::string& uid) {
  auto entity = config_.rde_client->GetDefinedEntity(ctx, uid);
  if (!entity) {
    // Only the platform's answer that the entity does not exist is an
    // absence: a refused read (403) may hide a living instance, which a
    // recovery would then duplicate.
    const tzlclient::Error* rec = tzlclient::AsPlatformError(entity.error());
    if (rec != nullptr && rec->MajorErrorCode == 404) return Controller{};
    return Err(rde::adapter::FromTZLError(InstanceGK(), uid, "", entity.error()));
  }
  // An unfinished recovery is no instance yet: the recovery resumes with it,
  // whatever infrastructure id it was made under.
  if (entity->EntityState == tzlclient::kEntityStatePreCreated && HasLabel(*entity, kLabelRecovered)) {
    return Controller{.pending = std::move(*entity)};
  }
  return Controller{.lives = true};
}

// Lists the clusters of one kind, leaving out those already being deleted, since recovering them
// would make an instance for something about to vanish.
Result<std::vector<kube::Unstructured>> Manager::listCRsOfGVK(const Context& ctx, const meta::GroupVersionKind& gvk) {
  // The list kind is the item kind plus "List", so "Foo" is asked for as "FooList".
  kube::UnstructuredList list(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
  if (auto r = config_.k8s_client->List(ctx, list); !r) return Err(r.error());
  std::vector<kube::Unstructured> out;
  for (kube::Unstructured& u : list.items) {
    if (u.GetMetadata().deletion_timestamp) continue;
    // The recovery later reads the kind from the object itself, for the fresh read and for the new
    // instance's resource, so an item that lacks it is completed here.
    if (u.GetKind().empty()) u.SetGroupVersionKind(gvk);
    out.push_back(std::move(u));
  }
  return out;
}

// Recovers one cluster. Returns the new instance, an empty optional when there is rightly nothing
// to do, or an error when the attempt failed. Everything up to the collection of additional
// resources only reads and checks; writes start with the creation of the entity.
Result<std::optional<v1::MVInstance>> Manager::recoverOrphanBXRInstance(const Context& ctx, const std::string& type,
                                                                       const std::string& infra_id,
                                                                       const kube::Unstructured& cluster,
                                                                       const meta::OwnerReference& lost,
                                                                       const DefinedEntity* pending) {
  const log::Logger& log = Logger();
  const meta::ObjectMeta& md = cluster.GetMetadata();
  const std::string kind = cluster.GetKind();
  // The organisation is mandatory because it narrows the search for an existing entity and is the
  // tenant a new one is created in.
  if (!HasAnnotation(cluster, rde::adapter::kAnnotationOrgID)) {
    return Err("Failed to get Org ID in the annotations of BXR CR(" + kind + "/" + md.namespace_ + "/" + md.name + ")");
  }
  const std::string org_id = Annotation(cluster, rde::adapter::kAnnotationOrgID);
  // The owner is optional: with an empty id the handover step below is skipped.
  const std::string owner_id = Annotation(cluster, rde::adapter::kAnnotationEntityOwnerID);
  const std::string owner_name = Annotation(cluster, rde::adapter::kAnnotationEntityOwnerName);

  Result<std::vector<DefinedEntity>> found = std::vector<DefinedEntity>();
  if (pending != nullptr) {
    // The controller uid has already led to the exact entity, so no search is needed.
    found->push_back(*pending);
  } else {
    found = findMVInstancesByName(ctx, infra_id, type, org_id, md.name);
    // A recovery made under an earlier infrastructure id that stopped before
    // the cluster was handed over is found by the lost instance's uid it
    // carries.
    if (found && found->empty()) found = findUnfinishedRecoveries(ctx, type, org_id, md.name, lost.uid);
  }
  if (!found) return Err(found.error());
  // With several matches there is no telling which entity belongs to the cluster, so none is
  // touched.
  if (found->size() > 1) {
    return Err("Found " + std::to_string(found->size()) + " mvInstance RDEs with solution: " + type +
               ", org: " + org_id + ", name: " + md.name);
  }
  std::optional<DefinedEntity> candidate;
  if (found->size() == 1) candidate = std::move(found->front());
  const std::string candidate_id = candidate ? candidate->ID : "";
  if (candidate) {
    // This check and the next matter for the search by name, which returns entities in whatever
    // state they are. A pending entity and the results of findUnfinishedRecoveries have passed
    // both tests already.
    if (candidate->EntityState != tzlclient::kEntityStatePreCreated) {
      log.Info("No need to recover because mvInstance RDE binding to this BXR CR is not PRE_CREATED", "rdeID",
               candidate_id, "kind", kind, "ns", md.namespace_, "name", md.name);
      return std::optional<v1::MVInstance>();
    }
    if (!HasLabel(*candidate, kLabelRecovered)) {
      log.Info("Skip recovering instance because there is one mvInstance RDE binding to this BXR CR but it does "
               "not have the recovered label",
               "rdeID", candidate_id, "kind", kind, "ns", md.namespace_, "name", md.name);
      return std::optional<v1::MVInstance>();
    }
    const std::string entity_owner = candidate->Owner ? candidate->Owner->ID : "";
    // Two owners are acceptable: the one recorded on the cluster, when an earlier attempt got past
    // the handover, and this client's own user, when it stopped before. With "u1" on the cluster
    // and "svc" as the client's user, an entity owned by "u2" is refused.
    if (entity_owner != owner_id && entity_owner != config_.rde_client->User().ID) {
      const std::string owner_text =
          candidate->Owner ? "{" + candidate->Owner->ID + " " + candidate->Owner->Name + "}" : "<nil>";
      return Err("Failed to recover instance(" + md.namespace_ + "/" + kind + "/" + md.name + ") because the owner(" +
                 owner_text + ") of mvInstance RDE(" + candidate_id + ") can not match BXR CR(" + owner_id + ")");
    }
  }

  // The cluster came from a list taken at the start of the pass and may have changed since, so it
  // is read again. From here on the fresh copy supplies the spec and receives the owner change.
  kube::Unstructured current(cluster.GroupVersionKind());
  if (auto r = config_.k8s_client->Get(ctx, {.namespace_ = md.namespace_, .name = md.name}, current); !r) {
    if (IsNotFound(r.error())) {
      log.V(1).Info("Skip recovering instance because the bxr cr has been deleted now", "rdeID", candidate_id,
                    "kind", kind, "ns", md.namespace_, "name", md.name);
      return std::optional<v1::MVInstance>();
    }
    return Err("Failed to recover instance(" + md.namespace_ + "/" + kind + "/" + md.name + "), error " +
               r.error().Message());
  }
  if (current.GetMetadata().deletion_timestamp) {
    log.V(1).Info("Skip recovering instance because the bxr cr is being deleted", "rdeID", candidate_id, "kind", kind,
                  "ns", md.namespace_, "name", md.name);
    return std::optional<v1::MVInstance>();
  }
  // Found by name a moment after the list: only while its controller record
  // still names the lost instance is it that instance's orphan (the orphan
  // gone and a namesake's cluster made since is another's to keep).
  if (auto now = eventhandler::GetControllerOf(current); !now || now->uid != lost.uid) {
    log.V(1).Info("Skip recovering instance because the bxr cr has another controller now", "rdeID", candidate_id,
                  "kind", kind, "ns", md.namespace_, "name", md.name);
    return std::optional<v1::MVInstance>();
  }
  log.Info("Process BXR CR", "kind", kind, "namespace", md.namespace_, "name", md.name);

  AdditionalResources extra = collectAdditionalResources(ctx, lost, md.namespace_, SecretNames(current));
  {
    std::string entries = "[";
    // The text starts as "[" with length 1, so a comma is added from the second entry on: two
    // entries a and b give "[a,b]".
    for (const auto& e : extra.entries) entries += (entries.size() > 1 ? "," : "") + e.Content().dump();
    log.V(1).Info("Collected additional resources", "resources", log::RawJson{entries + "]"}, "crKind", kind,
                  "namespace", md.namespace_, "crName", md.name);
  }
  // Takes over the entries; extra.owned stays intact for the owner changes below.
  v1::MVInstance instance = buildInstance(type, infra_id, current, lost, std::move(extra.entries));

  DefinedEntity entity;
  if (candidate) {
    // The stored content of a reused entity is not kept: the final update replaces it with the
    // instance just built.
    entity = std::move(*candidate);
    log.V(1).Info("Re-use existing mvInstance RDE", "solution", type, "org", org_id, "name", md.name, "id", entity.ID);
  } else {
    // The entity has to exist before any reference is moved, because its ID becomes the uid those
    // references name. This first content is therefore still without a uid.
    auto content = ToContent(instance);
    if (!content) return Err(content.error());
    entity.Name = instance.metadata.name;
    entity.EntityType = std::string(kInstanceWriteType);
    entity.Entity = tzlclient::JSONObject(std::move(*content));
    auto id = config_.rde_client->CreateDefinedEntityWithTenantContext(ctx, std::string(kInstanceWriteType), entity,
                                                                       org_id);
    if (!id) {
      log.Error(id.error(), "Failed to create mvInstance RDE", "mvi", instance.metadata.name);
      return Err(id.error());
    }
    entity.ID = *id;
    log.V(1).Info("Created mvInstance RDE", "solution", type, "org", org_id, "name", md.name, "id", entity.ID);
  }
  // Must come before the updateOwnerRef calls, which take the new controller's uid from this
  // instance.
  instance.metadata.uid = entity.ID;

  // The additional resources go before the cluster. If one of them fails for good, the cluster
  // still names its old controller, and a later pass sees it as an orphan again.
  for (kube::Unstructured& obj : extra.owned) {
    auto r = retry(ctx, [&] { return updateOwnerRef(ctx, obj, instance); },
                   [&](const Error& err) {
                     log.Error(err, "Failed to update additional resource's owner reference", "resource",
                               ObjectText(obj), "owner_name", instance.metadata.name, "owner_uid", entity.ID);
                   });
    if (!r) return Err(r.error());
    log.V(1).Info("Updated additional resource's owner reference", "kind", obj.GetKind(), "name",
                  obj.GetMetadata().name, "ns", obj.GetMetadata().namespace_);
  }
  // From this point the cluster names the new entity, so a pass that finds the work unfinished
  // reaches it through lookUpController as pending.
  if (auto r = retry(ctx, [&] { return updateOwnerRef(ctx, current, instance); },
                     [&](const Error& err) {
                       log.Error(err, "Failed to update BXR CR's owner reference", "solution", type, "org", org_id,
                                 "name", md.name, "new_owner_uid", entity.ID);
                     });
      !r) {
    return Err(r.error());
  }
  log.V(1).Info("Updated BXR CR's owner reference", "id", entity.ID, "kind", kind, "namespace", md.namespace_, "name",
                md.name);

  // Done before the final content is built, because handOver may add annotations to the instance
  // that have to be stored with it.
  if (!owner_id.empty()) {
    if (auto r = handOver(ctx, entity, instance, owner_id, owner_name); !r) return Err(r.error());
  }

  // Converted again because the instance has gained its uid, and perhaps annotations, since the
  // first conversion.
  auto content = ToContent(instance);
  if (!content) return Err(content.error());
  entity.Entity = tzlclient::JSONObject(std::move(*content));
  // A reused entity may carry the tag of an earlier read. It is cleared so that the update is not
  // tied to that revision.
  entity.SetETag("");
  std::optional<DefinedEntity> stored;
  if (auto r = retry(ctx,
                     [&]() -> Result<void> {
                       auto u = config_.rde_client->UpdateDefinedEntity(ctx, entity);
                       if (!u) return Err(u.error());
                       // Set on the one path that returns success, so stored holds a value
                       // whenever the retry has succeeded.
                       stored = std::move(*u);
                       return {};
                     },
                     [](const Error&) {});
      !r) {
    return Err(Wrap(r.error(), "Failed to update mvInstance RDE's uid"));
  }
  // Resolving is the last step: a run that fails earlier returns before it and leaves the entity
  // for a later pass to resume. If the update's answer carries no ID, the known one is used.
  if (auto r = config_.rde_client->ResolveDefinedEntity(ctx, stored->ID.empty() ? entity.ID : stored->ID); !r) {
    return Err(r.error());
  }
  return std::optional<v1::MVInstance>(std::move(instance));
}

// Gives the entity to the user recorded on the cluster. If the platform refuses because that user
// no longer exists, the recovery goes on without the handover and the instance keeps the former
// owner in annotations. Both entity and instance are changed in place, and the caller's final
// update builds on them.
Result<void> Manager::handOver(const Context& ctx, DefinedEntity& entity, v1::MVInstance& instance,
                               const std::string& owner_id, const std::string& owner_name) {
  const log::Logger& log = Logger();
  entity.Owner = rde::client::Reference{.ID = owner_id};
  bool gone = false;
  auto r = retry(
      ctx,
      [&]() -> Result<void> {
        auto content = ToContent(instance);
        if (!content) return Err(content.error());
        entity.Entity = tzlclient::JSONObject(std::move(*content));
        entity.SetETag("");
        auto u = config_.rde_client->UpdateDefinedEntity(ctx, entity);
        if (!u) {
          // The refusal is recognised by its code within the message text. Any other error is
          // returned and so retried.
          if (u.error().Message().find(kOwnerGone) == std::string::npos) return Err(u.error());
          log.Info("Failed to update mvInstance RDE's owner because RDE's owner's user does not exist, skip",
                   "solution", instance.spec.solution_type, "org", Annotation(instance, rde::adapter::kAnnotationOrgID),
                   "name", instance.metadata.name, "userID", owner_id, "userName", owner_name, "error", u.error());
          // Falls through to a success result, which ends the retry: asking again would not bring
          // the user back.
          gone = true;
        }
        return {};
      },
      [](const Error&) {});
  if (!r) return Err(r.error());
  if (gone) {
    auto& a = instance.metadata.annotations;
    a[std::string(kAnnotationOriginalEntityOwnerID)] = owner_id;
    // The name is informational and may be missing on the cluster, in which case no empty
    // annotation is written.
    if (!owner_name.empty()) a[std::string(kAnnotationOriginalEntityOwnerName)] = owner_name;
    // Without this the caller's final update would send the refused owner again.
    entity.Owner.reset();
    return {};
  }
  log.V(1).Info("Updated mvInstance RDE owner", "solution", instance.spec.solution_type, "name",
                instance.metadata.name, "id", entity.ID);
  return {};
}

// Builds the instance from the cluster as it is now. Of the cluster it takes the name, API
// version, kind and spec; its other metadata and its status are not carried over. The uid stays
// unset because the entity that supplies it may not exist yet.
v1::MVInstance Manager::buildInstance(const std::string& type, const std::string& infra_id,
                                      const kube::Unstructured& cluster, const meta::OwnerReference& lost,
                                      std::vector<kube::Unstructured> entries) const {
  v1::MVInstance instance;
  instance.type_meta.api_version = v1::MVInstanceGVK.group + "/" + v1::MVInstanceGVK.version;
  instance.type_meta.kind = v1::MVInstanceGVK.kind;
  instance.metadata.name = cluster.GetMetadata().name;
  // This is the time of the recovery, not the age of the cluster.
  instance.metadata.creation_timestamp = Time::Now();
  // The original-id annotation and the recovered label are what findUnfinishedRecoveries searches
  // and filters by, so changing either here means changing it there too.
  instance.metadata.annotations[std::string(kAnnotationOriginalID)] = lost.uid;
  instance.metadata.annotations[std::string(rde::adapter::kAnnotationInfraID)] = infra_id;
  instance.metadata.labels[std::string(kLabelRecovered)] = "";
  instance.spec.solution_type = type;
  kube::Unstructured resource;
  resource.SetAPIVersion(cluster.GetAPIVersion());
  resource.SetKind(cluster.GetKind());
  const json& content = cluster.Content();
  // A cluster without a spec yields an empty object, so the field is present in either case.
  resource.MutableContent()["spec"] = content.contains("spec") ? content["spec"] : json::object();
  instance.spec.resource = std::move(resource);
  instance.spec.additional_resources = std::move(entries);
  return instance;
}

// Finds the entities of this infrastructure with the given name and solution type. State and label
// are not filtered here, as the caller has to tell a finished instance from a resumable one.
Result<std::vector<DefinedEntity>> Manager::findMVInstancesByName(const Context& ctx, const std::string& infra_id,
                                                                 const std::string& type, const std::string& org_id,
                                                                 const std::string& name) {
  return findMVInstances(ctx, {{"entity.metadata.annotations.tzl-mv-meta/infra-id", infra_id},
                               {"entity.metadata.name", name},
                               {"entity.spec.solutionType", type}},
                         org_id);
}

// Matches on the lost uid instead of the infrastructure id, so a recovery begun under another id
// is found as well.
Result<std::vector<DefinedEntity>> Manager::findUnfinishedRecoveries(const Context& ctx, const std::string& type,
                                                                    const std::string& org_id, const std::string& name,
                                                                    const std::string& lost_uid) {
  auto found = findMVInstances(ctx,
                               {{"entity.metadata.annotations." + std::string(kAnnotationOriginalID), lost_uid},
                                {"entity.metadata.name", name},
                                {"entity.spec.solutionType", type}},
                               org_id);
  if (!found) return found;
  // Drops what is not resumable: entities past PRE_CREATED and those without the recovered label.
  // An empty result leads the caller to create a new entity.
  std::erase_if(*found, [](const DefinedEntity& e) {
    return e.EntityState != tzlclient::kEntityStatePreCreated || !HasLabel(e, kLabelRecovered);
  });
  return found;
}

// Shared query behind both searches. The filters go to the platform, while organisation and
// conflict mark are checked here on the answer.
Result<std::vector<DefinedEntity>> Manager::findMVInstances(const Context& ctx, const tzlclient::FilterMap& filters,
                                                           const std::string& org_id) {
  auto listed = config_.rde_client->ListDefinedEntities(ctx, std::string(kInstanceListType), filters);
  if (!listed) {
    std::string text;
    // Joins the filters with single spaces, so two of them read "map[k1:v1 k2:v2]" in the message.
    for (const auto& [k, v] : filters) text += (text.empty() ? "" : " ") + k + ":" + v;
    return Err(Error::WithCause("Failed to list mvInstance entities by filter: map[" + text + "] " +
                                    rde::adapter::FromTZLError(InstanceGK(), "", "", listed.error()).Message(),
                                listed.error()));
  }
  std::vector<DefinedEntity> out;
  for (DefinedEntity& e : *listed) {
    // An entity without an organisation is compared as an empty string and so fails to match a
    // named one. Conflict-marked entities are dropped before the caller counts matches, so they do
    // not make a name look ambiguous.
    if ((e.Org ? e.Org->ID : "") != org_id || ConflictMarked(e)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Gathers two overlapping sets: owned holds the configs and Secrets whose controller is the lost
// instance and whose reference must move, entries holds the reduced descriptions that go into the
// new instance's spec. A list call that fails adds nothing to either.
AdditionalResources Manager::collectAdditionalResources(const Context& ctx, const meta::OwnerReference& lost,
                                                        const std::string& ns,
                                                        const std::set<std::string>& secret_names) {
  AdditionalResources out;
  auto controlled = [&](const kube::Unstructured& u) {
    auto ref = eventhandler::GetControllerOf(u);
    return ref && ref->uid == lost.uid;
  };
  runtime::ListOptions opts;
  // Kubernetes owner references do not cross namespaces, so the cluster's own namespace is enough.
  opts.namespace_ = ns;
  kube::UnstructuredList configs(kDatabaseConfigList);
  if (config_.k8s_client->List(ctx, configs, opts)) {
    for (kube::Unstructured& u : configs.items) {
      if (!controlled(u)) continue;
      if (u.GetKind().empty()) u.SetGroupVersionKind({kDatabaseConfigList.group, kDatabaseConfigList.version, "DatabaseConfig"});
      const json& c = u.Content();
      // Without params the entry carries an explicit null rather than leaving the field out.
      json params = c.contains("spec") && c["spec"].is_object() && c["spec"].contains("params") ? c["spec"]["params"]
                                                                                                  : json(nullptr);
      auto entry = kube::Unstructured::FromTree({{"apiVersion", u.GetAPIVersion()},
                                                 {"kind", u.GetKind()},
                                                 {"metadata", {{"name", u.GetMetadata().name}}},
                                                 {"spec", {{"params", params}}}});
      if (entry) out.entries.push_back(std::move(*entry));
      // Has to follow the building of the entry, which reads from u before it is moved away. The
      // config changes owner even if no entry could be made.
      out.owned.push_back(std::move(u));
    }
  }
  std::vector<kube::Unstructured> secret_entries;
  kube::UnstructuredList secrets(kSecretList);
  if (config_.k8s_client->List(ctx, secrets, opts)) {
    for (kube::Unstructured& u : secrets.items) {
      if (!controlled(u)) continue;
      if (u.GetKind().empty()) u.SetGroupVersionKind({"", "v1", "Secret"});
      // Only Secrets the cluster's spec refers to are described in the instance; the rest just
      // change owner. With "admin" and "tls" both controlled and only "admin" referred to, entries
      // gains one item and owned gains two.
      if (secret_names.contains(u.GetMetadata().name)) {
        // Name and type information are enough here: the Secret's data is not copied into the
        // entity.
        json tree = {{"apiVersion", u.GetAPIVersion()},
                     {"kind", u.GetKind()},
                     {"metadata", {{"name", u.GetMetadata().name}}}};
        const json& c = u.Content();
        // Written only when it is literally true, so an absent or false flag leaves no trace in
        // the entry.
        if (c.contains("immutable") && c["immutable"] == true) tree["immutable"] = true;
        if (auto entry = kube::Unstructured::FromTree(std::move(tree))) out.entries.push_back(std::move(*entry));
      }
      out.owned.push_back(std::move(u));
    }
  }
  return out;
}

// Makes owner the controller of obj by a read, a change and a write. Since it is called through
// retry, each attempt starts from a fresh read, so an update refused over a stale resource version
// can succeed next time.
Result<void> Manager::updateOwnerRef(const Context& ctx, kube::Unstructured& obj, const v1::MVInstance& owner) {
  // Copied first, because the read below overwrites obj, including the fields that identify it.
  const meta::GroupVersionKind gvk = obj.GroupVersionKind();
  const std::string ns = obj.GetMetadata().namespace_;
  const std::string name = obj.GetMetadata().name;
  if (auto r = config_.k8s_client->Get(ctx, {.namespace_ = ns, .name = name}, obj); !r) {
    Logger().Error(r.error(), "Failed to get CR", "kind", gvk.kind, "ns", ns, "name", name);
    return Err(r.error());
  }
  if (obj.GetKind().empty()) obj.SetGroupVersionKind(gvk);
  if (auto r = eventhandler::SetControllerReference(owner, obj, *config_.scheme); !r) return Err(r.error());
  return config_.k8s_client->Update(ctx, obj);
}

// Runs fn under the configured backoff and treats every error as worth another attempt. An outcome
// that should not be repeated must therefore be returned as success, as handOver does. on_failure
// is called once per failed attempt, not once at the end.
Result<void> Manager::retry(const Context& ctx, const std::function<Result<void>()>& fn,
                            const std::function<void(const Error&)>& on_failure) {
  return com::RetryOnError(ctx, config_.backoff, [](const Error&) { return true; },
                           [&]() -> Result<void> {
                             auto r = fn();
                             if (!r) on_failure(r.error());
                             return r;
                           });
}

}  // namespace mv::recovery
