#include "rde/adapter/shape/shape.h"

#include <random>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "rde/adapter/admission/admission.h"

namespace mv::rde::adapter::shape {

tzlclient::FilterMap ClusterScope(std::string_view cluster_id) {
  return {{"entity.metadata.annotations." + std::string(kAnnotationClusterID), std::string(cluster_id)}};
}

tzlclient::FilterMap InfraScope(std::string_view infra_id) {
  return {{"entity.metadata.annotations." + std::string(kAnnotationInfraID), std::string(infra_id)}};
}

Result<std::vector<AccessControl>> ACLCache::Get(const std::string& id, const Loader& load) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(mu_);
    if (auto it = index_.find(id); it != index_.end()) {
      if (it->second->expires > now) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->grants;
      }
      lru_.erase(it->second);
      index_.erase(it);
    }
  }
  auto grants = load();
  if (!grants) return grants;
  int extra = 0;
  try {
    std::random_device rd;
    extra = std::uniform_int_distribution<int>(0, 10)(rd);
  } catch (const std::exception& e) {
    return Err(std::string("failed to draw the grant cache expiry: ") + e.what());
  }
  std::lock_guard l(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{id, *grants, now + std::chrono::minutes(10 + extra)});
  index_[id] = lru_.begin();
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().id);
    lru_.pop_back();
  }
  return grants;
}

Base::Base(Kind kind, client::Client& rdecli, Duration watch_interval)
    : kind_(std::move(kind)),
      rdecli_(rdecli),
      watch_interval_(watch_interval),
      logger_(log::Log.WithName("rdeadapter").WithName(kind_.logger)) {}

Result<void> Base::TypeGuard(const kube::Object& obj) const {
  if (kind_.is_kind(obj)) return {};
  return Err("unexpected type of object, expect v1alpha1." + kind_.gvk.kind);
}

Result<std::vector<DefinedEntity>> Base::ListEntities(const Context& ctx, tzlclient::FilterMap scope) {
  scope["entityState"] = std::string(tzlclient::kEntityStateResolved);
  auto listed = rdecli_.ListDefinedEntities(ctx, kind_.list_type, scope);
  if (!listed) return Err(Wrap(TZLError("", "", listed.error(), Access::kRead), "failed to list entities"));
  return listed;
}

void Base::CleanUpDuplicates(const Context& ctx, const std::vector<DefinedEntity>& dups) {
  for (const auto& d : dups) {
    if (!d.Entity.has_value() || !d.Entity.value().is_object()) continue;
    nlohmann::json content = d.Entity.value();
    nlohmann::json& md = content["metadata"];
    const bool deleting = md.is_object() && md.contains("deletionTimestamp") && !md["deletionTimestamp"].is_null();
    const bool marked = md.is_object() && md.contains("annotations") && md["annotations"].is_object() &&
                        md["annotations"].contains(std::string(kAnnotationConflict));
    if (marked && !deleting) continue;
    Result<void> r;
    if (deleting) {
      logger_.Info("Deleting dup entity", "id", d.ID, "name", d.Name);
      r = rdecli_.DeleteDefinedEntity(ctx, d.ID);
    } else {
      logger_.Info("Updating dup entity", "id", d.ID, "name", d.Name);
      md["annotations"][std::string(kAnnotationConflict)] = "true";
      DefinedEntity upd = d;
      upd.Entity = tzlclient::JSONObject(std::move(content));
      auto u = rdecli_.UpdateDefinedEntity(ctx, upd);
      if (!u) r = Err(u.error());
    }
    if (!r) logger_.Error(r.error(), "Failed to update dup entities");
    return;
  }
}

std::unique_ptr<kube::Object> Base::Decode(const DefinedEntity& e) const {
  std::unique_ptr<kube::Object> obj = kind_.new_object();
  Result<void> r = e.Entity.has_value() ? obj->FromValue(e.Entity.value()) : Err(Error::New("entity has no content"));
  if (!r) {
    logger_.Error(r.error(), "Failed to convert entity to object", "id", e.ID, "name", e.Name);
    return nullptr;
  }
  return obj;
}

Result<std::vector<AccessControl>> Base::Grants(const Context& ctx, const std::string& id) {
  return acl_cache_.Get(id, [&] { return rdecli_.GetEntityAccessControlGrants(ctx, id); });
}

