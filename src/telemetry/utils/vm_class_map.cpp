#include "telemetry/utils/vm_class_map.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "com/json_value.h"
#include "com/log/log.h"
#include "telemetry/utils/quantity.h"
#include "tzlclient/entity.h"

namespace mv::telemetry::utils {

namespace {

using Map = std::map<std::string, VMClass, std::less<>>;

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Map& Classes() {  // guarded by Mu()
  static Map m;
  return m;
}

// The policy states memory in gibibytes; a text that already carries a unit
// ("8Gi") is taken as the quantity it is, not made invalid by a second one.
std::string MemoryOf(const std::string& text) { return IsBareNumber(text) ? text + "Gi" : text; }

}  // namespace

Result<void> SyncVMClassMap(const Context& ctx, rde::client::Client& client, const std::string& infra_id) {
  const log::Logger logger = log::Log.WithName("telemetry");
  // Only this infrastructure's resolved policies: another provider's or a
  // broken entity must not decide the size of a class here.
  auto listed = client.ListDefinedEntities(ctx, std::string(kInfrastructurePolicyListType),
                                           {{"entity.metadata.annotations.tzl-mv-meta/infra-id", infra_id},
                                            {"entityState", std::string(tzlclient::kEntityStateResolved)}});
  if (!listed) return Err(Wrap(listed.error(), "failed to list mvInfrastructurePolicy entities"));
  nlohmann::json content = nlohmann::json::object();
  {
    std::lock_guard l(Mu());
    Map& m = Classes();
    m.clear();
    const std::string own_org = client.Org().ID;
    for (const auto& e : *listed) {
      // Policies are the provider's mirrors, in its own organisation: a
      // tenant's entity of the type (its content, the infrastructure id
      // included, is its writer's) must not size a class.
      if (!e.Org || e.Org->ID != own_org) continue;
      pellix::v1alpha1::MVInfrastructurePolicy policy;
      Result<void> r = e.Entity.has_value() ? mv::json::FromValue(e.Entity.value(), policy) : Result<void>{};
      if (!r) {
        logger.Error(r.error(), "Failed to convert entity to MVInfrastructurePolicy object", "id", e.ID, "name",
                     e.Name);
        continue;
      }
      for (const auto& c : policy.status.vm_classes) {
        if (m.contains(c.name)) continue;
        m.emplace(c.name, VMClass{.cpu = c.cpu, .memory = MemoryOf(c.memory)});
      }
    }
    for (const auto& [name, c] : m) content[name] = {{"CPU", c.cpu}, {"Memory", c.memory}};
  }
  if (listed->empty()) {
    logger.V(1).Info("Get 0 mvInfrastructurePolicy instance");
  } else {
    logger.V(1).Info("Got bxr infra policies", "content", content.dump());
  }
  return {};
}

std::optional<VMClass> LookUpVMClass(std::string_view name) {
  std::lock_guard l(Mu());
  const Map& m = Classes();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void SetVMClassMapForTest(Map content) {
  std::lock_guard l(Mu());
  Classes() = std::move(content);
}

}  // namespace mv::telemetry::utils
