/*
 * Works on entities and objects handed in by the caller and keeps no state between calls.
 * DedupEnities groups entities by NameKey and lets Rank pick one per group, reading the metadata
 * inside each entity's JSON content. The Apply functions then put facts from the entity's record
 * and its grants on an object as annotations. FullContent and the step made by DecryptFunc fetch
 * an entity's full content in two ways, and both unpack the answer with EntityOfResult.
 */
#include "rde/adapter/admission/admission.h"

#include <map>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/json_value.h"
#include "com/time.h"
#include "rde/adapter/steps.h"

namespace mv::rde::adapter::admission {

namespace {

// The result points into the content of `e`. Null stands for no content, content that is not an
// object, and metadata that is missing or not an object, so callers need one check.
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
  // An empty `joined` marks the first id, which holds because both callers pass only ids with a
  // non-empty prefix. Ids "a" and "b" give "a,b".
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  obj.GetMetadata().annotations[std::string(key)] = joined;
}

}  // namespace

bool Deleting(const DefinedEntity& e) {
  const nlohmann::json* md = Metadata(e);
  if (md == nullptr) return false;
  auto it = md->find("deletionTimestamp");
  // An explicit null counts as not being deleted. The value is not parsed, so any other one counts
  // as a deletion.
  return it != md->end() && !it->is_null();
}

// Tuples compare from left to right and false sorts before true, so an entity with a time beats
// one without. The 0 put in for a missing time is only ever compared with another such 0. A named
// entity without a time, (1, true, 0), still beats an unnamed one with a time, (2, false, t).
// Deletion counts for named entities only.
std::tuple<int, bool, int64_t> Rank(const DefinedEntity& e, const std::set<std::string>& first) {
  const std::optional<int64_t> at = CreatedAt(e);
  const int named = first.contains(e.ID) ? (Deleting(e) ? 0 : 1) : 2;
  return std::make_tuple(named, !at.has_value(), at.value_or(0));
}

std::string_view ContentName(const DefinedEntity& e) {
  const nlohmann::json* md = Metadata(e);
  if (md == nullptr) return {};
  auto it = md->find("name");
  // get_ref yields the string inside the JSON. A get<std::string>() would make a temporary and
  // leave the view dangling.
  return it != md->end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// Entities without an organisation share the empty namespace, and those without a name share the
// empty name, so two nameless ones in one namespace are namesakes too.
std::pair<std::string, std::string> NameKey(const DefinedEntity& e, bool fixed_namespace) {
  return {fixed_namespace || !e.Org ? "" : meta::OrgNamespace(e.Org->ID), MetaString(e, "name")};
}

// Works on indexes and moves entities only after every group has its keeper, since Rank still
// reads them. For keys A, B, A with the third entity created before the first, the groups are {0,
// 2} and {1}, kept is 2, 1 and dups is 0.
Split DedupEnities(std::vector<DefinedEntity> entities, bool fixed_namespace, const std::set<std::string>& first) {
  // The keys in the order of their first entities, each with its entities'
  // indexes in list order.
  std::map<std::pair<std::string, std::string>, size_t> group_of;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < entities.size(); ++i) {
    // groups.size() is the index a new group is about to get. For a known key emplace changes
    // nothing and `it` gives the index stored earlier.
    auto [it, fresh] = group_of.emplace(NameKey(entities[i], fixed_namespace), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<bool> dup(entities.size(), false);
  std::vector<size_t> keepers;  // in the order of the keys
  for (const auto& members : groups) {
    // A tie keeps the first listed.
    size_t best = members[0];
    for (size_t i : members) {
      if (Rank(entities[i], first) < Rank(entities[best], first)) best = i;
    }
    keepers.push_back(best);
    for (size_t i : members) dup[i] = i != best;
  }
  Split out;
  for (size_t i : keepers) out.kept.push_back(std::move(entities[i]));
  // The keepers have been moved from by now. Only indexes marked in `dup` are touched here, so
  // each entity is moved once.
  for (size_t i = 0; i < entities.size(); ++i) {
    if (dup[i]) out.dups.push_back(std::move(entities[i]));
  }
  return out;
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
    // The hash is taken from the entity's content, not from `obj`, so the annotations set here do
    // not change it.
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
      // A key `from` lacks is removed, or an owner named only in the content would pass for the
      // recorded one.
      dst.erase(k);
    }
  }
}

void ApplyPublishedOrgs(kube::Object& obj, const std::vector<AccessControl>& grants) {
  std::vector<std::string> ids;
  for (const auto& g : grants) {
    // The tenant is tested before its name is read, as a grant may come without one. Ids keep the
    // order of the grants, and repeats stay.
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

Result<nlohmann::json> EntityOfResult(const std::string& result, const std::string& id) {
  // With exceptions turned off, a text that is not JSON comes back as a discarded value and
  // becomes an ordinary error below, which names the id but quotes nothing of the result.
  nlohmann::json full = nlohmann::json::parse(result, nullptr, false);
  if (full.is_discarded() || !full.is_object() || !full.contains("entity") || !full["entity"].is_object()) {
    return Err("failed to decode full result of entity " + id + ": not an object with an entity");
  }
  return std::move(full["entity"]);
}

Result<nlohmann::json> FullContent(const Context& ctx, client::Client& cli, const std::string& id) {
  auto task = cli.InvokeDefinedEntityBehavior(ctx, id, std::string(kFullEntityBehavior), invokeBehaviorInterval,
                                              invokeBehaviorTimeout);
  if (!task) return Err(Wrap(task.error(), "failed to invoke behavior of entity " + id));
  return EntityOfResult(task->ResultContent, id);
}

watcher::DecryptFunc DecryptFunc(FullEntityTask task) {
  return [task = std::move(task)](const Context& ctx, const kube::Object& obj) -> Result<watcher::ObjectPtr> {
    // The clone keeps the caller's object apart from the one returned.
    if (!kube::HasAnnotation(obj, kAnnotationSecure)) return obj.Clone();
    const std::string& uid = obj.GetMetadata().uid;
    auto result = task(ctx, obj, invokeBehaviorInterval);
    if (!result) return Err(Wrap(result.error(), "failed to invoke behavior of entity " + uid));
    auto full = EntityOfResult(result->ResultContent, uid);
    if (!full) return Err(full.error());
    auto own = obj.ToValue();
    if (!own || !own->contains("metadata")) {
      return Err(Wrap(own ? Error::New("no metadata") : own.error(), "failed to copy object metadata of entity " + uid));
    }
    nlohmann::json content = std::move(*full);
    // The object's own metadata replaces that of the full content, so the uid and annotations
    // already set on the object survive.
    content["metadata"] = (*own)["metadata"];
    std::unique_ptr<kube::Object> fresh = obj.Clone();
    // The clone is taken for its concrete kind. It is reset before it is filled, so that no masked
    // field stays where the full content has none.
    fresh->Reset();
    if (auto r = fresh->FromValue(content); !r) {
      return Err(Wrap(r.error(), "failed to convert object from entity " + uid));
    }
    return watcher::ObjectPtr(std::move(fresh));
  };
}

}  // namespace mv::rde::adapter::admission
