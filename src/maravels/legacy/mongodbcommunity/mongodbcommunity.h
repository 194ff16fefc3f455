// The MongoDB Community driver serves the maravel type "MongoDB Community" in
// the tenant role: it installs the community operator through the
// package-installation controller, gives every MongoDBCommunity resource the
// cluster's image-pull secret and the operator's metrics credentials before it
// is applied, and reads the resource's phase, version and connectivity
// horizons back.
//
// The installation template (seven documents: the labelled ClusterRole, the
// metrics password Secret of the workloads namespace, the two overlay
// Secrets, the values Secret, the PackageInstall and the dashboard
// ConfigMap) is fixed at build time and parsed once, the first time a driver
// is built. Drivers are stateless and safe for concurrent use.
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

namespace mv::maravels::legacy::mongodbcommunity {

inline constexpr std::string_view kType = "MongoDB Community";
inline constexpr std::string_view kGroup = "mongodbcommunity.mongodb.com";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kSystemNamespace = "mongodb-community-system";
// The Secret of the workloads namespace (made by the template) that holds
// the metrics password every resource names.
inline constexpr std::string_view kPrometheusPasswordSecret = "tzl-mv-mongodbcommunity-prometheus-password";
// The container of the pod template made for a resource that gives none.
inline constexpr std::string_view kContainerName = "mongod";

inline constexpr std::string_view kTemplateKeyImagePullSecret = "ImagePullSecret";
inline constexpr std::string_view kTemplateKeyWorkloadsNamespace = "WorkloadsNamespace";
inline constexpr std::string_view kTemplateKeyPrometheusPassword = "PrometheusPassword";

// The engine's main kind, MongoDBCommunity.
meta::GroupVersionKind gvkMongodb();

// The driver, built from the manager's client (borrowed: it must outlive the
// driver) and a copy of the settings.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config);

// "Ready" of a MongoDBCommunity resource; none while it reports no phase.
std::vector<meta::Condition> mongodbConditions(const kube::Unstructured& mongodb);

// The raw installation template, embedded at build time.
extern const std::string_view provisioningTemplateRaw;

}  // namespace mv::maravels::legacy::mongodbcommunity
