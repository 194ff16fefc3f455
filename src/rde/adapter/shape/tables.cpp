/*
 * Maps a kind's name to the table of its names by scanning a fixed list held for the whole run.
 * The tables that header constants define for other things, such as kMVRestoreTries, are not
 * reachable through this lookup.
 */
#include "rde/adapter/shape/tables.h"

#include <array>
#include <utility>

namespace mv::rde::adapter::shape::tables {

std::string_view NamesOf(std::string_view kind) {
  // The size is written out, so an entry added without raising it does not compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kByKind{{
      {"MVInstance", kMVInstance},
      {"MVProvisioning", kMVProvisioning},
      {"MVConfig", kMVConfig},
      {"MVCluster", kMVCluster},
      {"MVOrgConfig", kMVOrgConfig},
      {"MVBackupLocation", kMVBackupLocation},
      {"MVBackupSchedule", kMVBackupSchedule},
      {"MVBackup", kMVBackup},
      {"MVRestore", kMVRestore},
      {"MVArchivedCluster", kMVArchivedCluster},
      {"MVInfrastructurePolicy", kMVInfrastructurePolicy},
      {"MVStorageLocation", kMVStorageLocation},
      {"MVLogBundle", kMVLogBundle},
      {"MVMetricsTarget", kMVMetricsTarget},
  }};
  for (const auto& [k, table] : kByKind) {
    if (k == kind) return table;
  }
  return {};
}

}  // namespace mv::rde::adapter::shape::tables
