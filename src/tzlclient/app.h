// Applications the platform deploys into its Kubernetes clusters, and the
// namespaces of those clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "com/json.h"
#include "tzlclient/paging.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {

// The outcome of one submission of an application to its cluster; every
// member is left out when empty or zero.
struct AppSubmission {
  int64_t Revision = 0;  // "revision"
  std::string State;     // "state"
  std::string Message;   // "message"
  bool operator==(const AppSubmission&) const = default;
};
MV_JSON_DECLARE(AppSubmission)

// Where an application runs; members left out when empty, false or zero,
// but LastSubmission always written.
struct KubernetesContext {
  std::optional<Reference> Cluster;    // "cluster"
  std::optional<Reference> Namespace;  // "namespace"
  std::string DeploymentState;         // "deploymentState"
  bool Paused = false;                 // "paused"
  int64_t LatestRevision = 0;          // "latestRevision"
  AppSubmission LastSubmission;        // "lastSubmission"
  bool operator==(const KubernetesContext&) const = default;
};
MV_JSON_DECLARE(KubernetesContext)

struct PackageInfo {
  std::string Type;                  // "type"
  std::string Version;               // "version"
  std::string CustomValuesChecksum;  // "customValuesChecksum"
  bool operator==(const PackageInfo&) const = default;
};
MV_JSON_DECLARE(PackageInfo)

// An application; every member is left out when empty or absent.
struct App {
  std::string ID;                                // "id"
  std::string Name;                              // "name"
  std::optional<Reference> Owner;                // "owner"
  std::optional<Reference> Org;                  // "org"
  std::string AppTemplateID;                     // "appTemplateId"
  std::optional<KubernetesContext> Kubernetes;   // "kubernetes"
  std::optional<tzlclient::PackageInfo> PackageInfo;  // "packageInfo"
  std::optional<Date> CreationDate;              // "creationDate"
  std::optional<Date> LastUpdateDate;            // "lastUpdateDate"
  std::optional<Reference> LastUpdatedBy;        // "lastUpdatedBy"
  std::optional<Date> RequestedDeletionDate;     // "requestedDeletionDate"
  std::string Status;                            // "status"
  bool operator==(const App&) const = default;
};
MV_JSON_DECLARE(App)

// A namespace of one of the platform's Kubernetes clusters; every member is
// left out when empty or absent.
struct KubernetesNamespace {
  std::string ID;                   // "id"
  std::string Name;                 // "name"
  std::optional<Reference> Cluster;  // "cluster"
  std::optional<Reference> Org;      // "org"
  bool operator==(const KubernetesNamespace&) const = default;
};
MV_JSON_DECLARE(KubernetesNamespace)

}  // namespace mv::tzlclient
