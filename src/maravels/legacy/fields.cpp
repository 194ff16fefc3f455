/*
 * Turns members of a schemaless JSON tree into typed values for the in-cluster drivers. The kube
 * accessors answer two questions in one return value: whether the path could be read, and whether
 * anything was there. The lenient functions fold both into an empty value, while the checked ones
 * add the caller's label to the accessor's error and pass it up. RequireMap and NewEngineObject
 * instead give callers a tree to write to.
 */
#include "maravels/legacy/fields.h"

#include <nlohmann/json.hpp>

#include "maravels/legacy/solution.h"

namespace mv::maravels::legacy {

std::string StringOrEmpty(const nlohmann::json& obj, const kube::FieldPath& path) {
  auto v = kube::NestedString(obj, path);
  // The first test asks whether the read worked, the second whether a text was found; `**v` is
  // reached only when both hold. A number at `path` fails the first, a missing member the second.
  return v && *v ? **v : std::string();
}

Result<std::string> ReadString(const nlohmann::json& obj, const kube::FieldPath& path, std::string_view label) {
  auto v = kube::NestedString(obj, path);
  if (!v) return Err(Wrap(v.error(), "failed to get " + std::string(label)));
  return v->value_or(std::string());
}

Result<std::optional<Time>> ReadTime(const nlohmann::json& obj, const kube::FieldPath& path,
                                     std::string_view label) {
  auto text = kube::NestedString(obj, path);
  if (!text) return Err(Wrap(text.error(), "failed to get " + std::string(label)));
  if (!*text) return std::optional<Time>{};
  auto t = ParseRFC3339(**text);
  if (!t) return std::optional<Time>{};
  return std::optional<Time>(*t);
}

// `start` is assigned before the completion time is read. If that second read fails, `start`
// already has its new value while `completion` keeps its old one.
Result<void> ReadRunTimes(const nlohmann::json& obj, std::optional<Time>& start, std::optional<Time>& completion) {
  auto started = ReadTime(obj, {"status", "timeStarted"}, "status.timeStarted");
  if (!started) return Err(started.error());
  start = *started;
  auto completed = ReadTime(obj, {"status", "timeCompleted"}, "status.timeCompleted");
  if (!completed) return Err(completed.error());
  completion = *completed;
  return {};
}

std::optional<core::EngineVersion> EngineVersionAt(const nlohmann::json& obj, const kube::FieldPath& version_path,
                                                   const kube::FieldPath& image_path) {
  std::string version = StringOrEmpty(obj, version_path);
  if (version.empty()) return std::nullopt;
  // An empty image path, the default argument, means no image was asked for, so no lookup is made
  // with it.
  return core::EngineVersion{.version = std::move(version),
                             .image = image_path.fields().empty() ? std::string() : StringOrEmpty(obj, image_path)};
}

Result<std::vector<nlohmann::json>> ReadList(const nlohmann::json& obj, const kube::FieldPath& path,
                                             std::string_view label) {
  auto list = kube::NestedSlice(obj, path);
  if (!list) return Err(Wrap(list.error(), "failed to get " + std::string(label)));
  if (!*list) return std::vector<nlohmann::json>{};
  return std::vector<nlohmann::json>((*list)->begin(), (*list)->end());
}

std::vector<std::string> StringListOrEmpty(const nlohmann::json& obj, const kube::FieldPath& path) {
  auto list = kube::NestedStringSlice(obj, path);
  return list && *list ? std::move(**list) : std::vector<std::string>{};
}

Result<nlohmann::json*> RequireMap(nlohmann::json& obj, const kube::FieldPath& path, std::string_view label,
                                   std::string_view not_found_message) {
  auto found = kube::NestedFieldNoCopy(obj, path);
  if (!found) return Err(Wrap(found.error(), "failed to get " + std::string(label)));
  // The pointer must be tested before `is_object()` follows it. This is also the only failure
  // worded entirely by the caller.
  if (*found == nullptr) return Err(std::string(not_found_message));
  if (!(*found)->is_object()) return Err("the '" + std::string(label) + "' field is unexpected type");
  // The getter hands out a read-only view of the member inside `obj`.
  return const_cast<nlohmann::json*>(*found);
}

std::vector<EngineCondition> ReadConditions(const nlohmann::json& obj, const kube::FieldPath& path) {
  auto list = kube::NestedFieldNoCopy(obj, path);
  if (!list || *list == nullptr || !(*list)->is_array()) return {};
  std::vector<EngineCondition> out;
  for (const auto& entry : **list) {
    // One bad entry drops the conditions already collected too: `[{"type": "A"}, "x"]` gives no
    // conditions, not one.
    if (!entry.is_object()) return {};
    EngineCondition c;
    for (auto [key, field] : {std::pair{"type", &c.type}, std::pair{"status", &c.status},
                              std::pair{"reason", &c.reason}, std::pair{"message", &c.message}}) {
      auto it = entry.find(key);
      // A missing or null field is no fault: it stays "" and the entry is kept.
      if (it == entry.end() || it->is_null()) continue;
      if (!it->is_string()) return {};
      *field = it->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string ReasonAndMessage(const EngineCondition& c) {
  return c.message.empty() ? c.reason : c.reason + ": " + c.message;
}

kube::Unstructured NewEngineObject(const meta::GroupVersionKind& gvk, const NamespacedName& nn, nlohmann::json spec) {
  kube::Unstructured u(gvk);
  nlohmann::json& tree = u.MutableContent();
  // The constructor has taken care of apiVersion and kind, so only metadata and spec are added
  // here.
  tree["metadata"] = {{"name", nn.name}, {"namespace", nn.namespace_}};
  tree["spec"] = std::move(spec);
  return u;
}

}  // namespace mv::maravels::legacy
