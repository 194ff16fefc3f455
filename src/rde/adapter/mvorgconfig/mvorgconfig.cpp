#include "rde/adapter/mvorgconfig/mvorgconfig.h"

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "rde/adapter/admission/admission.h"

namespace mv::rde::adapter::mvorgconfig {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra,
               std::string system_namespace, std::string cluster_id)
    : Base(shape::KindOf<v1alpha1::MVOrgConfig>(v1alpha1::MVOrgConfigGVK, "mvOrgConfig", "0.1.3"), rdecli,
           watch_interval),
      infra_(std::move(infra)),
      system_namespace_(std::move(system_namespace)),
      cluster_id_(std::move(cluster_id)) {
  holders_.SplitNamesakes(/*fixed_namespace=*/!provider());
  // The provider role's are the operator's own, one per organisation.
  if (!provider()) types_ = &holders_.AddHoldings(std::string(shape::tables::kMVOrgConfigTypes));
  // Only the tenant role reads configurations in their full form, under the
  // entity's id: the controller records that id on what it steers, and the
  // content's own uid is its tenant's to write.
  if (!provider()) {
    full_forms_.Set(full_forms_.Stored({.secure_only = true, .keep_uid = true, .entity_required = true}));
  }
}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra,
                            std::string system_namespace, std::string cluster_id) {
  return std::make_shared<Client>(rdecli, watch_interval, std::move(infra), std::move(system_namespace),
                                  std::move(cluster_id));
}

void Client::SetTypeRecords(std::shared_ptr<const shape::ClusterRecords> records, shape::NamedObjectsFunc objects) {
  if (types_ != nullptr) types_->SetSeed(std::move(records), v1alpha1::MVOrgConfigGVK.GroupKind(), std::move(objects));
}

tzlclient::FilterMap Client::providerScope(const std::string& infra_id) const {
  // The configurations are the operator's writes: a tenant's entity of the
  // type (its infrastructure id and flags are content, its writer's) is none,
  // so it is neither read, written, marked as a duplicate nor in the way of
  // a create of the name.
  tzlclient::FilterMap scope = shape::InfraScope(infra_id);
  scope[std::string(kFilterOwner)] = rdecli_.User().ID;
  return scope;
}

void Client::stampProvider(kube::Object& obj) const {
  if (!provider() || cluster_id_.empty()) return;
  // The clean-up of configurations left for another infrastructure deletes
  // only this cluster's; without the id it can never tell them apart.
  SetClusterRef(obj, cluster_id_, "");
}

Result<std::unique_ptr<kube::Object>> Client::convert(const Context& ctx, const DefinedEntity& e) {
  std::unique_ptr<kube::Object> obj = Decode(ctx, e);
  if (!obj) return obj;
  std::string ns;
  if (shape::OfTheProvider(e)) {
    // Read afresh: the next list after a grant shows the organisation as
    // published, so a publisher grants each organisation once.
    auto kept = ApplyView(ctx, *obj, e, shape::View::kPublishedOrgs, /*afresh=*/true, shape::Unread::kLeaveOut);
    if (!kept) return Err(kept.error());
    if (!*kept) return std::unique_ptr<kube::Object>();
    ns = system_namespace_;
  } else {
    ns = meta::OrgNamespace(e.Org ? e.Org->ID : "");
  }
  admission::ApplyDefaults(*obj, e, provider() ? ns : "");
  return obj;
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  tzlclient::FilterMap scope;
  if (provider()) {
    const std::string infra_id = infra_();
    if (infra_id.empty()) return MakeList({});
    scope = providerScope(infra_id);
  } else {
    scope = shape::InfraScope(tzlclient::kFilterNotExist);
  }
  return ListConverted(
      ctx,
      {.scope = std::move(scope),
       .things = {.holdings = types_,
                  .wants = [](const DefinedEntity& e) -> std::vector<shape::HolderKey> {
                    const nlohmann::json* content = e.Entity.has_value() ? &e.Entity.value() : nullptr;
                    const nlohmann::json::json_pointer type("/spec/solutionType");
                    if (content == nullptr || !content->contains(type) || !content->at(type).is_string()) return {};
                    return {{meta::OrgNamespace(e.Org ? e.Org->ID : ""), content->at(type).get<std::string>()}};
                  },
                  .problem = [](const shape::HolderKey& k) { return shape::MaravelTypeProblem(k.name); },
                  .note = [](const DefinedEntity&, const shape::HolderKey& k) {
                    return shape::LeftAlone(
                        shape::kReasonHeldByAnother,
                        "maravel type " + k.name +
                            " of this organisation is configured by another MVOrgConfig; this one is left alone");
                  }},
       .convert = Each([this](const Context& c, const DefinedEntity& e) { return convert(c, e); })});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> Client::grantRead(const Context& ctx, const std::string& id, const std::string& name,
                               const std::string& org, bool once) {
  if (once) {
    auto grants = rdecli_.GetEntityAccessControlGrants(ctx, id);
    if (!grants) return Err(Wrap(TZLError(id, name, grants.error(), Access::kList), "failed to get entity acls"));
    for (const tzlclient::AccessControl& g : *grants) {
      if (g.MemberID == org && g.GrantType == tzlclient::kMembershipAccessControlGrant &&
          g.AccessLevelID == tzlclient::kAccessLevelReadOnly) {
        return {};
      }
    }
  }
  auto made = rdecli_.CreateEntityAccessControlGrant(ctx, id, std::string(tzlclient::kMembershipAccessControlGrant),
                                                     std::string(tzlclient::kAccessLevelReadOnly), org);
  if (!made) return Err(TZLError(id, name, made.error(), Access::kWrite));
  return {};
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  const bool system = obj.GetNamespace() == system_namespace_;
  const std::string grant_org = Annotation(obj, system ? kAnnotationTenantOrgID : kAnnotationOrgID);
  const std::string tenant_context = system ? "" : grant_org;
  SetMeta(obj);
  // The tenant role lists only configurations without an infrastructure id:
  // it stamps none, or its own creations would vanish from its lists.
  if (provider()) SetInfraRef(obj, infra_());
  stampProvider(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());
  const std::string name = obj.GetName();

  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  if (auto r = CheckAbsent(obj, **listed); !r) return r;

  const client::CreateKey key =
      CreateKeyFor(name, provider() ? providerScope(infra_()) : tzlclient::FilterMap{}, "", tenant_context);
  auto created = CreateOnce(ctx, key, std::move(*content), tenant_context);
  if (!created) return Err(created.error());
  if (!grant_org.empty()) {
    if (auto g = grantRead(ctx, created->ID, name, grant_org); !g) return g;
  }
  auto stored = convert(ctx, *created);
  // The entity exists all the same, and the retry takes it up; a success
  // without its uid would hand the caller a configuration it cannot name.
  if (!stored) {
    logger_.Error(stored.error(), "Failed to convert defined entity to MVOrgConfig");
    return Err(stored.error());
  }
  if (!*stored) return Err("failed to convert entity to object: entity " + created->ID + " (its grants are not read)");
  kind_.assign(obj, **stored);
  Push(obj, false);
  return {};
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  if (const std::string org = Annotation(obj, kAnnotationTenantOrgID); !org.empty()) {
    if (auto g = grantRead(ctx, obj.GetMetadata().uid, obj.GetName(), org, /*once=*/true); !g) return g;
  }
  stampProvider(obj);
  return HashCheckedUpdate(ctx, obj, [this](const Context& c, const DefinedEntity& e) { return convert(c, e); });
}

}  // namespace mv::rde::adapter::mvorgconfig
