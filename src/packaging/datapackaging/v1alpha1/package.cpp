#include "packaging/datapackaging/v1alpha1/package.h"

namespace mv::packaging::datapackaging::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

#include "packaging/datapackaging/package_json.inc"

}  // namespace mv::packaging::datapackaging::v1alpha1
