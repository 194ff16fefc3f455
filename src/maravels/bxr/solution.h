// Solution is the contract of the BXR drivers of the provider role: the
// common driver contract plus what only the BXR's database clusters have
// (the archived-cluster kind and the spec it recorded, upgrade
// offers, the cluster a restore is based on, the database name, the default
// user, the last successful backup and the Secrets the instance status
// publishes). The registry keeps every driver as a core::Solution; a caller
// that needs these operations looks the driver up with Find.
//
// EmptySolution answers each operation with its empty value; every BXR driver
// derives from it and overrides what its engine has. The installer driver
// ("Bexar Hub") overrides only Type, SystemNamespace, PackageRefName and
// Manifests; the cluster drivers everything but those three.
//
// "Main resource" is the BXR object an instance stands for, as read from the
// cluster. Drivers hold no state besides the client and settings they were
// built with; every operation is const and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bxr-apis/api/common/status.h"
#include "com/json.h"
#include "maravels/bxr/qmxversion.h"
#include "maravels/core/empty_solution.h"
#include "maravels/core/registry.h"
#include "maravels/core/solution.h"

namespace mv::maravels::bxr {

// One upgrade the BXR offers for a cluster (its upgrade list's "version",
// "autoUpgradeTarget" and "impact").
struct AvailableUpgradeVersion {
  std::string version;
  bool auto_upgrade_target = false;
  std::string impact;
  bool operator==(const AvailableUpgradeVersion&) const = default;
};
MV_JSON_DECLARE(AvailableUpgradeVersion)

// The default user of a cluster and the resource version of its password
// Secret; published only when user and password are both set.
struct DefaultUser {
  std::string user;
  std::string password;  // a secret: never logged
  std::string resource_version;
  bool operator==(const DefaultUser&) const = default;
};

// Any BXR object seen through its conditions alone ("status": {"conditions"}).
struct ObjWithConditions {
  bxrapis::api::common::ConditionsStatus status;
  bool operator==(const ObjWithConditions&) const = default;
};
MV_JSON_DECLARE(ObjWithConditions)

class Solution : public core::Solution {
 public:
  // The peer's archived-cluster kind that a deleted main resource of this
  // type leaves behind; empty: none.
  virtual meta::GroupVersionKind ArchivedClusterGVK() const = 0;
  // The cluster spec the archived cluster recorded, as decoded
  // JSON; nullopt: nothing recorded. Callers treat a value that is not an
  // object as holding nothing.
  [[nodiscard]] virtual Result<std::optional<nlohmann::json>> ArchivedClusterSpec(
      const kube::Unstructured& archived) const = 0;
  // Whether the archived cluster has recorded the cluster spec yet: the
  // peer writes it after the archive is made, and a driver may take its
  // absence for an error in ArchivedClusterSpec. An error: the archive
  // cannot be read.
  [[nodiscard]] virtual Result<bool> ArchivedClusterSpecRecorded(const kube::Unstructured& archived) const {
    auto spec = ArchivedClusterSpec(archived);
    if (!spec) return Err(spec.error());
    return spec->has_value();
  }
  // Upgrade offers of the cluster, in the peer's order.
  [[nodiscard]] virtual Result<std::vector<AvailableUpgradeVersion>> AvailableUpgrades(
      const kube::Unstructured& main) const = 0;
  // The cluster the resource restores from; nullopt (or an empty name): the
  // resource is no restore.
  virtual std::optional<std::string> BasedOnClusterName(const kube::Unstructured& resource) const = 0;
  // Empty when the peer reports none.
  [[nodiscard]] virtual Result<std::string> DatabaseName(const kube::Unstructured& main) const = 0;
  // A not-found error: the user is not available yet (not reported).
  [[nodiscard]] virtual Result<bxr::DefaultUser> DefaultUser(const Context& ctx,
                                                             const kube::Unstructured& main) const = 0;
  // As the peer reports it; empty when none.
  [[nodiscard]] virtual Result<std::string> LastSuccessfulBackup(const kube::Unstructured& main) const = 0;
  // Secrets of the instance's namespace whose data the instance status
  // publishes; callers skip names whose Secret does not exist.
  virtual std::vector<std::string> SecretRefs(const kube::Unstructured& main) const = 0;
};

// Every operation's empty answer.
class EmptySolution : public core::EmptyCommon<Solution> {
 public:
  // Solution
  meta::GroupVersionKind ArchivedClusterGVK() const override { return {}; }
  Result<std::optional<nlohmann::json>> ArchivedClusterSpec(const kube::Unstructured&) const override {
    return std::optional<nlohmann::json>{};
  }
  Result<std::vector<AvailableUpgradeVersion>> AvailableUpgrades(const kube::Unstructured&) const override {
    return std::vector<AvailableUpgradeVersion>{};
  }
  std::optional<std::string> BasedOnClusterName(const kube::Unstructured&) const override { return std::nullopt; }
  Result<std::string> DatabaseName(const kube::Unstructured&) const override { return std::string(); }
  Result<bxr::DefaultUser> DefaultUser(const Context&, const kube::Unstructured&) const override {
    return bxr::DefaultUser{};
  }
  Result<std::string> LastSuccessfulBackup(const kube::Unstructured&) const override { return std::string(); }
  std::vector<std::string> SecretRefs(const kube::Unstructured&) const override { return {}; }
};

// The object's conditions; keys the view does not know are ignored, a value
// that does not fit it (conditions that are no list of conditions) is the
// decoder's error.
[[nodiscard]] Result<ObjWithConditions> GetObjectWithConditions(const nlohmann::json& content);

// A BXR version text: an engine version, optionally followed by "+zorvane."
// and a release version.
struct ParsedBXRVersion {
  Version engine;
  std::optional<Version> release;
};
// Fails with "unable to parse db engine version in <text>: <error>" or
// "unable to parse release version in <text>: <error>".
[[nodiscard]] Result<ParsedBXRVersion> getParsedSemVer(std::string_view text);

// Whether `first` is newer than `second`: its engine version is greater, or
// both carry a release version and its release is greater. Either check
// suffices, so 8.0.30+zorvane.2.0 counts as newer than 8.0.31+zorvane.1.0
// and, the other way round, too (by its engine): a move that lowers one of
// the two is refused in both directions. Peers rely on this; it stays.
// Parse failures are returned as they are.
[[nodiscard]] Result<bool> VersionGreaterThan(std::string_view first, std::string_view second);

// The BXR driver of `type` in `drivers`; nullptr when none is registered or
// the driver is of another family.
const Solution* Find(const core::Registry& drivers, std::string_view type);

}  // namespace mv::maravels::bxr
