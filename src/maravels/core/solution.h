// Solution is the contract every maravel driver meets: one driver per maravel
// type ("MySQL", "Bexar Hub"), which knows how to install its engine's
// operator, which kinds an instance may carry, and how to read conditions,
// versions and endpoints from the engine's resources. The in-cluster family
// and the BXR family extend it; one process holds one family.
//
// An instance resource is the engine's main resource as a schemaless object.
// Each operation has a "none" answer (empty text, empty list, nullopt) that
// means "nothing to say"; the comments give what callers make of it.
//
// Drivers keep no state of their own: they build their template, cluster role
// and package name once at process start and only read them afterwards, so
// every operation is const and may be called from any thread. A driver only
// stores the client it was built with; it contacts nothing until an
// operation is called.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/builtin/rbac.h"
#include "kube/unstructured.h"

namespace mv::maravels::core {

// One engine version on offer or running.
struct EngineVersion {
  std::string version;
  std::string image;  // the engine's image for that version; may be empty
  bool operator==(const EngineVersion&) const = default;
};

// How clients reach an instance.
struct Transport {
  std::string ip;
  std::string hostname;
  std::string app_protocol;
  std::string protocol;  // the platform's protocol name ("TCP")
  int32_t port = 0;
  std::vector<uint8_t> ca_bundle;  // PEM
  bool operator==(const Transport&) const = default;
};

class Solution {
 public:
  virtual ~Solution() = default;

  // The maravel type whose installation this driver's engine depends on;
  // empty when the driver stands alone. The provisioning controller creates
  // and deletes a sub-type's provisioning together with its base type's.
  virtual std::string BaseType() const = 0;

  // The cluster role the driver's installation aggregates to the operator,
  // read from its installation template at start. Its rules are the
  // allow-list of the kinds an instance may carry; a role without rules
  // allows none.
  virtual const kube::builtin::ClusterRole& ClusterRole() const = 0;

  // The conditions of the engine's main resource, copied into the instance's
  // status; empty: none.
  [[nodiscard]] virtual Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& instance) const = 0;

  // The running engine version; nullopt while it is not yet known.
  [[nodiscard]] virtual Result<std::optional<core::EngineVersion>> EngineVersion(
      const Context& ctx, const kube::Unstructured& instance) const = 0;

  // The engine versions on offer; empty: none.
  [[nodiscard]] virtual Result<std::vector<core::EngineVersion>> EngineVersions(const Context& ctx) const = 0;

  // The kind of the engine's main resource; an empty kind when the driver
  // has none (callers walking every driver for main resources pass it over).
  virtual meta::GroupVersionKind MainGVK() const = 0;

  // The engine operator's installation manifests (YAML documents) rendered
  // for the MVProvisioning `ns`/`name`: the package `version` to install, the
  // provisioning's values (plain and secure together) and the repository
  // image (the first artifact's image of the type's MVConfig, or empty).
  // Empty: nothing to install.
  [[nodiscard]] virtual Result<std::vector<std::string>> Manifests(
      const Context& ctx, std::string_view ns, std::string_view name, std::string_view version,
      const std::map<std::string, std::string>& values, std::string_view repository_image) const = 0;

  // The package name the installation template installs, read from it at
  // start; empty: the driver installs no package.
  virtual std::string PackageRefName() const = 0;

  // Adjusts `desired` (the resource stored in the instance), in place, to
  // what the running resource `current` shows, so that the next apply
  // neither repeats nor undoes it (a one-shot setting already acted on is
  // dropped; a newer running engine version is taken over). No change: ok.
  [[nodiscard]] virtual Result<void> Redact(kube::Unstructured& desired, const kube::Unstructured& current) const = 0;

  // The namespace the engine operator is installed into; empty: none (the
  // registry credentials are then exported to no engine namespace).
  virtual std::string SystemNamespace() const = 0;

  // The network endpoint of the instance; nullopt when none is known.
  [[nodiscard]] virtual Result<std::optional<core::Transport>> Transport(
      const Context& ctx, const kube::Unstructured& instance) const = 0;

  // The maravel type name: the registry key, matched exactly against
  // `solutionType`. Never empty for a registered driver.
  virtual std::string Type() const = 0;
};

}  // namespace mv::maravels::core
