/*
 * Applies a patch to a copy of a JSON object and returns the result or an error carrying the HTTP
 * status. Merge patch and JSON patch are left to nlohmann::json, whose exceptions become 422.
 * Strategic merge is done here by three functions that call one another: Strategic merges objects
 * member by member, MergeKeyedList merges lists by key, and Fresh prepares values that have no
 * counterpart yet. The schema pointer moves down alongside the data and may be null, in which case
 * lists are replaced.
 */
#include "apiserver/patch.h"

#include <set>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

constexpr int kMaxPatchDepth = 100;

Error NotApplied(const std::string& why) {
  KubeStatus st;
  st.code = 422;
  st.reason = std::string(kReasonInvalid);
  st.message = "the server rejected our request due to an error in our request: " + why;
  return StatusError(std::move(st));
}

bool IsDirective(const std::string& k) { return !k.empty() && k[0] == '$'; }

Result<json> Strategic(const json& original, const json& patch, const Schema* s, int depth);

// Strips directives from a value being added wholesale.
Result<json> Fresh(const json& v, const Schema* s, int depth) {
  // Merging into an empty object is what strips the directives; members set to null disappear the
  // same way.
  if (v.is_object()) return Strategic(json::object(), v, s, depth);
  if (v.is_array() && s != nullptr && s->list_type == Schema::ListType::kMap) {
    json out = json::array();
    for (const auto& item : v) {
      if (item.is_object() && item.contains("$patch")) continue;
      auto f = Fresh(item, s->items.get(), depth + 1);
      if (!f) return f;
      out.push_back(std::move(*f));
    }
    return out;
  }
  return v;
}

Result<json> MergeKeyedList(const json& original, const json& patch, const Schema& s, int depth) {
  // Items are matched by the first key alone. Strategic checks that there is one before calling,
  // since front() on an empty container is undefined.
  const std::string& key = s.list_map_keys.front();
  json out = original.is_array() ? original : json::array();
  // A replace marker may sit anywhere in the list, so it is looked for before any item is merged.
  // The marker itself is left out of the result.
  for (const auto& item : patch) {
    if (item.is_object() && item.value("$patch", "") == "replace") {
      json replaced = json::array();
      for (const auto& other : patch) {
        if (other.is_object() && other.contains("$patch")) continue;
        auto f = Fresh(other, s.items.get(), depth + 1);
        if (!f) return f;
        replaced.push_back(std::move(*f));
      }
      return replaced;
    }
  }
  for (const auto& item : patch) {
    if (!item.is_object() || !item.contains(key)) {
      return Err(NewBadRequest("map list items must be objects carrying the merge key \"" + key + "\""));
    }
    const json& k = item[key];
    // Searches out rather than original, so a key that appears twice in the patch merges into the
    // entry the first one made. Keys compare as JSON values: 80 does not match "80".
    auto it = std::find_if(out.begin(), out.end(), [&](const json& e) { return e.is_object() && e.value(key, json()) == k; });
    if (item.value("$patch", "") == "delete") {
      if (it != out.end()) out.erase(it);
      continue;
    }
    if (it != out.end()) {
      auto merged = Strategic(*it, item, s.items.get(), depth + 1);
      if (!merged) return merged;
      *it = std::move(*merged);
    } else {
      auto f = Fresh(item, s.items.get(), depth + 1);
      if (!f) return f;
      out.push_back(std::move(*f));
    }
  }
  return out;
}

