#include "rde/adapter/mvprovisioning/mvprovisioning.h"

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/provisioning.h"
#include "rde/adapter/admission/admission.h"

namespace mv::rde::adapter::mvprovisioning {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(std::string cluster_id, std::string tenant_org_id, client::Client& rdecli, Duration watch_interval,
               std::string target_namespace)
    : Base(shape::KindOf<v1alpha1::MVProvisioning>(v1alpha1::MVProvisioningGVK, "mvProvisioning", "0.1.2"), rdecli,
           watch_interval),
      cluster_id_(std::move(cluster_id)),
      tenant_org_id_(std::move(tenant_org_id)),
      target_namespace_(std::move(target_namespace)) {
  // The provisioning controller's deletion needs no secure values.
  full_forms_.Set(admission::DecryptFunc(full_forms_.Tasks()), /*listed_deletions=*/true);
  // The operator creates the provisionings: another user's of the name is
  // none of them, and of its own one name holds one.
  holders_.SplitNamesakes(/*fixed_namespace=*/true);
}

std::shared_ptr<Client> New(std::string cluster_id, std::string tenant_org_id, client::Client& rdecli,
                            Duration watch_interval, std::string target_namespace) {
  return std::make_shared<Client>(std::move(cluster_id), std::move(tenant_org_id), rdecli, watch_interval,
                                  std::move(target_namespace));
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  // The tenant role's provisionings are the operator's; the provider's are
  // its own organisation's, the "Bexar Hub" one its administrator's. One the
  // operator's record holds by its name stays the operator's under another
  // session user of its organisation: the record is the operator's alone.
  auto recorded = holders_.NameRecords(ctx);
  if (!recorded) return Err(Wrap(recorded.error(), "failed to read the holders of provisionings"));
  const std::string org = rdecli_.Org().ID;
  return ListConverted(ctx, {.scope = shape::ClusterScope(cluster_id_),
                             .ns = target_namespace_,
                             .written_by = [&](const shape::DefinedEntity& e) {
                               return client::OwnedBySession(rdecli_, e) ||
                                      (tenant_org_id_.empty() && shape::OfTheProvider(e)) ||
                                      (recorded->contains(e.ID) && e.Org && !org.empty() && e.Org->ID == org);
                             }});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> Client::ensureGrant(const Context& ctx, const std::string& id, const std::string& name) {
  if (tenant_org_id_.empty()) return {};
  auto grants = rdecli_.GetEntityAccessControlGrants(ctx, id);
  if (!grants) return Err(TZLError(id, name, grants.error(), Access::kRead));
  for (const auto& g : *grants) {
    if (g.GrantType == tzlclient::kMembershipAccessControlGrant && g.AccessLevelID == tzlclient::kAccessLevelReadOnly &&
        g.MemberID == tenant_org_id_) {
      return {};
    }
  }
  auto made = rdecli_.CreateEntityAccessControlGrant(ctx, id, std::string(tzlclient::kMembershipAccessControlGrant),
                                                     std::string(tzlclient::kAccessLevelReadOnly), tenant_org_id_);
  if (!made) return Err(TZLError(id, name, made.error(), Access::kWrite));
  return {};
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  SetMeta(obj);
  SetClusterRef(obj, cluster_id_, "");
  auto content = Content(obj);
  if (!content) return Err(content.error());
  const std::string name = obj.GetName();

  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  if (auto absent = CheckAbsent(obj, **listed); !absent) {
    // A create whose grant failed leaves its entity behind, and the retry
    // lands here: the grant is made sure of before the create counts as done.
    for (const ObjectPtr& o : (*listed)->Items) {
      if (o->GetNamespace() == obj.GetNamespace() && o->GetName() == name) {
        if (auto g = ensureGrant(ctx, o->GetMetadata().uid, name); !g) return g;
      }
    }
    return absent;
  }

  auto created = CreateOnce(ctx, CreateKeyFor(name, shape::ClusterScope(cluster_id_), ""), std::move(*content));
  if (!created) return Err(created.error());
  if (!tenant_org_id_.empty()) {
    auto made =
        rdecli_.CreateEntityAccessControlGrant(ctx, created->ID, std::string(tzlclient::kMembershipAccessControlGrant),
                                               std::string(tzlclient::kAccessLevelReadOnly), tenant_org_id_);
    if (!made) return Err(TZLError(created->ID, name, made.error(), Access::kWrite));
  }
  return TakeCreated(obj, *created, target_namespace_);
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  return HashCheckedUpdate(ctx, obj, [this](const Context& c, const DefinedEntity& e) { return convert(c, e); });
}

Result<void> Client::Delete(const Context& ctx, const kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  return DirectDelete(ctx, obj);
}

}  // namespace mv::rde::adapter::mvprovisioning
