/*
 * Maps IDRef to JSON.
 */
#include "apis/pellix/v1alpha1/id_ref.h"

namespace mv::pellix::v1alpha1 {

// An empty id is still written, as "id":"".
MV_JSON_DEFINE(IDRef,
               json::Field("id", &IDRef::id),
               json::Field("name", &IDRef::name, json::kOmitEmpty))

}  // namespace mv::pellix::v1alpha1
