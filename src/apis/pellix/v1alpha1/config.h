// MVConfig: the configuration of one maravel type, supplied by the platform:
// where its engine operator's packages come from (package or chart
// repositories), registry credentials and compatibility information. The
// MVConfig of type "Essentials" describes the operator itself. The operator
// never writes one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// Artifact.type values; artifacts of any other type are kept but ignored.
inline constexpr std::string_view kArtifactPackageRepository = "PackageRepository";
inline constexpr std::string_view kArtifactChartRepository = "ChartRepository";

// Every member is omitted when empty.
struct DockerConfigEntry {
  std::string username;
  std::string password;
  std::string email;
  std::string auth;  // base64 of "user:password"
  std::string description;
  bool operator==(const DockerConfigEntry&) const = default;
};
MV_JSON_DECLARE(DockerConfigEntry)

// Registry host to its credentials.
using DockerConfig = std::map<std::string, DockerConfigEntry>;

// The standard registry-credentials document: its JSON, unchanged, is the
// ".dockerconfigjson" content of a registry secret.
struct DockerConfigJSON {
  DockerConfig auths;                               // written: null with no registries
  std::map<std::string, std::string> http_headers;  // omitted
  bool operator==(const DockerConfigJSON&) const = default;
};
MV_JSON_DECLARE(DockerConfigJSON)

struct Artifact {
  std::string name;                            // written
  std::string version;                         // written
  std::string default_version;                 // written
  std::string compatible_versions;             // written; a version range
  bool require_version_compatibility = false;  // omitted
  std::string image;                           // omitted; repository:tag of a bundle
  std::string default_image;                   // omitted
  std::string type;                            // written; see kArtifact*
  std::string manifests;                       // omitted
  std::string chart_repository;                // omitted; address of the repository
  std::string default_chart_repository;        // omitted
  std::string package_name;                    // omitted; chart name
  std::string default_package_name;            // omitted
  bool operator==(const Artifact&) const = default;
};
MV_JSON_DECLARE(Artifact)

struct MVConfigSpec {
  std::string summary;                            // omitted
  std::string description;                        // omitted
  std::string solution_type;                      // written
  std::string infra_type;                         // omitted
  std::optional<DockerConfigJSON> docker_config;  // omitted
  std::vector<std::string> product_versions;      // omitted
  std::vector<Artifact> artifacts;                // omitted
  bool operator==(const MVConfigSpec&) const = default;
};
MV_JSON_DECLARE(MVConfigSpec)

struct SolutionCapability {
  std::string solution_type;          // written
  std::map<std::string, bool> items;  // written: null when empty
  bool operator==(const SolutionCapability&) const = default;
};
MV_JSON_DECLARE(SolutionCapability)

struct MVConfigStatus {
  std::vector<SolutionCapability> capabilities;  // omitted
  bool operator==(const MVConfigStatus&) const = default;
};
MV_JSON_DECLARE(MVConfigStatus)

class MVConfig : public kube::TypedObject<MVConfig, &MVConfigGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVConfigSpec spec;
  MVConfigStatus status;
  bool operator==(const MVConfig&) const = default;
};
MV_JSON_DECLARE(MVConfig)

class MVConfigList : public kube::TypedList<MVConfigList, MVConfig, &MVConfigListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVConfig>> items;  // null until filled
  bool operator==(const MVConfigList&) const = default;
};
MV_JSON_DECLARE(MVConfigList)

}  // namespace mv::pellix::v1alpha1
