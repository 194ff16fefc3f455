#include "packaging/plimctrl/v1alpha1/app.h"

namespace mv::packaging::plimctrl::v1alpha1 {

MV_JSON_DEFINE(App,
               json::Inline(&App::type_meta),
               json::Field("metadata", &App::metadata),
               json::Field("spec", &App::spec),
               json::Field("status", &App::status))

MV_JSON_DEFINE(AppList,
               json::Inline(&AppList::type_meta),
               json::Field("metadata", &AppList::metadata),
               json::Field("items", &AppList::items))

}  // namespace mv::packaging::plimctrl::v1alpha1
