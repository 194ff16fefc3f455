// The platform's built-in kinds that the operator reads or writes, and their
// registration. Namespace, Secret, ConfigMap, ClusterRole and Lease are
// typed (core.h, rbac.h, coordination.h): controllers read their fields.
// Service, Endpoints, Pod, ServiceAccount, Deployment,
// CustomResourceDefinition, Ingress and PodDisruptionBudget are passed
// through whole and are registered as schemaless (Unstructured) kinds.
// Every kind comes with its list, and each group version with the meta kinds.
#pragma once

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::kube::builtin {

inline const meta::GroupVersion kCoreV1{"", "v1"};
inline const meta::GroupVersion kAppsV1{"apps", "v1"};
inline const meta::GroupVersion kRbacV1{"rbac.authorization.k8s.io", "v1"};
inline const meta::GroupVersion kCoordinationV1{"coordination.k8s.io", "v1"};
inline const meta::GroupVersion kApiextensionsV1{"apiextensions.k8s.io", "v1"};
inline const meta::GroupVersion kNetworkingV1{"networking.k8s.io", "v1"};
inline const meta::GroupVersion kPolicyV1{"policy", "v1"};

// Registers every built-in kind above in `scheme`; stops at the first error.
[[nodiscard]] Result<void> AddToScheme(Scheme& scheme);

}  // namespace mv::kube::builtin
