// What the engine operator doubles share: the version objects they announce,
// and the Services (with Endpoints) they keep for their resources.
#include <cctype>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kServicesLog = log::Log.WithName("engines");

// A version as an object name: lower case, "+" and "_" as "-".
std::string VersionObjectName(const std::string& version) {
  // "8.0.36+Build_1" becomes "8.0.36-build-1". Versions that differ only in case or in these
  // separators share one object name, and the later one in the list then sets its spec.
  std::string name;
  for (char c : version) {
    name += (c == '+' || c == '_') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

// Writes an object for each offered version, then deletes the objects labelled with this manager
// that are no longer offered. An empty list therefore removes all of the manager's versions.
void Engines::ReconcileVersions(const VersionKind& kind, const std::vector<EngineVersionOffer>& versions) {
  if (!store_.Resolve(kind.gvr)) return;  // the operator is not installed
  apiserver::WriteOptions wo;
  wo.field_manager = kind.manager;
  std::set<std::string> wanted;
  for (const auto& v : versions) {
    const std::string name = VersionObjectName(v.version);
    // The name is noted before the write, so a failed write does not make the cleanup below delete
    // an object that is still offered.
    wanted.insert(name);
    json spec = {{"dbVersion", v.version}};
    if (!v.image.empty()) spec["image"] = v.image;
    json obj = {{"apiVersion", kind.api_version},
                {"kind", kind.kind},
                {"metadata", {{"name", name}, {"labels", {{"app.kubernetes.io/managed-by", kind.manager}}}}},
                {"spec", spec}};
    auto r = store_.Mutate(
        kind.gvr, "", name,
        [&](const json* cur) -> Result<json> {
          if (!cur) return obj;
          // Starting from the current object keeps its other labels and metadata; only the manager
          // label and the spec are overwritten.
          json next = *cur;
          next["metadata"]["labels"]["app.kubernetes.io/managed-by"] = kind.manager;
          next["spec"] = spec;
          return next;
        },
        wo, /*create_missing=*/true);
    if (!r) kServicesLog.Error(r.error(), "write version", "kind", kind.kind, "name", name);
  }
  auto list = store_.List(kind.gvr, "");
  if (!list) return;
  for (const auto& item : list->items) {
    const std::string name = Text(*item, {"metadata", "name"});
    // The label marks ownership: version objects from elsewhere, such as ones a test created
    // itself, are left in place.
    if (wanted.contains(name) ||
        Text(*item, {"metadata", "labels", "app.kubernetes.io/managed-by"}) != kind.manager) {
      continue;
    }
    (void)store_.Delete(kind.gvr, "", name);
  }
}

// Brings the Service to the given shape and, when hostnames are given, an Endpoints object of the
// same name. The Service goes first, and its failure ends the call before the Endpoints are
// touched.
Result<void> Engines::EnsureService(const json& owner, const ServiceShape& svc, const std::string& manager) {
  const std::string ns = Text(owner, {"metadata", "namespace"});
  const json refs = json::array({ControllerRef(owner)});
  apiserver::WriteOptions wo;
  wo.field_manager = manager;
  auto r = store_.Mutate(
      kServices, ns, svc.name,
      [&](const json* cur) -> Result<json> {
        json next = cur ? *cur : json{{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", svc.name}}}};
        next["metadata"]["labels"] = svc.labels;
        next["metadata"]["ownerReferences"] = refs;
        next["spec"]["selector"] = svc.selector;
        next["spec"]["ports"] = svc.ports;
        // A headless Service has no virtual address, so its name resolves to the individual
        // endpoints; the second setting publishes them even before they are ready.
        if (svc.headless) {
          next["spec"]["clusterIP"] = "None";
          next["spec"]["publishNotReadyAddresses"] = true;
        } else {
          next["spec"]["type"] = "ClusterIP";
        }
        return next;
      },
      wo, /*create_missing=*/true);
  if (!r) return Err(Wrap(r.error(), "write service " + svc.name));
  // Without hostnames there are no addresses to publish, and Endpoints that already exist stay as
  // they are.
  if (svc.hostnames.empty()) return {};

  // The endpoints controller's part, played here too.
  r = store_.Mutate(
      kEndpoints, ns, svc.name,
      [&](const json* cur) -> Result<json> {
        json next = cur ? *cur : json{{"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", {{"name", svc.name}}}};
        // The At check comes first because indexing a missing key on a mutable json would insert a
        // null.
        json old = At(next, {"subsets"}) && next["subsets"].is_array() && !next["subsets"].empty()
                       ? next["subsets"][0].value("addresses", json::array())
                       : json::array();
        json addresses = json::array();
        for (size_t i = 0; i < svc.hostnames.size(); ++i) {
          std::string ip;
          // Addresses are kept by position, so repeating the call leaves them unchanged. Going
          // from three hostnames to two drops the third address, and a later third hostname draws
          // a new one.
          if (old.is_array() && i < old.size()) ip = Text(old[i], {"ip"});
          if (ip.empty()) {
            uint32_t n = next_pod_ip_++;
            // The counter's low 16 bits fill the last two parts: 258 gives 10.244.1.2. Addresses
            // repeat after 65536 draws.
            ip = "10.244." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
          }
          addresses.push_back({{"ip", ip}, {"hostname", svc.hostnames[i]}});
        }
        next["metadata"]["labels"] = svc.labels;
        next["metadata"]["ownerReferences"] = refs;
        next["subsets"] = json::array({{{"addresses", addresses}, {"ports", svc.endpoint_ports}}});
        return next;
      },
      wo, /*create_missing=*/true);
  if (!r) return Err(Wrap(r.error(), "write endpoints " + svc.name));
  return {};
}

}  // namespace mv::testing::engines
