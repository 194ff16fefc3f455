#include "apis/pellix/v1alpha1/crdgen/crds.h"

#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "apis/pellix/v1alpha1/cluster.h"
#include "apis/pellix/v1alpha1/config.h"
#include "apis/pellix/v1alpha1/crdgen/schema.h"
#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/instance_template.h"
#include "apis/pellix/v1alpha1/log_bundle.h"
#include "apis/pellix/v1alpha1/metering.h"
#include "apis/pellix/v1alpha1/metrics_target.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/pellix/v1alpha1/restore.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "com/strconv.h"
#include "com/yaml.h"

namespace mv::pellix::v1alpha1::crdgen {

using nlohmann::json;

namespace {

struct KindEntry {
  const char* kind;
  const char* plural;
  bool namespaced;
  // Served only for kinds whose controllers write status through the status
  // writer; the others update the whole object.
  bool status_subresource;
  json (*schema)();
};

constexpr KindEntry kKinds[] = {
    {"MVArchivedCluster", "mvarchivedclusters", true, false, &StructuralSchemaOf<MVArchivedCluster>},
    {"MVBackup", "mvbackups", true, true, &StructuralSchemaOf<MVBackup>},
    {"MVBackupLocation", "mvbackuplocations", true, true, &StructuralSchemaOf<MVBackupLocation>},
    {"MVBackupSchedule", "mvbackupschedules", true, true, &StructuralSchemaOf<MVBackupSchedule>},
    {"MVCluster", "mvclusters", false, true, &StructuralSchemaOf<MVCluster>},
    {"MVConfig", "mvconfigs", false, false, &StructuralSchemaOf<MVConfig>},
    {"MVInfrastructurePolicy", "mvinfrastructurepolicies", false, false, &StructuralSchemaOf<MVInfrastructurePolicy>},
    {"MVInstance", "mvinstances", true, false, &StructuralSchemaOf<MVInstance>},
    {"MVInstanceTemplate", "mvinstancetemplates", true, false, &StructuralSchemaOf<MVInstanceTemplate>},
    {"MVLogBundle", "mvlogbundles", true, false, &StructuralSchemaOf<MVLogBundle>},
    {"MVMetering", "mvmeterings", false, false, &StructuralSchemaOf<MVMetering>},
    {"MVMetricsTarget", "mvmetricstargets", true, false, &StructuralSchemaOf<MVMetricsTarget>},
    {"MVOrgConfig", "mvorgconfigs", true, false, &StructuralSchemaOf<MVOrgConfig>},
    {"MVProvisioning", "mvprovisionings", true, true, &StructuralSchemaOf<MVProvisioning>},
    {"MVRestore", "mvrestores", true, true, &StructuralSchemaOf<MVRestore>},
    {"MVStorageLocation", "mvstoragelocations", false, false, &StructuralSchemaOf<MVStorageLocation>},
};

constexpr const char* kHeader =
    "# Generated from the typed records of src/apis/pellix/v1alpha1 by crdgen; do not edit.\n"
    "# After changing a record: make crds\n";

}  // namespace

std::vector<GeneratedCRD> CustomResourceDefinitions() {
  std::vector<GeneratedCRD> out;
  const std::string group(kGroup);
  for (const KindEntry& k : kKinds) {
    json version = {{"name", std::string(kVersion)},
                    {"served", true},
                    {"storage", true},
                    {"schema", {{"openAPIV3Schema", k.schema()}}}};
    if (k.status_subresource) version["subresources"] = {{"status", json::object()}};
    json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                {"kind", "CustomResourceDefinition"},
                {"metadata", {{"name", std::string(k.plural) + "." + group}}},
                {"spec",
                 {{"group", group},
                  {"names",
                   {{"kind", k.kind},
                    {"listKind", std::string(k.kind) + "List"},
                    {"plural", k.plural},
                    {"singular", com::ToLower(k.kind)}}},
                  {"scope", k.namespaced ? "Namespaced" : "Cluster"},
                  {"versions", json::array({std::move(version)})}}}};
    std::string text = std::string(kHeader) + com::ToYaml(crd);
    out.push_back({k.kind, group + "_" + k.plural + ".yaml", std::move(crd), std::move(text)});
  }
  return out;
}

}  // namespace mv::pellix::v1alpha1::crdgen
