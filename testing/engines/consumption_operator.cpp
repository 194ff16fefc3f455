// The BXR's consumption operator as the package "Bexar Hub" installs: its
// install serves the BXR's kinds and its version kind, creates its
// namespace, the ConfigMap that names this consumption cluster on the BXR
// and the BXR's release versions. Objects of the BXR (system configuration,
// policies, classes, locations) are the test's to make.
#include <nlohmann/json.hpp>

#include "engines/catalog.h"

namespace mv::testing::engines {

using nlohmann::json;

std::vector<BexarHubVersionOffer> DefaultBexarHubVersions() {
  return {{"zorvane-sql-mysql", "8.0.36+zorvane.1.0", "Enabled"},
          {"zorvane-sql-mysql", "8.0.40+zorvane.1.0", "Preview"},
          {"zorvane-sql-postgres", "15.2+zorvane.1.0", "Enabled"}};
}

PackageContents ConsumptionOperatorContents(const std::vector<BexarHubVersionOffer>& versions) {
  PackageContents c;
  c.system_namespace = kBXRSystemNamespace;
  c.kinds = BXRKinds();
  for (auto& k : BXRBindingKinds()) c.kinds.push_back(std::move(k));
  c.kinds.push_back({kBXRReleasesGroup, "v1alpha2", "BexarHubVersion", /*namespaced=*/false});
  c.objects.push_back({{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "bxr-consumption-cluster-info"}, {"namespace", kBXRSystemNamespace}}},
                       {"data", {{"uid", kBXRConsumptionClusterUID}}}});
  for (const auto& v : versions) {
    std::string name = v.service_type + "-" + v.version;
    for (char& ch : name) {
      if (ch == '+') ch = '-';
    }
    c.objects.push_back({{"apiVersion", std::string(kBXRReleasesGroup) + "/v1alpha2"},
                         {"kind", "BexarHubVersion"},
                         {"metadata", {{"name", name}}},
                         {"spec", {{"approval", v.approval}, {"serviceType", v.service_type}, {"version", v.version}}}});
  }
  return c;
}

}  // namespace mv::testing::engines
