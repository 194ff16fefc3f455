/*
 * Holds the JSON tables of Namespace, Secret and ConfigMap, of their parts and of their lists. The
 * round-trip test compares text, and its fixtures follow the row order here, so moving a row
 * changes what is written.
 */
#include "kube/builtin/core.h"

namespace mv::kube::builtin {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Finalizers vanish when empty, while the enclosing Namespace still writes "spec":{}. In
// NamespaceCondition below, an unset lastTransitionTime comes out as null in spite of kOmitEmpty.
MV_JSON_DEFINE(NamespaceSpec, Field("finalizers", &NamespaceSpec::finalizers, kOmitEmpty))

MV_JSON_DEFINE(NamespaceCondition,
               Field("type", &NamespaceCondition::type),
               Field("status", &NamespaceCondition::status),
               Field("lastTransitionTime", &NamespaceCondition::last_transition_time, kOmitEmpty),
               Field("reason", &NamespaceCondition::reason, kOmitEmpty),
               Field("message", &NamespaceCondition::message, kOmitEmpty))

MV_JSON_DEFINE(NamespaceStatus,
               Field("phase", &NamespaceStatus::phase, kOmitEmpty),
               Field("conditions", &NamespaceStatus::conditions, kOmitEmpty))

MV_JSON_DEFINE_KIND(Namespace)

MV_JSON_DEFINE_KIND_LIST(NamespaceList)

MV_JSON_DEFINE(Secret, MV_JSON_KIND_ROWS(Secret),
               Field("immutable", &Secret::immutable, kOmitEmpty),
               Field("data", &Secret::data, kOmitEmpty),
               Field("stringData", &Secret::string_data, kOmitEmpty),
               Field("type", &Secret::type, kOmitEmpty))

MV_JSON_DEFINE_KIND_LIST(SecretList)

MV_JSON_DEFINE(ConfigMap, MV_JSON_KIND_ROWS(ConfigMap),
               Field("immutable", &ConfigMap::immutable, kOmitEmpty),
               Field("data", &ConfigMap::data, kOmitEmpty),
               Field("binaryData", &ConfigMap::binary_data, kOmitEmpty))

MV_JSON_DEFINE_KIND_LIST(ConfigMapList)

}  // namespace mv::kube::builtin
