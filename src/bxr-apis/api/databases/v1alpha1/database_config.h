// DatabaseConfig: engine parameters that a cluster names in its spec's
// "databaseConfig". The BXR instance controller applies it beside a cluster,
// the archived-cluster controller copies its "params" and deletes it with the
// archive; recovery copies the params of an orphaned cluster's configuration.
#pragma once

#include <map>
#include <string>

#include "bxr-apis/api/common/status.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

struct DatabaseConfigSpec {
  std::map<std::string, std::string> params;  // left out when empty
  bool operator==(const DatabaseConfigSpec&) const = default;
};
MV_JSON_DECLARE(DatabaseConfigSpec)

class DatabaseConfig final
    : public common::TypedResource<DatabaseConfig, DatabaseConfigSpec, common::ConditionsStatus> {};
class DatabaseConfigList final : public common::TypedResourceList<DatabaseConfigList, DatabaseConfig> {};

}  // namespace mv::bxrapis::api::databases::v1alpha1
