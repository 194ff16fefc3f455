/*
 * Fills a scheme with the built-in kinds. AddToScheme walks a table of steps, each adding one kind
 * and its list as typed or schemaless, and then adds the meta kinds for each group version used.
 */
#include "kube/builtin/register.h"

#include <string>

#include "kube/builtin/coordination.h"
#include "kube/builtin/core.h"
#include "kube/builtin/rbac.h"

namespace mv::kube::builtin {
namespace {

// Registers the pair under names built from one word, so "Secret" also gives "SecretList". If the
// first fails, the list is not tried.
template <class Kind, class List>
Result<void> AddTyped(Scheme& s, const meta::GroupVersion& gv, const std::string& kind) {
  if (auto r = s.AddKnownType<Kind>(gv.WithKind(kind)); !r) return r;
  return s.AddKnownType<List>(gv.WithKind(kind + "List"));
}

// The schemaless twin of AddTyped: no C++ types are given, only the two names.
Result<void> AddSchemaless(Scheme& s, const meta::GroupVersion& gv, const std::string& kind) {
  if (auto r = s.AddUnstructuredKind(gv.WithKind(kind)); !r) return r;
  return s.AddUnstructuredKind(gv.WithKind(kind + "List"));
}

}  // namespace

Result<void> AddToScheme(Scheme& s) {
  using Step = Result<void> (*)(Scheme&);
  // Lambdas without captures convert to plain function pointers, so typed and schemaless steps fit
  // in one array.
  const Step steps[] = {
      [](Scheme& s) { return AddTyped<Namespace, NamespaceList>(s, kCoreV1, "Namespace"); },
      [](Scheme& s) { return AddTyped<Secret, SecretList>(s, kCoreV1, "Secret"); },
      [](Scheme& s) { return AddTyped<ConfigMap, ConfigMapList>(s, kCoreV1, "ConfigMap"); },
      [](Scheme& s) { return AddSchemaless(s, kCoreV1, "Service"); },
      [](Scheme& s) { return AddSchemaless(s, kCoreV1, "Endpoints"); },
      [](Scheme& s) { return AddSchemaless(s, kCoreV1, "Pod"); },
      [](Scheme& s) { return AddSchemaless(s, kCoreV1, "ServiceAccount"); },
      [](Scheme& s) { return AddTyped<ClusterRole, ClusterRoleList>(s, kRbacV1, "ClusterRole"); },
      [](Scheme& s) { return AddSchemaless(s, kAppsV1, "Deployment"); },
      [](Scheme& s) { return AddTyped<Lease, LeaseList>(s, kCoordinationV1, "Lease"); },
      [](Scheme& s) { return AddSchemaless(s, kApiextensionsV1, "CustomResourceDefinition"); },
      [](Scheme& s) { return AddSchemaless(s, kNetworkingV1, "Ingress"); },
      [](Scheme& s) { return AddSchemaless(s, kPolicyV1, "PodDisruptionBudget"); },
  };
  for (Step step : steps) {
    if (auto r = step(s); !r) return r;
  }
  // A group version used by a new step belongs in this list too, or its meta kinds, such as
  // Status, are not added here.
  for (const auto* gv : {&kCoreV1, &kAppsV1, &kRbacV1, &kCoordinationV1, &kApiextensionsV1, &kNetworkingV1, &kPolicyV1}) {
    if (auto r = s.AddMetaTypes(*gv); !r) return r;
  }
  return {};
}

}  // namespace mv::kube::builtin
