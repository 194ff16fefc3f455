/*
 * Supplies the definitions behind the declarations in app.h for both kinds.
 */
#include "packaging/plimctrl/v1alpha1/app.h"

namespace mv::packaging::plimctrl::v1alpha1 {

MV_JSON_DEFINE_KIND(App)

MV_JSON_DEFINE_KIND_LIST(AppList)

}  // namespace mv::packaging::plimctrl::v1alpha1
