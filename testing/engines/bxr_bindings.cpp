// The BXR's bindings of infrastructure policies and backup locations to a
// tenant namespace (InfrastructurePolicyBinding, BackupLocationBinding): no
// schema of their own. The BXR refuses to delete a binding while a database
// cluster of its namespace uses what it binds (spec.infrastructurePolicy.name
// or spec.backupLocation.name names it), as its admission webhook does;
// deleting or changing the cluster frees it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engines/catalog.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

constexpr const char* kInfrastructureGroup = "infrastructure.bexarhubs.zorvane.com";
constexpr const char* kDatabasesGroup = "databases.bexarhubs.zorvane.com";
constexpr const char* kPolicyBindings = "infrastructurepolicybindings";
constexpr const char* kLocationBindings = "backuplocationbindings";

}  // namespace

std::vector<EngineKind> BXRBindingKinds() {
  return {
      {std::string(kInfrastructureGroup), "v1alpha1", "InfrastructurePolicyBinding", true, /*status=*/false},
      {std::string(kDatabasesGroup), "v1alpha1", "BackupLocationBinding", true, /*status=*/false},
  };
}

// Namespace -> (binding resource, name) -> the cluster that uses it. The
// hook reads it under the store's lock, so its lock is never held while
// calling into the store.
struct BindingUse {
  std::mutex mu;
  std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> by_namespace;
};

std::shared_ptr<BindingUse> NewBindingUse() { return std::make_shared<BindingUse>(); }

void Engines::ReconcileBindingUse(const std::string& ns) {
  std::map<std::pair<std::string, std::string>, std::string> users;
  for (const auto* gvr : {&kMySQLClusters, &kPostgresClusters}) {
    auto list = store_.List(*gvr, ns);
    if (!list) continue;
    for (const auto& item : list->items) {
      const std::string cluster = Text(*item, {"kind"}) + " \"" + Text(*item, {"metadata", "name"}) + "\"";
      for (const auto& [resource, field] : {std::pair{kPolicyBindings, "infrastructurePolicy"},
                                            std::pair{kLocationBindings, "backupLocation"}}) {
        const std::string name = Text(*item, {"spec", field, "name"});
        if (!name.empty()) users.emplace(std::pair{std::string(resource), name}, cluster);
      }
    }
  }
  std::lock_guard l(binding_use_->mu);
  if (users.empty()) {
    binding_use_->by_namespace.erase(ns);
  } else {
    binding_use_->by_namespace[ns] = std::move(users);
  }
}

apiserver::AdmissionHook BindingDeletionAdmission(std::shared_ptr<BindingUse> use) {
  return [use = std::move(use)](
             const apiserver::AdmissionRequest& req) -> std::optional<KubeStatus> {
    if (std::string_view(req.operation) != "DELETE") return std::nullopt;
    const bool policy = req.group == kInfrastructureGroup && req.resource == kPolicyBindings;
    const bool location = req.group == kDatabasesGroup && req.resource == kLocationBindings;
    if (!policy && !location) return std::nullopt;
    std::lock_guard l(use->mu);
    auto ns = use->by_namespace.find(req.ns);
    if (ns == use->by_namespace.end()) return std::nullopt;
    auto user = ns->second.find({req.resource, req.name});
    if (user == ns->second.end()) return std::nullopt;
    const std::string kind = policy ? "InfrastructurePolicyBinding" : "BackupLocationBinding";
    return KubeStatus{.code = 400,
                      .reason = "BadRequest",
                      .message = "admission webhook denied the request: " + kind + " \"" + req.name +
                                 "\" cannot be deleted, as it is being used by " + user->second};
  };
}

}  // namespace mv::testing::engines
