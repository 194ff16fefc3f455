#include "kube/builtin/core.h"

namespace mv::kube::builtin {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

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

MV_JSON_DEFINE(Namespace,
               Inline(&Namespace::type_meta),
               Field("metadata", &Namespace::metadata),
               Field("spec", &Namespace::spec),
               Field("status", &Namespace::status))

MV_JSON_DEFINE(NamespaceList,
               Inline(&NamespaceList::type_meta),
               Field("metadata", &NamespaceList::metadata),
               Field("items", &NamespaceList::items))

MV_JSON_DEFINE(Secret,
               Inline(&Secret::type_meta),
               Field("metadata", &Secret::metadata),
               Field("immutable", &Secret::immutable, kOmitEmpty),
               Field("data", &Secret::data, kOmitEmpty),
               Field("stringData", &Secret::string_data, kOmitEmpty),
               Field("type", &Secret::type, kOmitEmpty))

MV_JSON_DEFINE(SecretList,
               Inline(&SecretList::type_meta),
               Field("metadata", &SecretList::metadata),
               Field("items", &SecretList::items))

MV_JSON_DEFINE(ConfigMap,
               Inline(&ConfigMap::type_meta),
               Field("metadata", &ConfigMap::metadata),
               Field("immutable", &ConfigMap::immutable, kOmitEmpty),
               Field("data", &ConfigMap::data, kOmitEmpty),
               Field("binaryData", &ConfigMap::binary_data, kOmitEmpty))

MV_JSON_DEFINE(ConfigMapList,
               Inline(&ConfigMapList::type_meta),
               Field("metadata", &ConfigMapList::metadata),
               Field("items", &ConfigMapList::items))

}  // namespace mv::kube::builtin
