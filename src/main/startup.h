// The operator's start-up: the steps from the command line to a running
// manager, in their fixed order. Every step after the command line is parsed
// that fails logs one error line "Unable to <step>" with the error and ends
// the process with status 1; Run returns that status instead of exiting so
// tests can drive it. Settings read here are never reloaded.
//
//   int main(int argc, char** argv) { return mv::main::Run(argc, argv); }
//
// The pieces are exposed for tests; none is safe to run concurrently with
// another start-up in the same process (the root logger is process-wide).
#pragma once

#include <string>
#include <string_view>

#include "apis/pellix/v1alpha1/operator_config.h"
#include "com/context.h"
#include "com/error.h"
#include "maravels/core/config.h"

namespace mv::kube {
class Scheme;
}
namespace mv::runtime {
class Client;
}
namespace mv::rde::client {
class Client;
}
namespace mv::packaging::common {
class Conversions;
}

namespace mv::main {

// The operator's version, logged at start and reported by the cluster-status
// controller.
inline constexpr std::string_view kVersion = "1.6.2";

// The cluster name when the cluster tells none.
inline constexpr std::string_view kDefaultClusterName = "mvcluster";

// Registers every kind the operator touches: the built-in kinds, the
// operator's kinds, the package-install, package and secret-export groups of
// the packaging controller, then the BXR's four groups. The package group's
// conversions and its field-label conversion go to `conversions`, the
// registry kept beside the scheme.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme, packaging::common::Conversions& conversions);

// Leaves a non-empty clusterID as it is; otherwise sets it to the UID of
// namespace "kube-system" read through `reader` (its error is returned
// unchanged).
[[nodiscard]] Result<void> SetDefaults(const Context& ctx, pellix::v1alpha1::OperatorConfig& config,
                                       runtime::Client& reader);

// The cluster's name: for a clusterID of the cluster entity, that entity's
// name read through `session` ("mvcluster" without a session); else the
// first text "clusterName" in a YAML value of config map
// kube-system/kubeadm-config, else "mvcluster". A missing config map counts
// as one without data.
[[nodiscard]] Result<std::string> GetClusterName(const Context& ctx, const std::string& cluster_id,
                                                 runtime::Client& reader, rde::client::Client* session = nullptr);

// The settings every driver receives.
maravels::core::Config DriverConfig(const pellix::v1alpha1::OperatorConfig& config);

// The whole start-up; returns the process's exit status (0 when the manager
// stopped without error after a termination signal).
int Run(int argc, char** argv);

}  // namespace mv::main
