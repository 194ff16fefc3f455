// The MongoDB driver serves the maravel type "MongoDB" in the tenant role: it
// installs the MongoDB enterprise operator through the package-installation
// controller (with the cluster's CA certificate, the metrics password and the
// database pods' service account in the workloads namespace), points tenants'
// MongoDB resources at the Ops Manager project and API key of their
// organisation and at the operator's metrics credentials before they are
// applied, reads phase, version, management link and horizons back, and
// turns an organisation's "OpsManager_" settings (DataConfig) into the
// project ConfigMap, the Ops Manager CA ConfigMap and the API-key Secret of
// the workloads namespace. It offers no backups, restores or engine-version
// list.
//
// The installation template (eight documents, rendered with "<<" and ">>")
// is fixed at build time and parsed once, the first time a driver is built.
// Drivers keep no state; DataConfig writes objects of fixed names, so two
// concurrent writers surface as update conflicts, which the caller retries.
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

namespace mv::maravels::legacy::mongodb {

inline constexpr std::string_view kType = "MongoDB";
inline constexpr std::string_view kSystemNamespace = "mongodb-system";

// The objects of the workloads namespace that the template and DataConfig
// make, and that Mutate names in every MongoDB resource.
inline constexpr std::string_view kCAConfigMap = "tzl-mv-mongodb-ca";
inline constexpr std::string_view kPrometheusPasswordSecret = "tzl-mv-mongodb-prometheus-password";
inline constexpr std::string_view kProjectConfigMap = "tzl-mv-mongodb-om-project";
inline constexpr std::string_view kOpsManagerCAConfigMap = "tzl-mv-mongodb-om-ca";
inline constexpr std::string_view kAPIKeySecret = "tzl-mv-mongodb-om-secret";

// The organisation data keys DataConfig takes: every key with this prefix.
inline constexpr std::string_view kOpsManagerPrefix = "OpsManager_";
inline constexpr std::string_view kKeyBaseUrl = "OpsManager_BaseUrl";
inline constexpr std::string_view kKeyOrgId = "OpsManager_OrgId";
inline constexpr std::string_view kKeySslMMSCA = "OpsManager_SslMMSCA";  // standard base64 of the PEM
inline constexpr std::string_view kKeyPublicKey = "OpsManager_PublicKey";
inline constexpr std::string_view kKeyPrivateKey = "OpsManager_PrivateKey";

meta::GroupVersionKind gvkMongodb();

// The driver, built from the manager's client (borrowed: it must outlive the
// driver) and a copy of the settings.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config);

// "Ready" of a MongoDB object; none while it reports no phase.
std::vector<meta::Condition> mongodbConditions(const kube::Unstructured& mongodb);

// The raw installation template, embedded at build time.
extern const std::string_view provisioningTemplateRaw;

}  // namespace mv::maravels::legacy::mongodb
