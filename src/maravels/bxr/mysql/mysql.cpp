/*
 * Builds the MySQL driver as a plain ClusterDriver filled with the MySQL names. It overrides
 * nothing, so the shared readings apply unchanged, including the one that treats an archive
 * without a recorded spec as an error.
 */
#include "maravels/bxr/mysql/mysql.h"

#include "maravels/bxr/cluster_driver.h"

namespace mv::maravels::bxr::mysql {

std::unique_ptr<Solution> New(runtime::Client& client) {
  // The type name is a string_view, which does not convert to std::string implicitly, hence the
  // explicit construction.
  return std::make_unique<ClusterDriver>(client, ClusterNames{.type = std::string(kType),
                                                              .main_kind = "MySQLCluster",
                                                              .archived_kind = "ArchivedMySQLCluster",
                                                              .main_resource = "mysqlclusters",
                                                              .archived_spec = "mysqlClusterSpec",
                                                              .service_type = "zorvane-sql-mysql",
                                                              .app_protocol = "mysql",
                                                              .unavailable_reason = "MySQLClusterUnavailable",
                                                              .available_reason = "MySQLClusterAvailable"});
}

}  // namespace mv::maravels::bxr::mysql
