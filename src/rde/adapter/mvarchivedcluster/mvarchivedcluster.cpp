#include "rde/adapter/mvarchivedcluster/mvarchivedcluster.h"

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "maravels/bxr/solution.h"

namespace mv::rde::adapter::mvarchivedcluster {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra)
    : OrgKind(shape::KindOf<v1alpha1::MVArchivedCluster>(v1alpha1::MVArchivedClusterGVK, "mvArchivedCluster", "0.1.0"),
              rdecli, watch_interval, std::move(infra), shape::View::kFullControlUsers, /*decrypt=*/false) {}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra) {
  return std::make_shared<Client>(rdecli, watch_interval, std::move(infra));
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  // Read before SetMeta strips them.
  const std::string owner = Annotation(obj, kAnnotationEntityOwnerID);
  const std::string org = Annotation(obj, kAnnotationOrgID);
  if (owner.empty() || org.empty()) return Err("owner or org cannot be found in entity");
  SetMeta(obj);
  SetInfraRef(obj, infra_ ? infra_() : "");
  auto content = Content(obj);
  if (!content) return Err(content.error());

  const std::string name = obj.GetName();
  // Made for the deleted instance: the archive of another instance of the
  // same name is another create, whose entity this one never takes up.
  const client::CreateKey key =
      CreateKeyFor(name, shape::InfraScope(infra_ ? infra_() : ""), Annotation(obj, v1alpha1::kAnnotationMVInstanceID),
                   org);
  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  if (auto r = CheckAbsent(obj, **listed, &key, owner); !r) return r;

  auto created = CreateOnce(ctx, key, std::move(*content), org);
  if (!created) return Err(created.error());
  // Always, also when the owner is the session's own user.
  created->Owner = tzlclient::Reference{owner, ""};
  auto owned = rdecli_.UpdateDefinedEntity(ctx, *created);
  if (!owned) return Err(TZLError(created->ID, name, owned.error(), Access::kWrite));

  // The caller gets its record whatever its grants; it is pushed only once
  // they are read, or a list that leaves it out would read as its deletion.
  bool unread = false;
  auto stored = ConvertOne(ctx, *owned, shape::Unread::kKeep, &unread);
  if (!stored) {
    logger_.Error(stored.error(), "Failed to convert defined entity to MVArchivedCluster");
    return Err(stored.error());
  }
  if (!*stored) return Err("failed to convert entity to object: entity " + owned->ID);
  kind_.assign(obj, **stored);
  if (!unread) Push(obj, false);
  return {};
}

Result<void> Client::Delete(const Context& ctx, const kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  std::unique_ptr<kube::Object> deleting = obj.Clone();
  deleting->GetMetadata().deletion_timestamp = Time::Now();
  // Update pushes what it did: the deletion when the entity went (no
  // finalizers), else the stored object with its deletion time. A second
  // push of the object as present would have the watch report a removed
  // archive as added again until the next list.
  return Update(ctx, *deleting);
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers) {
  return shape::PerDriver(drivers, "", [](const maravels::core::Solution& s, const std::string& in, const std::string& name) {
    const auto* d = dynamic_cast<const maravels::bxr::Solution*>(&s);
    return d == nullptr ? std::nullopt : std::optional(shape::NamedObject(d->ArchivedClusterGVK(), in, name));
  });
}

}  // namespace mv::rde::adapter::mvarchivedcluster
