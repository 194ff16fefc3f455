/*
 * Merges an applied configuration into a stored object and recomputes who owns which field.
 * ServerSideApply rejects bad input, decodes the ownership entries, merges over a copy of the live
 * object, compares that copy with the result to find touched fields, and then settles conflicts
 * before it removes abandoned fields. The entries vector carries state between these steps: a
 * forced apply strips fields from other managers' entries, and the later removal step reads the
 * stripped sets. The ownership list is left out of the merge and written back only at the end.
 */
#include "apiserver/apply.h"

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// Two list items are the same when each key has equal values in both or is absent from both; a key
// present on one side only makes them differ.
bool SameKeys(const json& a, const json& b, const Schema& list) {
  json sa, sb;
  for (const auto& k : list.list_map_keys) {
    const json* va = list.KeyValue(a, k, sa);
    const json* vb = list.KeyValue(b, k, sb);
    if ((va == nullptr) != (vb == nullptr) || (va != nullptr && *va != *vb)) return false;
  }
  return true;
}

// Recurses while both sides are objects, or arrays with a schema; a type mismatch, a scalar, an
// atomic map or a list without merge rules falls through to the last return and takes the applied
// value whole.
json Merge(const json& live, const json& applied, const Schema* s, int depth) {
  if (depth > 100) return applied;
  if (live.is_object() && applied.is_object() && !(s != nullptr && s->map_atomic)) {
    json out = live;
    for (const auto& [k, v] : applied.items()) {
      // An explicit null deletes the live member, whereas a member the configuration leaves out
      // stays as it was.
      if (v.is_null()) {
        out.erase(k);
        continue;
      }
      const Schema* sub = s ? s->Field(k) : nullptr;
      // Without a schema for metadata the built-in one is used, but only at the root; a nested
      // member called metadata gets no such fallback.
      if (sub == nullptr && depth == 0 && k == "metadata") sub = ObjectMetaSchema().get();
      auto it = live.find(k);
      out[k] = it == live.end() ? v : Merge(*it, v, sub, depth + 1);
    }
    return out;
  }
  if (live.is_array() && applied.is_array() && s != nullptr) {
    // Live order is kept and unmatched items go to the end: live [a, b] with applied [b, c] gives
    // [a, merged b, c]. The search runs over out, so two applied items with the same keys end up
    // merged into one.
    if (s->list_type == Schema::ListType::kMap && !s->list_map_keys.empty()) {
      json out = live;
      for (const auto& item : applied) {
        bool merged = false;
        for (auto& existing : out) {
          if (SameKeys(existing, item, *s)) {
            existing = Merge(existing, item, s->items.get(), depth + 1);
            merged = true;
            break;
          }
        }
        if (!merged) out.push_back(item);
      }
      return out;
    }
    if (s->list_type == Schema::ListType::kSet) {
      json out = live;
      for (const auto& item : applied) {
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
      }
      return out;
    }
  }
  return applied;
}

// Starts a new heading whenever the manager changes, so the pairs must arrive grouped by manager,
// as the caller's loop over entries delivers them.
std::string ConflictText(const std::vector<std::pair<std::string, std::string>>& conflicts,
                         const std::string& api_version) {
  // conflicts: (manager, path)
  std::string msg = "Apply failed with " + std::to_string(conflicts.size()) +
                    (conflicts.size() == 1 ? " conflict: " : " conflicts: ");
  if (conflicts.size() == 1) {
    return msg + "conflict with \"" + conflicts[0].first + "\" using " + api_version + ": " + conflicts[0].second;
  }
  std::string last;
  for (const auto& [mgr, path] : conflicts) {
    if (mgr != last) {
      msg += "\nconflicts with \"" + mgr + "\" using " + api_version + ":";
      last = mgr;
    }
    msg += "\n- " + path;
  }
  return msg;
}

}  // namespace

json MergeApplied(const json& live, const json& applied, const Schema* schema) {
  return Merge(live, applied, schema, 0);
}

