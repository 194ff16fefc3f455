// PackageInstall (kind "PackageInstall") asks the package-installation
// controller to install one package, chosen by name and version constraint,
// with values from secrets, acting as a service account. The drivers'
// templates write installs as YAML and the provisioning controller applies
// them schemaless; typed, they are read, listed, watched and updated. The
// controller reports in the status: its generic status (conditions, useful
// error message) and, once installed, the installed version. How to read
// the state from it: install_state.h. The kind is whatever the type metadata
// holds (no fixed kind).
//
// JSON: spec members are left out when empty; "metadata", "spec" and
// "status" are always written, and the status always carries
// "observedGeneration", "conditions" and "friendlyDescription". Plain
// values: a copy is a deep copy, and keeps absent lists apart from present
// empty ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/plimctrl/v1alpha1/app_pipeline.h"
#include "packaging/plimctrl/v1alpha1/generic_status.h"
#include "packaging/trellik/versions/v1alpha1/version_selection.h"

namespace mv::packaging::packaging::v1alpha1 {

namespace plimctrl = ::mv::packaging::plimctrl::v1alpha1;
namespace versions = ::mv::packaging::trellik::versions::v1alpha1;

// Annotations the templates put on package installs for the controller; the
// system sets them and never reads them. The overlay keys name secrets whose
// files join the package's qtl step (0 for the first, 1 for the second).
inline constexpr std::string_view kDowngradableAnnotation = "packaging.lunex.dev/downgradable";
inline constexpr std::string_view kQtlPathsFromSecretName0Annotation =
    "ext.packaging.lunex.dev/qtl-paths-from-secret-name.0";
inline constexpr std::string_view kQtlPathsFromSecretName1Annotation =
    "ext.packaging.lunex.dev/qtl-paths-from-secret-name.1";
inline constexpr std::string_view kHelmTemplateNamespaceAnnotation = "ext.packaging.lunex.dev/helm-template-namespace";

struct PackageRef {
  std::string ref_name;  // refName: the package name
  std::optional<versions::VersionSelectionSemver> version_selection;  // versionSelection
  bool operator==(const PackageRef&) const = default;
};
MV_JSON_DECLARE(PackageRef)

struct PackageInstallValuesSecretRef {
  std::string name;  // the secret whose data become the package's values
  std::string key;   // one key of it
  bool operator==(const PackageInstallValuesSecretRef&) const = default;
};
MV_JSON_DECLARE(PackageInstallValuesSecretRef)

struct PackageInstallValues {
  std::optional<PackageInstallValuesSecretRef> secret_ref;  // secretRef
  bool operator==(const PackageInstallValues&) const = default;
};
MV_JSON_DECLARE(PackageInstallValues)

struct PackageInstallSpec {
  std::string service_account_name;  // serviceAccountName
  std::optional<plimctrl::AppCluster> cluster;
  std::optional<PackageRef> package_ref;  // packageRef
  std::optional<std::vector<PackageInstallValues>> values;
  bool paused = false;
  bool canceled = false;
  std::optional<meta::Duration> sync_period;  // syncPeriod
  bool noop_delete = false;                   // noopDelete
  bool operator==(const PackageInstallSpec&) const = default;
};
MV_JSON_DECLARE(PackageInstallSpec)

struct PackageInstallStatus {
  plimctrl::GenericStatus generic_status;  // inline
  std::string version;                     // the installed package version
  std::string last_attempted_version;      // lastAttemptedVersion
  bool operator==(const PackageInstallStatus&) const = default;
};
MV_JSON_DECLARE(PackageInstallStatus)

class PackageInstall : public kube::TypedObject<PackageInstall> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  PackageInstallSpec spec;
  PackageInstallStatus status;
  bool operator==(const PackageInstall&) const = default;
};
MV_JSON_DECLARE(PackageInstall)

class PackageInstallList : public kube::TypedList<PackageInstallList, PackageInstall> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<PackageInstall>> items;  // null until filled
  bool operator==(const PackageInstallList&) const = default;
};
MV_JSON_DECLARE(PackageInstallList)

}  // namespace mv::packaging::packaging::v1alpha1
