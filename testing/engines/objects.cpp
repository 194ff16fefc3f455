/*
 * Edits parts of stored objects for the reconcilers: finalizers, status and condition lists.
 * SetFinalizer and WriteStatus both go through store.Mutate, whose callback copies the current
 * object, changes the copy and returns it, so the other members are carried over. Both compare the
 * uid first and answer NotFound when the name is free or taken by a newer object. SetCondition
 * works on the json it is handed and stores nothing itself.
 */
#include "engines/objects.h"

#include "com/time.h"

namespace mv::testing::engines {

using nlohmann::json;

void SetCondition(json& conditions, json cond) {
  if (!conditions.is_array()) conditions = json::array();
  const std::string type = Text(cond, {"type"});
  for (auto& c : conditions) {
    if (Text(c, {"type"}) != type) continue;
    // The time marks a change of status: True to True keeps the old time, True to False takes the
    // current one, and so does an entry that had no time.
    if (Text(c, {"status"}) == Text(cond, {"status"}) && c.contains("lastTransitionTime")) {
      cond["lastTransitionTime"] = c["lastTransitionTime"];
    } else {
      cond["lastTransitionTime"] = Time::Now().RFC3339();
    }
    c = std::move(cond);
    return;
  }
  cond["lastTransitionTime"] = Time::Now().RFC3339();
  conditions.push_back(std::move(cond));
}

namespace {

// The name now belongs to another object: the one we acted for is gone.
Error Gone(const apiserver::GroupVersionResource& gvr, const std::string& name) {
  return NewNotFound(gvr.group.empty() ? gvr.resource : gvr.resource + "." + gvr.group, name);
}

}  // namespace

Result<void> SetFinalizer(apiserver::Store& store, const apiserver::GroupVersionResource& gvr, const std::string& ns,
                          const std::string& name, const std::string& uid, std::string_view finalizer, bool present,
                          const std::string& manager) {
  apiserver::WriteOptions wo;
  wo.field_manager = manager;
  auto r = store.Mutate(
      gvr, ns, name,
      [&](const json* cur) -> Result<json> {
        if (!cur || Text(*cur, {"metadata", "uid"}) != uid) return Err(Gone(gvr, name));
        json next = *cur;
        json& list = next["metadata"]["finalizers"];
        if (!list.is_array()) list = json::array();
        json kept = json::array();
        // Dropping every copy before appending one makes the call repeatable: adding "a" to ["a",
        // "b"] gives ["b", "a"], so no duplicate builds up.
        for (const auto& f : list) {
          if (!(f.is_string() && f.get<std::string>() == finalizer)) kept.push_back(f);
        }
        if (present) kept.push_back(std::string(finalizer));
        // Erasing the member also removes the null that indexing "finalizers" above adds to an
        // object that had none.
        if (kept.empty()) {
          next["metadata"].erase("finalizers");
        } else {
          list = std::move(kept);
        }
        return next;
      },
      wo);
  if (!r) return Err(r.error());
  return {};
}

Result<void> WriteStatus(apiserver::Store& store, const apiserver::GroupVersionResource& gvr, const std::string& ns,
                         const std::string& name, const std::string& uid, const std::string& manager,
                         const std::function<void(json& status)>& fn) {
  apiserver::WriteOptions wo;
  wo.field_manager = manager;
  wo.subresource = "status";
  auto r = store.Mutate(
      gvr, ns, name,
      [&](const json* cur) -> Result<json> {
        if (!cur || Text(*cur, {"metadata", "uid"}) != uid) return Err(Gone(gvr, name));
        json next = *cur;
        json& status = next["status"];
        // fn can set members at once, even on an object that had no status yet.
        if (!status.is_object()) status = json::object();
        fn(status);
        return next;
      },
      wo);
  if (!r) return Err(r.error());
  return {};
}

}  // namespace mv::testing::engines
