// The tables of the holder records (holder_records.h). A table names the
// records of one kind's names or things in the cluster, and records outlive
// every release of the operator: a table's name never changes, whatever the
// kind's logger or entity type is called.
#pragma once

#include <string_view>

namespace mv::rde::adapter::shape::tables {

inline constexpr std::string_view kMVInstance = "mvinstance";
inline constexpr std::string_view kMVProvisioning = "mvprovisioning";
inline constexpr std::string_view kMVConfig = "mvconfig";
inline constexpr std::string_view kMVCluster = "mvcluster";
inline constexpr std::string_view kMVOrgConfig = "mvorgconfig";
inline constexpr std::string_view kMVBackupLocation = "mvbackuplocation";
inline constexpr std::string_view kMVBackupSchedule = "mvbackupschedule";
inline constexpr std::string_view kMVBackup = "mvbackup";
inline constexpr std::string_view kMVRestore = "mvrestore";
inline constexpr std::string_view kMVArchivedCluster = "mvarchivedcluster";
inline constexpr std::string_view kMVInfrastructurePolicy = "mvinfrastructurepolicy";
inline constexpr std::string_view kMVStorageLocation = "mvstoragelocation";
inline constexpr std::string_view kMVLogBundle = "mvlogbundle";
// Written so by the first records of the kind, whose logger has this name.
inline constexpr std::string_view kMVMetricsTarget = "mvMetricsTarget";
// Things configurations steer: an artifact's package repository, an
// organisation's settings of one maravel type.
inline constexpr std::string_view kMVConfigArtifacts = "mvconfig-artifacts";
inline constexpr std::string_view kMVOrgConfigTypes = "mvorgconfig-types";
// The instance try each restore handed over to its owner: by instance name
// and restore UID, the try's id.
inline constexpr std::string_view kMVRestoreTries = "mvrestore-tries";

// The table of the names of `kind` ("MVInstance"); empty for a kind that
// has none.
std::string_view NamesOf(std::string_view kind);

}  // namespace mv::rde::adapter::shape::tables