Result<json> ServerSideApply(const json* live, const json& applied, const Schema* schema, const ApplyOptions& opts) {
  if (opts.manager.empty()) {
    return Err(NewBadRequest("PATCH /apply requires fieldManager to be set"));
  }
  if (!applied.is_object()) return Err(NewBadRequest("the applied configuration must be an object"));
  if (applied.contains("metadata") && applied["metadata"].is_object() &&
      applied["metadata"].contains("managedFields") && !applied["metadata"]["managedFields"].is_null()) {
    return Err(NewBadRequest("metadata.managedFields must be nil"));
  }
  const std::string sub = opts.scope.status_only ? "status" : "";
  const std::string api_version = applied.value("apiVersion", "");
  FieldSet mine = AppliedFields(applied, schema, opts.scope);

  json merged;
  std::vector<ManagedEntry> entries;
  if (live == nullptr) {
    merged = applied;
  } else {
    auto decoded = DecodeManagedFields(*live);
    if (!decoded) return Err(decoded.error());
    entries = std::move(*decoded);
    json base = *live;
    // Ownership data must not count as a changed field, so it is removed before the merge and the
    // diff.
    base["metadata"].erase("managedFields");
    merged = MergeApplied(base, applied, schema);

    // Conflicts: fields whose value the apply changes and that others own.
    FieldSet changed, removed_by_merge;
    DiffFields(base, merged, schema, opts.scope, changed, removed_by_merge);
    FieldSet touched = changed.Union(removed_by_merge);
    std::vector<std::pair<std::string, std::string>> conflicts;
    std::vector<StatusCause> causes;
    for (auto& e : entries) {
      const bool self = e.manager == opts.manager && e.operation == "Apply" && e.subresource == sub;
      if (self || e.subresource != sub) continue;
      // An entry conflicts only on fields it owns, the merge altered and this configuration names.
      // Raising replicas from 2 to 5 touches the field; applying 2 again touches nothing, so both
      // managers then own it.
      FieldSet overlap = e.fields.Intersection(touched).Intersection(mine);
      if (overlap.Empty()) continue;
      if (opts.force) {
        e.fields = e.fields.Difference(overlap);
        continue;
      }
      for (const auto& p : overlap.PathStrings()) {
        conflicts.emplace_back(e.manager, p);
        causes.push_back({"FieldManagerConflict", "conflict with \"" + e.manager + "\" using " + e.api_version, p});
      }
    }
    if (!conflicts.empty()) {
      KubeStatus st;
      st.code = 409;
      st.reason = std::string(kReasonConflict);
      st.message = ConflictText(conflicts, api_version);
      st.details = StatusDetails{.causes = std::move(causes)};
      return Err(StatusError(std::move(st)));
    }

    // Fields this manager gave up and nobody else holds leave the object.
    FieldSet before;
    FieldSet others;
    for (const auto& e : entries) {
      if (e.subresource != sub) continue;
      if (e.manager == opts.manager && e.operation == "Apply") {
        before = e.fields;
      } else {
        others = others.Union(e.fields);
      }
    }
    // With before {replicas, image}, mine {image} and no other owner, drop is {replicas}. If
    // another entry holds replicas, drop is empty and the value stays.
    FieldSet drop = before.Difference(mine).Difference(others);
    if (!drop.Empty()) RemoveFields(merged, drop, mine.Union(others), schema);
  }

  bool found = false;
  std::vector<ManagedEntry> out;
  for (auto& e : entries) {
    if (e.manager == opts.manager && e.operation == "Apply" && e.subresource == sub) {
      found = true;
      // The timestamp moves only when the field set or API version differs, so repeating an
      // identical apply leaves this entry unchanged.
      if (!(e.fields == mine) || e.api_version != api_version) e.time = opts.now;
      e.fields = mine;
      e.api_version = api_version;
    }
    // An entry whose last field was taken by force disappears here.
    if (!e.fields.Empty()) out.push_back(std::move(e));
  }
  if (!found && !mine.Empty()) out.push_back({opts.manager, "Apply", api_version, opts.now, sub, mine});
  if (!merged["metadata"].is_object()) merged["metadata"] = json::object();
  EncodeManagedFields(merged, out);
  return merged;
}

}  // namespace mv::testing::apiserver
