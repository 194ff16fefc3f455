/*
 * Ties a machine size to its JSON keys; requests lacks kOmitEmpty, so it appears as {} even when
 * both quantities are empty.
 */
#include "bxr-apis/api/infrastructure/v1alpha1/vm_class.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

MV_JSON_DEFINE(ResourceDescription,
               Field("cpu", &ResourceDescription::cpu, kOmitEmpty),
               Field("memory", &ResourceDescription::memory, kOmitEmpty))

MV_JSON_DEFINE(VMClassSpec, Field("requests", &VMClassSpec::requests))

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
