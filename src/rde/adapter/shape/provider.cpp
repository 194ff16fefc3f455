/*
 * Serves the provider role's kinds by turning platform entities into cluster objects and object
 * writes back into entity content. Both shapes ask for the infrastructure id at each list and
 * answer with an empty list, before any entity is read, while it is empty. The organisations'
 * kinds send lists and updates through one conversion, so a pushed object is built as a listed one
 * is. The mirrors filter and convert in a loop of their own, and their create runs that same list
 * to find a taken name. Mirror writes that succeed end by nudging the watcher.
 */
#include "rde/adapter/shape/provider.h"

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "rde/adapter/admission/admission.h"

namespace mv::rde::adapter::shape {

namespace {

// An entity without an organisation yields an empty id instead of a null dereference; ConvertOne
// hands that id to OrgNamespace as it is.
std::string OrgID(const DefinedEntity& e) { return e.Org ? e.Org->ID : ""; }

}  // namespace

// ---- OrgKind

OrgKind::OrgKind(Kind kind, client::Client& rdecli, Duration watch_interval, InfraIDFunc infra, View view, bool decrypt)
    : Base(std::move(kind), rdecli, watch_interval), infra_(std::move(infra)), view_(view), decrypt_(decrypt) {
  // Names are split within each organisation because each has a namespace of its own: "logs" in
  // two organisations gives two objects, while two "logs" in one give a holder and a duplicate. It
  // has to be set here, ahead of the first list.
  holders_.SplitNamesakes(/*fixed_namespace=*/false);
  // Their controllers' deletions need no secrets.
  if (decrypt_) full_forms_.Set(admission::DecryptFunc(full_forms_.Tasks()), /*listed_deletions=*/true);
}

// Places the object by the entity's organisation, not by the namespace its content names. Lists
// and updates both come through here and differ in `unread`.
Result<std::unique_ptr<kube::Object>> OrgKind::ConvertOne(const Context& ctx, const DefinedEntity& e, Unread unread,
                                                          bool* view_failed) {
  return Convert(ctx, e, view_, meta::OrgNamespace(OrgID(e)), unread, view_failed);
}

Result<std::unique_ptr<informer::cache::List>> OrgKind::ListObjects(const Context& ctx) {
  // Asked for at each list, so an id that becomes known later takes effect without a new adapter.
  // An unset function counts as an unknown id.
  const std::string id = infra_ ? infra_() : "";
  if (id.empty()) return MakeList({});
  return ListConverted(ctx, {.scope = InfraScope(id), .convert = Each([this](const Context& c, const DefinedEntity& e) {
                               return ConvertOne(c, e, Unread::kLeaveOut);
                             })});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> OrgKind::Watch(const Context& ctx,
                                                                         const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> OrgKind::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  const ConvertFunc converted = [this](const Context& c, const DefinedEntity& e) {
    return ConvertOne(c, e, Unread::kKeep);
  };
  // An engaged result, success or failure, ends the update here. An object with a deletion
  // timestamp and a finalizer left falls through and is stored like any other update.
  if (auto deleted = DeleteReleased(ctx, obj, &converted)) return *deleted;
  return HashCheckedUpdate(ctx, obj, converted);
}

// ---- Mirror

Mirror::Mirror(Kind kind, client::Client& rdecli, Duration watch_interval, InfraIDFunc infra)
    : Base(std::move(kind), rdecli, watch_interval), infra_(std::move(infra)) {}

Result<std::unique_ptr<informer::cache::List>> Mirror::ListObjects(const Context& ctx) {
  const std::string id = infra_ ? infra_() : "";
  if (id.empty()) return MakeList({});
  auto entities = ListEntities(ctx, InfraScope(id));
  // A failed read fails the whole list, since a shorter list would look like deletions.
  if (!entities) return Err(entities.error());
  std::vector<ObjectPtr> items;
  items.reserve(entities->size());
  const std::string own_org = rdecli_.Org().ID;
  for (const auto& e : *entities) {
    // Mirrors are the provider's, in its own organisation: a tenant's entity
    // of the type (its content, infrastructure id and publications included,
    // is its writer's) is no mirror, so it neither publishes nor takes a name.
    if (!e.Org || e.Org->ID != own_org) continue;
    std::unique_ptr<kube::Object> obj = Decode(ctx, e);
    // An entity that does not decode is passed over, so one broken mirror does not stop the others
    // from being listed.
    if (!obj) continue;
    // Afresh on every list: a publication or withdrawal shows at the next.
    auto kept = ApplyView(ctx, *obj, e, View::kPublishedOrgs, /*afresh=*/true, Unread::kLeaveOut);
    // The result has two levels: an error ends the list, while a false value leaves out this one
    // entity, as when its grants were never read.
    if (!kept) return Err(kept.error());
    if (!*kept) continue;
    admission::ApplyDefaults(*obj, e, "");
    items.emplace_back(std::move(obj));
  }
  return MakeList(std::move(items));
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Mirror::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> Mirror::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  SetMeta(obj);
  // Stamped before Content is taken from the object: a later stamp would not reach the platform,
  // and lists scoped by the infrastructure id would then miss the new mirror.
  SetInfraRef(obj, infra_ ? infra_() : "");
  auto content = Content(obj);
  if (!content) return Err(content.error());
  // Reuses the list, so the names that count are those of this organisation's mirrors under the
  // current infrastructure; a tenant's entity takes none.
  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  const std::string name = obj.GetName();
  // Mirrors have no namespace: the name alone is taken, whatever the
  // objects say.
  for (const ObjectPtr& o : (*listed)->Items) {
    if (o && o->GetName() == name) return Err(NewAlreadyExists(kind_.gvk.kind + "." + kind_.gvk.group, name));
  }

  auto created = CreateOnce(ctx, CreateKeyFor(name, InfraScope(infra_ ? infra_() : ""), ""), std::move(*content));
  if (!created) return Err(created.error());
  std::unique_ptr<kube::Object> stored = Decode(ctx, *created);
  if (!stored) return Err("failed to convert entity to object: entity " + created->ID);
  admission::ApplyDefaults(*stored, *created, "");
  kind_.assign(obj, *stored);
  Nudge();
  return {};
}

// The uid picks the entity and its content is replaced whole, with no hash compared. If the
// platform holds the label theirs=x and the object carries ours=y, ours=y alone remains.
Result<void> Mirror::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  SetMeta(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());
  const auto& md = obj.GetMetadata();
  DefinedEntity rec;
  rec.ID = md.uid;
  rec.Name = md.name;
  rec.EntityType = kind_.write_type;
  rec.Entity = tzlclient::JSONObject(std::move(*content));
  if (auto u = rdecli_.UpdateDefinedEntity(ctx, rec); !u) return Err(TZLError(md.uid, md.name, u.error(), Access::kWrite));
  Nudge();
  return {};
}

Result<void> Mirror::Delete(const Context& ctx, const kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  // A failed deletion returns before the nudge, as there is no change for the watcher to pick up.
  if (auto r = DeleteEntity(ctx, obj); !r) return r;
  Nudge();
  return {};
}

}  // namespace mv::rde::adapter::shape
