// The process-wide table from a BXR VM-class name to its CPU and memory,
// refilled from this infrastructure's resolved infrastructure-policy
// entities of the provider's own organisation. Metering and telemetry refill
// it once per pass and the BXR calculators read it; one lock guards it (the
// listing runs outside it).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "com/context.h"
#include "com/error.h"
#include "rde/client/client.h"

namespace mv::telemetry::utils {

inline constexpr std::string_view kInfrastructurePolicyListType = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1";

struct VMClass {
  std::string cpu;     // cores, as the policy states them
  std::string memory;  // a quantity; a bare policy number is taken as gibibytes
  bool operator==(const VMClass&) const = default;
};

// Lists the resolved policies of infrastructure `infra_id` and refills the
// map from the status.vmClasses of those in the session's own organisation
// by the platform's record (the provider's mirrors); of two policies naming
// one class the one listed first wins. A failed listing ("failed to list
// mvInfrastructurePolicy entities: ...") keeps the map as it was; a policy
// that does not convert is logged and skipped.
[[nodiscard]] Result<void> SyncVMClassMap(const Context& ctx, rde::client::Client& client,
                                          const std::string& infra_id);

// The entry of `name`, copied; nullopt when the map has none.
std::optional<VMClass> LookUpVMClass(std::string_view name);

// Test-only: replaces the map's content.
void SetVMClassMapForTest(std::map<std::string, VMClass, std::less<>> content);

}  // namespace mv::telemetry::utils
