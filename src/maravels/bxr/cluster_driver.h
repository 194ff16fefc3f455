// ClusterDriver is what the BXR's database-cluster drivers ("BXR MySQL",
// "BXR Postgres") share: they are twins that differ in their kinds, names
// and two readings (ClusterNames below; the Postgres driver overrides
// SecretRefs and ArchivedClusterSpec). It reads the peer's cluster objects
// for the instance status, keeps a running cluster from moving to an older
// engine version, and offers the versions the BXR has approved. It installs
// nothing (its base type "Bexar Hub" does).
//
// Stateless besides the client and names it was built with; every operation
// is const and safe from any thread. Errors are returned, nothing is logged.
#pragma once

#include <string>

#include "maravels/bxr/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::bxr {

// The BXR's version objects, read without a typed schema.
inline constexpr std::string_view kReleasesGroup = "releases.bexarhubs.zorvane.com";
inline constexpr std::string_view kReleasesVersion = "v1alpha2";
inline constexpr std::string_view kBexarHubVersionKind = "BexarHubVersion";

// What one cluster driver calls its things.
struct ClusterNames {
  std::string type;               // "BXR MySQL"
  std::string main_kind;          // "MySQLCluster"
  std::string archived_kind;      // "ArchivedMySQLCluster"
  std::string main_resource;      // "mysqlclusters", in the cluster role
  std::string archived_spec;      // "mysqlClusterSpec", under the archive's status
  std::string service_type;       // "zorvane-sql-mysql", of approved versions
  std::string app_protocol;       // "mysql"
  std::string unavailable_reason; // "MySQLClusterUnavailable"
  std::string available_reason;   // "MySQLClusterAvailable"
};

class ClusterDriver : public EmptySolution {
 public:
  // Keeps `client`, which must outlive the driver.
  ClusterDriver(runtime::Client& client, ClusterNames names);

  // core::Solution
  std::string BaseType() const override;
  const kube::builtin::ClusterRole& ClusterRole() const override { return role_; }
  // The peer's conditions behind a "Ready" one that sums up the peer's
  // "Ready"; none when the peer has none (or they do not read as conditions).
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& main) const override;
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& ctx,
                                                           const kube::Unstructured& main) const override;
  // The approved ("Enabled", "Preview") versions of this service type, in
  // plain text order.
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context& ctx) const override;
  meta::GroupVersionKind MainGVK() const override;
  // Raises the desired spec.version to the running one when that is newer;
  // a version on either side that does not parse fails.
  Result<void> Redact(kube::Unstructured& desired, const kube::Unstructured& current) const override;
  // Reads the password Secret for the CA bundle; its read error (not found
  // included) is returned as is.
  Result<std::optional<core::Transport>> Transport(const Context& ctx, const kube::Unstructured& main) const override;
  std::string Type() const override { return names_.type; }

  // Solution
  meta::GroupVersionKind ArchivedClusterGVK() const override;
  Result<std::optional<nlohmann::json>> ArchivedClusterSpec(const kube::Unstructured& archived) const override;
  Result<bool> ArchivedClusterSpecRecorded(const kube::Unstructured& archived) const override;
  Result<std::vector<AvailableUpgradeVersion>> AvailableUpgrades(const kube::Unstructured& main) const override;
  std::optional<std::string> BasedOnClusterName(const kube::Unstructured& resource) const override;
  Result<std::string> DatabaseName(const kube::Unstructured& main) const override;
  Result<bxr::DefaultUser> DefaultUser(const Context& ctx, const kube::Unstructured& main) const override;
  Result<std::string> LastSuccessfulBackup(const kube::Unstructured& main) const override;
  std::vector<std::string> SecretRefs(const kube::Unstructured& main) const override;

 protected:
  const ClusterNames& names() const { return names_; }
  // The archive's status.<archived_spec>; nullopt when it is absent, an
  // error when the status cannot be walked.
  Result<std::optional<nlohmann::json>> ReadArchivedSpec(const kube::Unstructured& archived) const;
  // The archived-spec error naming the archive.
  Error ArchivedSpecError(const kube::Unstructured& archived) const;

 private:
  runtime::Client& client_;
  const ClusterNames names_;
  kube::builtin::ClusterRole role_;
};

}  // namespace mv::maravels::bxr
