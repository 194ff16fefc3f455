// The pods the engine operator doubles run for their resources, as the real
// operators' StatefulSets would, with the kubelet's part: each pod Running
// and Ready. The metrics server's part (ReconcilePodMetrics) then reports
// what their containers request as their usage.
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

// Resources that are null, not an object or empty are left out, so the container has no resources
// field rather than an empty one.
json PodContainer(const std::string& name, const std::string& image, const json* resources) {
  json c = {{"name", name}, {"image", image}};
  if (resources != nullptr && resources->is_object() && !resources->empty()) c["resources"] = *resources;
  return c;
}

// Never returns an empty array. Entries that are not objects are skipped, and an entry without a
// name or image takes the fallback. If nothing remains, one container with both fallbacks and no
// resources stands in.
json PodContainersAt(const json& obj, std::initializer_list<std::string_view> path, const std::string& name,
                     const std::string& image) {
  json out = json::array();
  if (const json* list = At(obj, path); list != nullptr && list->is_array()) {
    for (const json& c : *list) {
      if (!c.is_object()) continue;
      const std::string n = Text(c, {"name"});
      out.push_back(PodContainer(n.empty() ? name : n, c.value("image", image), At(c, {"resources"})));
    }
  }
  if (out.empty()) out.push_back(PodContainer(name, image, nullptr));
  return out;
}

// Brings the owner's pods in line with the given shapes: writes each wanted pod, marks it Running,
// then deletes owned pods that are not wanted. An empty list therefore removes them all. The first
// error ends the call, leaving earlier writes in place.
Result<void> Engines::EnsurePods(const json& owner, const std::vector<PodShape>& pods, const std::string& manager) {
  const std::string ns = Text(owner, {"metadata", "namespace"});
  const std::string uid = Text(owner, {"metadata", "uid"});
  const json refs = json::array({ControllerRef(owner)});
  apiserver::WriteOptions wo;
  wo.field_manager = manager;
  std::set<std::string> wanted;
  for (const PodShape& pod : pods) {
    wanted.insert(pod.name);
    auto r = store_.Mutate(
        kPods, ns, pod.name,
        [&](const json* cur) -> Result<json> {
          // Starts from the stored pod so that fields not set here survive; labels, owner
          // references and containers are replaced whole.
          json next = cur ? *cur : json{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", pod.name}}}};
          next["metadata"]["labels"] = pod.labels;
          next["metadata"]["ownerReferences"] = refs;
          next["spec"]["containers"] = pod.containers;
          return next;
        },
        wo, /*create_missing=*/true);
    if (!r) return Err(Wrap(r.error(), "write pod " + pod.name));
    const std::string pod_uid = Text(*r, {"metadata", "uid"});
    // A pod already Running keeps its status, so repeated calls do not write it again.
    if (Text(*r, {"status", "phase"}) == "Running") continue;
    auto s = WriteStatus(store_, kPods, ns, pod.name, pod_uid, "kubelet", [&](json& st) {
      st["phase"] = "Running";
      st["conditions"] = json::array({{{"type", "Ready"}, {"status", "True"}}});
      json statuses = json::array();
      for (const json& c : pod.containers) {
        statuses.push_back({{"name", Text(c, {"name"})}, {"ready", true}, {"started", true}, {"restartCount", 0}});
      }
      st["containerStatuses"] = std::move(statuses);
    });
    // The pod may be deleted between the two writes, which is no failure.
    if (!s && !IsNotFound(s.error())) return Err(Wrap(s.error(), "write status of pod " + pod.name));
  }
  // A resource scaled down: its pods past the new count go.
  auto list = store_.List(kPods, ns);
  if (!list) return Err(list.error());
  for (const auto& item : list->items) {
    const std::string name = Text(*item, {"metadata", "name"});
    // The list covers the whole namespace, so ownership protects the pods of other resources. With
    // members cut from 2 to 1, only my-0 is wanted and my-1 goes.
    if (wanted.contains(name) || !OwnedBy(*item, uid)) continue;
    if (auto d = store_.Delete(kPods, ns, name); !d && !IsNotFound(d.error())) {
      return Err(Wrap(d.error(), "delete pod " + name));
    }
  }
  return {};
}

}  // namespace mv::testing::engines
