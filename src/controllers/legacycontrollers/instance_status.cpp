#include "controllers/legacycontrollers/instance_status.h"

namespace mv::controllers::legacycontrollers {

Result<void> CollectInstanceStatus(const Context&, runtime::Client&, const maravels::legacy::Solution&,
                                   std::string_view, pellix::v1alpha1::MVInstance&, const kube::Unstructured&) {
  return {};
}

}  // namespace mv::controllers::legacycontrollers
