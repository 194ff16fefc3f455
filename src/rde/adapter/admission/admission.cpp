#include "rde/adapter/admission/admission.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/json_value.h"
#include "com/time.h"
#include "rde/adapter/steps.h"

namespace mv::rde::adapter::admission {

namespace {

const nlohmann::json* Metadata(const DefinedEntity& e) {
  if (!e.Entity.has_value() || !e.Entity.value().is_object()) return nullptr;
  auto it = e.Entity.value().find("metadata");
  return it != e.Entity.value().end() && it->is_object() ? &*it : nullptr;
}

std::string MetaString(const DefinedEntity& e, const char* key) {
  const nlohmann::json* md = Metadata(e);
  return md == nullptr ? "" : json::Str(*md, key);
}

// The creation timestamp as an instant (microseconds): texts of other forms
// ("+02:00", fractions) do not order as text. None when absent or not a
// time, which loses to any entity that has one.
std::optional<int64_t> CreatedAt(const DefinedEntity& e) {
  const std::string text = MetaString(e, "creationTimestamp");
  if (text.empty()) return std::nullopt;
  auto us = ParseRFC3339Micro(text);
  if (!us) return std::nullopt;
  return *us;
}

void SetJoined(kube::Object& obj, std::string_view key, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  obj.GetMetadata().annotations[std::string(key)] = joined;
}

}  // namespace

std::pair<std::vector<DefinedEntity>, std::vector<DefinedEntity>> DedupEnities(std::vector<DefinedEntity> entities,
                                                                               bool fixed_namespace) {
  std::map<std::string, size_t> keeper_of;  // key -> index into kept
  std::vector<DefinedEntity> kept, dups;
  for (auto& e : entities) {
    const std::string ns = fixed_namespace || !e.Org ? "" : meta::OrgNamespace(e.Org->ID);
    const std::string key = ns + "/" + MetaString(e, "name");
    auto it = keeper_of.find(key);
    if (it == keeper_of.end()) {
      keeper_of.emplace(key, kept.size());
      kept.push_back(std::move(e));
      continue;
    }
    DefinedEntity& keeper = kept[it->second];
    const std::optional<int64_t> mine = CreatedAt(e);
    const std::optional<int64_t> theirs = CreatedAt(keeper);
    if (mine && (!theirs || *mine < *theirs)) std::swap(keeper, e);
    dups.push_back(std::move(e));
  }
  return {std::move(kept), std::move(dups)};
}

void ApplyDefaults(kube::Object& obj, const DefinedEntity& entity, std::string_view ns) {
  auto& m = obj.GetMetadata();
  m.uid = entity.ID;
  auto& a = m.annotations;
  if (entity.Owner) {
    a[std::string(kAnnotationEntityOwnerID)] = entity.Owner->ID;
    a[std::string(kAnnotationEntityOwnerName)] = entity.Owner->Name;
  }
  if (entity.Org) {
    a[std::string(kAnnotationOrgID)] = entity.Org->ID;
    a[std::string(kAnnotationOrgName)] = entity.Org->Name;
  }
  if (entity.Entity.has_value()) {
    if (std::string hash = ComputeObjectHash(entity.Entity.value()); !hash.empty()) {
      a[std::string(kAnnotationObjectHash)] = std::move(hash);
    }
  }
  a.erase(std::string(kAnnotationConflict));
  if (!ns.empty()) m.namespace_ = std::string(ns);
}

void CopyRecordedOwner(const kube::Object& from, kube::Object& to) {
  const auto& src = from.GetMetadata().annotations;
  auto& dst = to.GetMetadata().annotations;
  for (std::string_view key : {kAnnotationEntityOwnerID, kAnnotationEntityOwnerName, kAnnotationOrgID, kAnnotationOrgName}) {
    const std::string k(key);
    if (auto it = src.find(k); it != src.end()) {
      dst[k] = it->second;
    } else {
      dst.erase(k);
    }
  }
}

void ApplyPublishedOrgs(kube::Object& obj, const std::vector<AccessControl>& grants) {
  std::vector<std::string> ids;
  for (const auto& g : grants) {
    if (g.GrantType == tzlclient::kMembershipAccessControlGrant && g.AccessLevelID == tzlclient::kAccessLevelReadOnly &&
        g.MemberID.starts_with("urn:pellix:org") && g.Tenant && !g.Tenant->Name.empty() &&
        g.Tenant->Name != "System") {
      ids.push_back(g.MemberID);
    }
  }
  SetJoined(obj, kAnnotationPublishedOrgs, ids);
}

void ApplyFullControlUsers(kube::Object& obj, const std::vector<AccessControl>& grants) {
  std::vector<std::string> ids;
  for (const auto& g : grants) {
    if (g.GrantType == tzlclient::kMembershipAccessControlGrant &&
        g.AccessLevelID == tzlclient::kAccessLevelFullControl && g.MemberID.starts_with("urn:pellix:user")) {
      ids.push_back(g.MemberID);
    }
  }
  SetJoined(obj, kAnnotationFullControlUsers, ids);
}

watcher::DecryptFunc DecryptFunc(client::Client& cli) {
  return [&cli](const Context& ctx, const kube::Object& obj) -> Result<watcher::ObjectPtr> {
    const auto& md = obj.GetMetadata();
    if (!md.annotations.contains(std::string(kAnnotationSecure))) return obj.Clone();
    const std::string& uid = md.uid;
    auto task = cli.InvokeDefinedEntityBehavior(ctx, uid, std::string(kFullEntityBehavior), invokeBehaviorInterval,
                                                invokeBehaviorTimeout);
    if (!task) return Err(Wrap(task.error(), "failed to invoke behavior of entity " + uid));
    nlohmann::json full = nlohmann::json::parse(task->ResultContent, nullptr, false);
    if (full.is_discarded() || !full.is_object() || !full.contains("entity") || !full["entity"].is_object()) {
      return Err("failed to decode full result of entity " + uid + ": not an object with an entity");
    }
    auto own = obj.ToValue();
    if (!own || !own->contains("metadata")) {
      return Err(Wrap(own ? Error::New("no metadata") : own.error(), "failed to copy object metadata of entity " + uid));
    }
    nlohmann::json content = std::move(full["entity"]);
    content["metadata"] = (*own)["metadata"];
    std::unique_ptr<kube::Object> fresh = obj.Clone();
    fresh->Reset();
    if (auto r = fresh->FromValue(content); !r) {
      return Err(Wrap(r.error(), "failed to convert object from entity " + uid));
    }
    return watcher::ObjectPtr(std::move(fresh));
  };
}

}  // namespace mv::rde::adapter::admission
