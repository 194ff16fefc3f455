// The MySQL driver serves the maravel type "MySQL" in the tenant role: it
// installs the MySQL engine operator through the package-installation
// controller, reports an instance's state, version and dashboards from the
// engine's MySQL resource, strips the one-shot update annotation from the
// instance's spec unless the engine waits for it, and builds and reads the
// engine's backups, backup locations, schedules and restores. The engine
// creates a restored MySQL resource itself, so restores do not target an
// existing main resource.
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

namespace mv::maravels::legacy::mysql {

inline constexpr std::string_view kType = "MySQL";
inline constexpr std::string_view kGroup = "with.sql.morvik.zorvane.com";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kSystemNamespace = "mysql-system";
// The annotation by which a tenant asks for an engine update.
inline constexpr std::string_view kUpdateAnnotation = "mysql.with.sql.morvik.zorvane.com/update";
// The label the engine puts on backups made by a schedule.
inline constexpr std::string_view kScheduledFromLabel = "with.sql.morvik.zorvane.com/scheduled-from";
inline constexpr std::string_view kTemplateKeyImagePullSecretName = "ImagePullSecretName";

// The engine's kinds.
meta::GroupVersionKind gvkMySQL();
meta::GroupVersionKind gvkMySQLBackupVersion();
meta::GroupVersionKind gvkMySQLBackupLocationVersion();
meta::GroupVersionKind gvkMySQLBackupScheduleVersion();
meta::GroupVersionKind gvkMySQLRestore();
meta::GroupVersionKind gvkMySQLVersion();

inline constexpr std::string_view minVerisonForCABundle = "1.6.0";
inline constexpr std::string_view minVerisonForRetention = "1.10.0";
inline constexpr std::string_view restorePhaseFailed = "Failed";
inline constexpr std::string_view restorePhaseSucceeded = "Succeeded";

// The driver, built from the manager's client (borrowed: it must outlive the
// driver) and a copy of the settings.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config);

// "Ready" and "ReconcileSucceeded" of a MySQL object; none while it reports
// no phase.
std::vector<meta::Condition> mysqlConditions(const kube::Unstructured& mysql);

// The raw installation template, embedded at build time.
extern const std::string_view provisioningTemplateRaw;

}  // namespace mv::maravels::legacy::mysql
