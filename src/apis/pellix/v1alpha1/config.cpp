/*
 * Ties the MVConfig records to their JSON keys, for the codec as well as for the CRD schema
 * generator. The flag on a field decides what happens to an empty value: with no flag the key is
 * still written, with kOmitEmpty it disappears, and kRequired also puts the key in the schema's
 * required list. Here solutionType is the one required key, so a spec without it does not satisfy
 * the generated schema. DockerConfigJSON must keep its exact key names, the capital H of
 * HttpHeaders included, because its JSON becomes registry secret content unchanged.
 */
#include "apis/pellix/v1alpha1/config.h"

namespace mv::pellix::v1alpha1 {

// The table copies values and derives none: username "u" with password "p" and an empty auth is
// written as {"username":"u","password":"p"}, with no auth computed from the pair. Code that needs
// auth has to fill it first.
MV_JSON_DEFINE(DockerConfigEntry,
               json::Field("username", &DockerConfigEntry::username, json::kOmitEmpty),
               json::Field("password", &DockerConfigEntry::password, json::kOmitEmpty),
               json::Field("email", &DockerConfigEntry::email, json::kOmitEmpty),
               json::Field("auth", &DockerConfigEntry::auth, json::kOmitEmpty),
               json::Field("description", &DockerConfigEntry::description, json::kOmitEmpty))

MV_JSON_DEFINE(DockerConfigJSON,
               json::Field("auths", &DockerConfigJSON::auths),
               json::Field("HttpHeaders", &DockerConfigJSON::http_headers, json::kOmitEmpty))

MV_JSON_DEFINE(Artifact,
               json::Field("name", &Artifact::name),
               json::Field("version", &Artifact::version),
               json::Field("defaultVersion", &Artifact::default_version),
               json::Field("compatibleVersions", &Artifact::compatible_versions),
               json::Field("requireVersionCompatibility", &Artifact::require_version_compatibility, json::kOmitEmpty),
               json::Field("image", &Artifact::image, json::kOmitEmpty),
               json::Field("defaultImage", &Artifact::default_image, json::kOmitEmpty),
               json::Field("type", &Artifact::type),
               json::Field("manifests", &Artifact::manifests, json::kOmitEmpty),
               json::Field("chartRepository", &Artifact::chart_repository, json::kOmitEmpty),
               json::Field("defaultChartRepository", &Artifact::default_chart_repository, json::kOmitEmpty),
               json::Field("packageName", &Artifact::package_name, json::kOmitEmpty),
               json::Field("defaultPackageName", &Artifact::default_package_name, json::kOmitEmpty))

MV_JSON_DEFINE(MVConfigSpec,
               json::Field("summary", &MVConfigSpec::summary, json::kOmitEmpty),
               json::Field("description", &MVConfigSpec::description, json::kOmitEmpty),
               json::Field("solutionType", &MVConfigSpec::solution_type, json::kRequired),
               json::Field("infraType", &MVConfigSpec::infra_type, json::kOmitEmpty),
               json::Field("dockerConfig", &MVConfigSpec::docker_config, json::kOmitEmpty),
               json::Field("productVersions", &MVConfigSpec::product_versions, json::kOmitEmpty),
               json::Field("artifacts", &MVConfigSpec::artifacts, json::kOmitEmpty))

MV_JSON_DEFINE(SolutionCapability,
               json::Field("solutionType", &SolutionCapability::solution_type),
               json::Field("items", &SolutionCapability::items))

MV_JSON_DEFINE(MVConfigStatus,
               json::Field("capabilities", &MVConfigStatus::capabilities, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVConfig)

MV_JSON_DEFINE_KIND_LIST(MVConfigList)

}  // namespace mv::pellix::v1alpha1
