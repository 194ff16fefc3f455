/*
 * Supplies the parts of the client interface that need no server: key text, a fallback for paged
 * listing, and patch bodies. A Patch pairs a type with a function chosen by its factory, and that
 * function runs only when Data receives the patched object's JSON.
 */
#include "client/client.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace mv::runtime {

std::string ObjectKey::String() const {
  if (namespace_.empty()) return name;
  return namespace_ + "/" + name;
}

ObjectKey ObjectKeyFromObject(const kube::Object& obj) { return {obj.GetNamespace(), obj.GetName()}; }

Result<void> WithWatch::ListPage(const Context& ctx, kube::ObjectList& page, const ListOptions& opts,
                                 const std::string& continue_token,
                                 const std::function<void(const std::string&)>& next) {
  // The whole listing is one page and no token is handed out, so a token given here cannot belong
  // to this client.
  if (!continue_token.empty()) return Err("list: this client reads no continue token");
  if (auto r = List(ctx, page, opts); !r) return r;
  // An empty token ends a caller's page loop after this page.
  page.GetListMeta().continue_.clear();
  page.GetListMeta().remaining_item_count.reset();
  if (next) next("");
  return {};
}

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kJSON:
      return "application/json-patch+json";
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::kApply:
      return "application/apply-patch+yaml";
  }
  // Reached only if type holds a value outside the enumerators.
  return "application/merge-patch+json";
}

Patch Patch::Raw(PatchType type, std::string data) {
  return Patch(type, [data = std::move(data)](const nlohmann::json&) -> Result<std::string> { return data; });
}

Patch Patch::Apply() {
  return Patch(PatchType::kApply, [](const nlohmann::json& object) -> Result<std::string> { return object.dump(); });
}

Patch Patch::MergeFrom(const kube::Object& original) {
  // The original's form is taken now: the caller changes the object after.
  auto value = original.ToValue();
  if (!value) {
    // MergeFrom returns no Result, so the failure is kept and reported by each Data call.
    Error err = Wrap(value.error(), "encode the original object of a merge patch");
    return Patch(PatchType::kMerge, [err](const nlohmann::json&) -> Result<std::string> { return Err(err); });
  }
  // Shared so that copying the Patch copies a pointer and not the JSON tree.
  auto from = std::make_shared<const nlohmann::json>(std::move(*value));
  return Patch(PatchType::kMerge, [from](const nlohmann::json& object) -> Result<std::string> {
    return CreateMergePatch(*from, object).dump();
  });
}

// From {"a":1,"b":{"c":2,"d":3}} to {"b":{"c":2,"d":4},"e":5}, the first loop yields "a":null and
// "b":{"d":4}, and the second adds "e":5.
nlohmann::json CreateMergePatch(const nlohmann::json& from, const nlohmann::json& to) {
  // Arrays and scalars have no partial form in a merge patch, so they are replaced whole.
  if (!from.is_object() || !to.is_object()) return to;
  nlohmann::json patch = nlohmann::json::object();
  for (const auto& [key, old_value] : from.items()) {
    auto it = to.find(key);
    if (it == to.end()) {
      patch[key] = nullptr;
    } else if (old_value.is_object() && it->is_object()) {
      nlohmann::json inner = CreateMergePatch(old_value, *it);
      // An empty inner patch means the nested objects are equal; skipping it keeps the patch of an
      // unchanged object at {}.
      if (!inner.empty()) patch[key] = std::move(inner);
    } else if (old_value != *it) {
      patch[key] = *it;
    }
  }
  for (const auto& [key, new_value] : to.items()) {
    if (!from.contains(key)) patch[key] = new_value;
  }
  return patch;
}

}  // namespace mv::runtime
