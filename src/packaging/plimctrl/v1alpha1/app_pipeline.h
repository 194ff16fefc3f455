// AppSpec is an application: a pipeline of fetch, template and deploy steps
// that the package-installation controller runs, as the account
// `service_account_name`, into this cluster or the one `cluster` names. Every
// package holds one as its installation template. The system sets only the
// steps; every other member is carried through copies and JSON.
//
// JSON: every member is left out when empty (no steps: no "fetch",
// "template" or "deploy" keys). Plain values: a copy is a deep copy, and
// keeps absent lists apart from present empty ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/time.h"
#include "com/json.h"
#include "packaging/plimctrl/v1alpha1/app_deploy.h"
#include "packaging/plimctrl/v1alpha1/app_fetch.h"
#include "packaging/plimctrl/v1alpha1/app_template.h"

namespace mv::packaging::plimctrl::v1alpha1 {

// The secret and key that hold the connection settings of a target cluster.
struct AppClusterKubeconfigSecretRef {
  std::string name;
  std::string key;
  bool operator==(const AppClusterKubeconfigSecretRef&) const = default;
};
MV_JSON_DECLARE(AppClusterKubeconfigSecretRef)

// A target cluster other than the one holding the object; the system leaves
// it absent.
struct AppCluster {
  std::string namespace_;  // namespace, in the target cluster
  std::optional<AppClusterKubeconfigSecretRef> kubeconfig_secret_ref;  // kubeconfigSecretRef
  bool operator==(const AppCluster&) const = default;
};
MV_JSON_DECLARE(AppCluster)

struct AppSpec {
  std::string service_account_name;  // serviceAccountName
  std::optional<AppCluster> cluster;
  std::optional<std::vector<AppFetch>> fetch;
  std::optional<std::vector<AppTemplate>> template_;  // template
  std::optional<std::vector<AppDeploy>> deploy;
  bool paused = false;
  bool canceled = false;
  std::optional<meta::Duration> sync_period;  // syncPeriod: between synchronisations
  bool noop_delete = false;                   // noopDelete: deletion is a no-op
  bool operator==(const AppSpec&) const = default;
};
MV_JSON_DECLARE(AppSpec)

}  // namespace mv::packaging::plimctrl::v1alpha1
