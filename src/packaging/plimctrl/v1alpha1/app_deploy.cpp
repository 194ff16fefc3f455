/*
 * Binds the deploy records to their JSON keys, innermost first: the inspect and delete options
 * nest in AppDeployPlim, which nests in AppDeploy.
 */
#include "packaging/plimctrl/v1alpha1/app_deploy.h"

namespace mv::packaging::plimctrl::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The quoted keys are the wire format and stay fixed if a member is renamed; delete_ has its
// underscore because delete is a C++ keyword.
MV_JSON_DEFINE(AppDeployPlimInspect,
               Field("rawOptions", &AppDeployPlimInspect::raw_options, kOmitEmpty))

MV_JSON_DEFINE(AppDeployPlimDelete,
               Field("rawOptions", &AppDeployPlimDelete::raw_options, kOmitEmpty))

MV_JSON_DEFINE(AppDeployPlim,
               Field("intoNs", &AppDeployPlim::into_ns, kOmitEmpty),
               Field("mapNs", &AppDeployPlim::map_ns, kOmitEmpty),
               Field("rawOptions", &AppDeployPlim::raw_options, kOmitEmpty),
               Field("inspect", &AppDeployPlim::inspect, kOmitEmpty),
               Field("delete", &AppDeployPlim::delete_, kOmitEmpty))

MV_JSON_DEFINE(AppDeploy,
               Field("plim", &AppDeploy::plim, kOmitEmpty))

}  // namespace mv::packaging::plimctrl::v1alpha1