Result<json> Strategic(const json& original, const json& patch, const Schema* s, int depth) {
  if (depth > kMaxPatchDepth) return Err(NewBadRequest("patch nested too deeply"));
  if (!patch.is_object()) return patch;
  if (patch.value("$patch", "") == "replace") {
    json out = json::object();
    for (const auto& [k, v] : patch.items()) {
      if (!IsDirective(k)) out[k] = v;
    }
    return out;
  }
  // Null tells the caller to erase the member; ApplyStrategicMergePatch turns it into an error at
  // the top level.
  if (patch.value("$patch", "") == "delete") return json();
  json out = original.is_object() ? original : json::object();
  for (const auto& [k, v] : patch.items()) {
    if (IsDirective(k)) continue;
    const Schema* sub = s ? s->Field(k) : nullptr;
    // Lets the lists in metadata follow ObjectMeta's strategies even when the schema is null or
    // does not describe metadata.
    if (sub == nullptr && depth == 0 && k == "metadata") sub = ObjectMetaSchema().get();
    if (v.is_null()) {
      out.erase(k);
      continue;
    }
    auto cur = out.find(k);
    if (v.is_object()) {
      // A missing member merges into {}, so nulls inside the patch are not stored: {"labels":
      // {"a": null}} on an object without labels gives "labels": {}.
      auto merged = Strategic(cur == out.end() ? json::object() : *cur, v, sub, depth + 1);
      if (!merged) return merged;
      if (merged->is_null()) {
        out.erase(k);
      } else {
        out[k] = std::move(*merged);
      }
    } else if (v.is_array() && sub != nullptr && sub->list_type == Schema::ListType::kMap &&
               !sub->list_map_keys.empty()) {
      auto merged = MergeKeyedList(cur == out.end() ? json::array() : *cur, v, *sub, depth + 1);
      if (!merged) return merged;
      out[k] = std::move(*merged);
    } else if (v.is_array() && sub != nullptr && sub->list_type == Schema::ListType::kSet) {
      json list = cur != out.end() && cur->is_array() ? *cur : json::array();
      for (const auto& item : v) {
        if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
      }
      out[k] = std::move(list);
    } else {
      out[k] = v;
    }
  }
  // A second pass, so removal acts on the merged list: with ["x"] stored, adding "y" and deleting
  // "x" in one patch leaves ["y"]. A field that is missing or not a list is left alone.
  for (const auto& [k, v] : patch.items()) {
    static const std::string kDelete = "$deleteFromPrimitiveList/";
    if (k.rfind(kDelete, 0) == 0) {
      if (!v.is_array()) return Err(NewBadRequest(k + " must be a list"));
      auto it = out.find(k.substr(kDelete.size()));
      if (it != out.end() && it->is_array()) {
        json kept = json::array();
        for (const auto& item : *it) {
          if (std::find(v.begin(), v.end(), item) == v.end()) kept.push_back(item);
        }
        *it = std::move(kept);
      }
    }
  }
  // Comes last so that it drops unlisted members whether they came from the original or from the
  // patch.
  if (auto it = patch.find("$retainKeys"); it != patch.end()) {
    if (!it->is_array()) return Err(NewBadRequest("$retainKeys must be a list"));
    std::set<std::string> keep;
    for (const auto& k : *it) {
      if (k.is_string()) keep.insert(k.get<std::string>());
    }
    for (auto o = out.begin(); o != out.end();) {
      if (keep.contains(o.key())) {
        ++o;
      } else {
        o = out.erase(o);
      }
    }
  }
  return out;
}

}  // namespace

Result<json> ApplyMergePatch(const json& target, const json& patch) {
  // RFC 7386 lets a patch that is not an object replace the whole target, which is refused here.
  if (!patch.is_object()) return Err(NewBadRequest("a merge patch must be a JSON object"));
  try {
    json out = target;
    out.merge_patch(patch);
    return out;
  } catch (const json::exception& e) {
    return Err(NotApplied(e.what()));
  }
}

Result<json> ApplyJSONPatch(const json& target, const json& patch) {
  if (!patch.is_array()) return Err(NewBadRequest("a JSON patch must be a list of operations"));
  // Checking the shape first keeps the two errors apart: what fails here is 400, and whatever the
  // library throws later, an unknown "op" included, is 422.
  for (const auto& op : patch) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
        !op["path"].is_string()) {
      return Err(NewBadRequest("every JSON patch operation needs string members \"op\" and \"path\""));
    }
  }
  try {
    return target.patch(patch);
  } catch (const json::exception& e) {
    return Err(NotApplied(e.what()));
  }
}

Result<json> ApplyStrategicMergePatch(const json& target, const json& patch, const Schema* schema) {
  if (!patch.is_object()) return Err(NewBadRequest("a strategic merge patch must be a JSON object"));
  auto out = Strategic(target, patch, schema, 0);
  if (!out) return out;
  if (!out->is_object()) return Err(NotApplied("the patch deleted the whole object"));
  return out;
}

}  // namespace mv::testing::apiserver
