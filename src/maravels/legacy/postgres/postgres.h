// The PostgreSQL driver serves the maravel type "Postgres" in the tenant
// role: it installs the PostgreSQL engine operator through the
// package-installation controller, reports an instance's readiness and
// version from the engine's Postgres resource, and builds and reads the
// engine's backups, backup locations, schedules and restores. Unlike MySQL,
// the backup location is named in the instance's own Postgres resource
// (MutateBackupLocation), restores go into the existing main resource, the
// engine expires succeeded backups itself, and backup locations turn on the
// engine's backup sync.
//
// The installation template (five documents: overlay and values Secrets,
// PackageInstall, the labelled ClusterRole, the dashboard ConfigMap) is
// fixed at build time and parsed once, the first time a driver is built.
// Drivers are stateless and safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "maravels/core/config.h"
#include "maravels/legacy/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::legacy::postgres {

inline constexpr std::string_view kType = "Postgres";
inline constexpr std::string_view kGroup = "sql.morvik.zorvane.com";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kSystemNamespace = "postgres-system";
// The label the engine puts on backups made by a schedule.
inline constexpr std::string_view kScheduledFromLabel = "sql.morvik.zorvane.com/scheduled-from";
inline constexpr std::string_view kTemplateKeyDockerRegistrySecretName = "DockerRegistrySecretName";

// The engine's kinds.
meta::GroupVersionKind gvkPostgres();
meta::GroupVersionKind gvkPostgresBackupVersion();
meta::GroupVersionKind gvkPostgresBackupLocationVersion();
meta::GroupVersionKind gvkPostgresBackupScheduleVersion();
meta::GroupVersionKind gvkPostgresRestore();
meta::GroupVersionKind gvkPostgresVersion();

// The CA bundle needs a newer operator than retention does.
inline constexpr std::string_view minVerisonForCABundle = "2.2.0";
inline constexpr std::string_view minVerisonForRetention = "1.7.0";
inline constexpr std::string_view backupPolicyFull = "full";
inline constexpr std::string_view restorePhaseFailed = "Failed";
inline constexpr std::string_view restorePhaseSucceeded = "Succeeded";

// The driver, built from the manager's client (borrowed: it must outlive the
// driver) and a copy of the settings.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config);

// "Ready" of a Postgres object; none while it reports no current state.
std::vector<meta::Condition> postgresConditions(const kube::Unstructured& postgres);

// The raw installation template, embedded at build time.
extern const std::string_view provisioningTemplateRaw;

}  // namespace mv::maravels::legacy::postgres
