/*
 * Binds the application spec to its JSON keys; the entries of the three step lists use the
 * bindings of the fetch, template and deploy records.
 */
#include "packaging/plimctrl/v1alpha1/app_pipeline.h"

namespace mv::packaging::plimctrl::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// False flags are left out, so a reader cannot tell false from unset. A spec with paused true and
// one deploy entry holding a bare plim has just the keys "deploy":[{"plim":{}}] and "paused":true.
MV_JSON_DEFINE(AppClusterKubeconfigSecretRef,
               Field("name", &AppClusterKubeconfigSecretRef::name, kOmitEmpty),
               Field("key", &AppClusterKubeconfigSecretRef::key, kOmitEmpty))

MV_JSON_DEFINE(AppCluster,
               Field("namespace", &AppCluster::namespace_, kOmitEmpty),
               Field("kubeconfigSecretRef", &AppCluster::kubeconfig_secret_ref, kOmitEmpty))

MV_JSON_DEFINE(AppSpec,
               Field("serviceAccountName", &AppSpec::service_account_name, kOmitEmpty),
               Field("cluster", &AppSpec::cluster, kOmitEmpty),
               Field("fetch", &AppSpec::fetch, kOmitEmpty),
               Field("template", &AppSpec::template_, kOmitEmpty),
               Field("deploy", &AppSpec::deploy, kOmitEmpty),
               Field("paused", &AppSpec::paused, kOmitEmpty),
               Field("canceled", &AppSpec::canceled, kOmitEmpty),
               Field("syncPeriod", &AppSpec::sync_period, kOmitEmpty),
               Field("noopDelete", &AppSpec::noop_delete, kOmitEmpty))

}  // namespace mv::packaging::plimctrl::v1alpha1
