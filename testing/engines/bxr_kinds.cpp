// The BXR's kinds as its consumption operator serves them. The schemas come
// from the operator's records, so that kubectl explain and the operator's
// scheme agree; the BXR is the one that validates its objects, so the
// schemas require nothing and spec and status keep members the records do
// not know.
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/crdgen/schema.h"
#include "bxr-apis/api/databases/v1alpha1/archived_clusters.h"
#include "bxr-apis/api/databases/v1alpha1/backup_location.h"
#include "bxr-apis/api/databases/v1alpha1/database_config.h"
#include "bxr-apis/api/databases/v1alpha1/mysql_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/postgres_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "bxr-apis/api/databases/v1alpha1/registered_kinds.h"
#include "bxr-apis/api/infrastructure/v1alpha1/bexar_hub_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/infrastructure_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/register.h"
#include "bxr-apis/api/infrastructure/v1alpha1/registered_kinds.h"
#include "bxr-apis/api/infrastructure/v1alpha1/vm_class.h"
#include "bxr-apis/api/observability/v1alpha1/log_bundle.h"
#include "bxr-apis/api/observability/v1alpha1/metrics_target.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"
#include "bxr-apis/api/system/v1alpha1/bxr_system_config.h"
#include "bxr-apis/api/system/v1alpha1/register.h"
#include "bxr-apis/api/system/v1alpha1/registered_kinds.h"
#include "engines/catalog.h"

namespace mv::testing::engines {

namespace {

using nlohmann::json;
namespace db = bxrapis::api::databases::v1alpha1;
namespace infra = bxrapis::api::infrastructure::v1alpha1;
namespace obs = bxrapis::api::observability::v1alpha1;
namespace sys = bxrapis::api::system::v1alpha1;

// Removes the "required" lists at each level it reaches, changing the schema in place. It follows
// properties, items and additionalProperties; a "required" below any other keyword stays.
void DropRequired(json& schema) {
  // Ends the recursion at values that are not schemas, such as an additionalProperties that is
  // just true or false.
  if (!schema.is_object()) return;
  // Erased before the loop starts, since erasing while iterating could invalidate the iterator.
  schema.erase("required");
  for (auto& [key, value] : schema.items()) {
    // The keys below "properties" are field names, not keywords. Going straight to their values
    // keeps a field that happens to be called "required" or "items" from being taken for the
    // keyword.
    if (key == "properties") {
      for (auto& [name, sub] : value.items()) DropRequired(sub);
    } else if (key == "items" || key == "additionalProperties") {
      DropRequired(value);
    }
  }
}

// Builds the schema of the record T, then loosens it. Unknown members are kept only directly in
// spec and status; objects nested deeper get no such mark.
template <class T>
json Schema() {
  json schema = pellix::v1alpha1::crdgen::StructuralSchemaOf<T>();
  DropRequired(schema);
  for (const char* part : {"spec", "status"}) {
    // The check comes first because operator[] on a missing key would add it, giving a kind
    // without a status an empty one.
    if (schema["properties"].contains(part)) schema["properties"][part]["x-kubernetes-preserve-unknown-fields"] = true;
  }
  return schema;
}

// Describes one served kind. Only the address of Schema<T> is stored, so the schema is built when
// it is called, not when the list is made. The kind's name is passed as text beside T, and nothing
// here checks that the two agree.
template <class T>
EngineKind Kind(std::string_view group, std::string_view kind, bool namespaced, bool status = true) {
  return {std::string(group), "v1alpha1", std::string(kind), namespaced, status, "", {}, &Schema<T>};
}

}  // namespace

// Every kind is served as v1alpha1. The flag after the name says whether it is namespaced:
// clusters, archives and bundles are, while pools, registries and the system config are not. A new
// kind needs its record type, its group and the right flag here.
std::vector<EngineKind> BXRKinds() {
  const auto d = db::kGroup;
  const auto i = infra::kGroup;
  const auto o = obs::kGroup;
  const auto s = sys::kGroup;
  // BackupLocation is the only entry that turns the status off; the others take the default of
  // true.
  return {
      Kind<db::PostgresCluster>(d, "PostgresCluster", true),
      Kind<db::MySQLCluster>(d, "MySQLCluster", true),
      Kind<db::MongoDBCluster>(d, "MongoDBCluster", true),
      Kind<db::SQLServerCluster>(d, "SQLServerCluster", true),
      Kind<db::SQLServerDatabase>(d, "SQLServerDatabase", true),
      Kind<db::DatabaseConfig>(d, "DatabaseConfig", true),
      Kind<db::BackupLocation>(d, "BackupLocation", false, /*status=*/false),
      Kind<db::ArchivedPostgresCluster>(d, "ArchivedPostgresCluster", true),
      Kind<db::ArchivedMySQLCluster>(d, "ArchivedMySQLCluster", true),
      Kind<infra::InfrastructurePolicy>(i, "InfrastructurePolicy", false),
      Kind<infra::IPPool>(i, "IPPool", false),
      Kind<infra::DirectoryService>(i, "DirectoryService", false),
      Kind<infra::VMClass>(i, "VMClass", false),
      Kind<infra::StenvarInfrastructurePolicy>(i, "StenvarInfrastructurePolicy", false),
      Kind<infra::BexarHubPolicy>(i, "BexarHubPolicy", true),
      Kind<infra::BexarHubPolicyBinding>(i, "BexarHubPolicyBinding", true),
      Kind<infra::ActiveDirectoryDomain>(i, "ActiveDirectoryDomain", false),
      Kind<sys::KorvexBinding>(s, "KorvexBinding", false),
      Kind<sys::BxrSystemConfig>(s, "BxrSystemConfig", false),
      Kind<sys::ImageRegistry>(s, "ImageRegistry", false),
      Kind<sys::QMXABinding>(s, "QMXABinding", false),
      Kind<obs::LogBundle>(o, "LogBundle", true),
      Kind<obs::MetricsTarget>(o, "MetricsTarget", true),
  };
}

}  // namespace mv::testing::engines
