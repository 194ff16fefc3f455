/*
 * Ties backups to entities of one cluster: the constructor hands kind, cluster id and namespace to
 * WorkloadKind and keeps just the cluster name for Create. Create runs in a fixed order: stamp the
 * cluster, turn the object into content, check the name against a listing, create the entity, then
 * let TakeCreated bring the result back into the caller's object. NamedObjects is separate from
 * the client and builds a per-driver lookup of engine backups.
 */
#include "rde/adapter/mvbackup/mvbackup.h"

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup.h"
#include "maravels/legacy/solution.h"

namespace mv::rde::adapter::mvbackup {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(std::string cluster_id, std::string cluster_name, std::string target_namespace,
               Duration watch_interval, client::Client& rdecli)
    : WorkloadKind(shape::KindOf<v1alpha1::MVBackup>(v1alpha1::MVBackupGVK, "mvBackup", "0.1.0"), rdecli,
                   watch_interval, std::move(cluster_id), std::move(target_namespace)),
      cluster_name_(std::move(cluster_name)) {}

std::shared_ptr<Client> New(std::string cluster_id, std::string cluster_name, std::string target_namespace,
                            Duration watch_interval, client::Client& rdecli) {
  return std::make_shared<Client>(std::move(cluster_id), std::move(cluster_name), std::move(target_namespace),
                                  watch_interval, rdecli);
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  // Must come before Content, since the content is built from obj and would otherwise lack the
  // cluster id by which listings pick this cluster's backups.
  SetClusterRef(obj, cluster_id_, cluster_name_);
  auto content = Content(obj);
  if (!content) return Err(content.error());
  const std::string owner = Annotation(obj, kAnnotationEntityOwnerID);
  const client::CreateKey key = CreateKeyFor(obj.GetName(), shape::ClusterScope(cluster_id_),
                                             Annotation(obj, v1alpha1::kAnnotationEngineBackupUID));

  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  // Sees the same key and owner as CreateEntity below, so an earlier try whose hand-over was
  // refused can be taken up rather than refused as a duplicate.
  if (auto r = CheckAbsent(obj, **listed, &key, owner); !r) return r;

  auto created = CreateEntity(ctx, key, std::move(*content), owner);
  if (!created) return Err(created.error());
  return TakeCreated(obj, *created, target_namespace_);
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns) {
  return shape::PerDriver(drivers, std::move(ns),
                          [](const maravels::core::Solution& s, const std::string& in, const std::string& name) {
                            // A driver that is not a legacy solution yields nullopt, so it
                            // contributes no backup.
                            const auto* d = dynamic_cast<const maravels::legacy::Solution*>(&s);
                            return d == nullptr ? std::nullopt : d->BuildBackup({in, name}, {});
                          });
}

}  // namespace mv::rde::adapter::mvbackup