Result<std::unique_ptr<kube::Object>> Base::Convert(const Context& ctx, const DefinedEntity& e, View view,
                                                    std::string_view ns) {
  std::unique_ptr<kube::Object> obj = Decode(e);
  if (!obj) return obj;
  if (view != View::kNone) {
    auto grants = Grants(ctx, e.ID);
    if (!grants) return Err(Wrap(TZLError(e.ID, e.Name, grants.error(), Access::kRead), "failed to get entity acls"));
    if (view == View::kFullControlUsers) admission::ApplyFullControlUsers(*obj, *grants);
    if (view == View::kPublishedOrgs) admission::ApplyPublishedOrgs(*obj, *grants);
  }
  admission::ApplyDefaults(*obj, e, ns);
  return obj;
}

std::unique_ptr<informer::cache::List> Base::MakeList(std::vector<ObjectPtr> items) const {
  return informer::cache::NewList(kind_.gvk, std::move(items));
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Base::StartWatch(const Context& ctx, ListFunc lister,
                                                                          bool decrypt) {
  {
    std::lock_guard l(watcher_mu_);
    if (watcher_) watcher_->Stop();
  }
  auto w = watcher::Watcher::New(std::move(lister), ctx, watch_interval_);
  if (!w) return Err(w.error());
  if (decrypt) (*w)->SetDecrypt(admission::DecryptFunc(rdecli_));
  (*w)->SetEqual(kind_.equal);
  if (auto r = (*w)->Start(); !r) return Err(r.error());
  {
    std::lock_guard l(watcher_mu_);
    if (watcher_) watcher_->Stop();
    watcher_ = *w;
  }
  return (*w)->Handle();
}

void Base::Push(const kube::Object& obj, bool deleted) {
  std::shared_ptr<watcher::Watcher> w;
  {
    std::lock_guard l(watcher_mu_);
    w = watcher_;
  }
  if (w) w->NotifyWithObject(obj.Clone(), deleted);
}

void Base::Nudge() {
  std::lock_guard l(watcher_mu_);
  if (watcher_) watcher_->Notify();
}

Result<nlohmann::json> Base::Content(const kube::Object& obj) const {
  auto v = obj.ToValue();
  if (!v) return Err(Wrap(v.error(), "failed to convert object to entity"));
  return v;
}

Result<void> Base::CheckAbsent(const kube::Object& obj, const informer::cache::List& listed) const {
  for (const ObjectPtr& o : listed.Items) {
    if (o && o->GetNamespace() == obj.GetNamespace() && o->GetName() == obj.GetName()) {
      return Err(NewAlreadyExists(kind_.gvk.kind + "." + kind_.gvk.group, obj.GetName()));
    }
  }
  return {};
}

Result<void> Base::HashCheckedUpdate(const Context& ctx, kube::Object& obj, const ConvertFunc& convert) {
  const auto& md = obj.GetMetadata();
  auto latest = rdecli_.GetDefinedEntity(ctx, md.uid);
  if (!latest) return Err(TZLError(md.uid, md.name, latest.error(), Access::kRead));
  const std::string latest_hash = latest->Entity.has_value() ? ComputeObjectHash(latest->Entity.value()) : "";
  auto it = md.annotations.find(std::string(kAnnotationObjectHash));
  const std::string ours = it == md.annotations.end() ? "" : it->second;
  if (!latest_hash.empty() && latest_hash != ours) {
    auto current = convert(ctx, *latest);
    if (!current) {
      logger_.Error(current.error(), "Failed to convert defined entity to " + kind_.gvk.kind);
    } else if (*current) {
      Push(**current, false);
    }
    return Err(NewConflict(kind_.gvk.kind + "." + kind_.gvk.group, md.name,
                           "the latest entity (" + latest_hash + ") does not match the one (" + ours +
                               ") in updating. The entity might have been modified"));
  }
  SetMeta(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());
  DefinedEntity rec;
  rec.ID = md.uid;
  rec.Name = latest->Name;
  rec.EntityType = kind_.write_type;
  rec.Entity = tzlclient::JSONObject(std::move(*content));
  // What was checked above is what gets replaced: a write in between fails
  // the precondition instead of being overwritten.
  rec.SetETag(latest->ETag());
  auto updated = rdecli_.UpdateDefinedEntity(ctx, rec);
  if (!updated) return Err(TZLError(md.uid, md.name, updated.error(), Access::kWrite));
  auto stored = convert(ctx, *updated);
  if (!stored) {
    logger_.Error(stored.error(), "Failed to convert defined entity to " + kind_.gvk.kind);
  } else if (*stored) {
    Push(**stored, false);
  }
  return {};
}

Result<void> Base::DeleteEntity(const Context& ctx, const kube::Object& obj) {
  const auto& md = obj.GetMetadata();
  if (auto r = rdecli_.DeleteDefinedEntity(ctx, md.uid); !r) {
    return Err(TZLError(md.uid, md.name, r.error(), Access::kWrite));
  }
  return {};
}

}  // namespace mv::rde::adapter::shape
