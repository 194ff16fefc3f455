/*
 * Maps the three reference records to their JSON keys and builds the printable form of a
 * namespaced reference. The tables differ in what an empty name does: NamespacedObjectReference
 * still writes it, the other two leave it out.
 */
#include "bxr-apis/api/common/references.h"

namespace mv::bxrapis::api::common {

using json::Field;
using json::kOmitEmpty;

MV_JSON_DEFINE(LocalObjectReference, Field("name", &LocalObjectReference::name, kOmitEmpty))

MV_JSON_DEFINE(ObjectReference,
               Field("kind", &ObjectReference::kind, kOmitEmpty),
               Field("namespace", &ObjectReference::namespace_, kOmitEmpty),
               Field("name", &ObjectReference::name, kOmitEmpty),
               Field("uid", &ObjectReference::uid, kOmitEmpty),
               Field("apiVersion", &ObjectReference::api_version, kOmitEmpty),
               Field("resourceVersion", &ObjectReference::resource_version, kOmitEmpty),
               Field("fieldPath", &ObjectReference::field_path, kOmitEmpty))

MV_JSON_DEFINE(NamespacedObjectReference,
               Field("name", &NamespacedObjectReference::name),
               Field("namespace", &NamespacedObjectReference::namespace_, kOmitEmpty))

std::string NamespacedObjectReference::String() const {
  // Avoids a leading slash: name "db" alone gives "db", and with namespace "ns" it gives "ns/db".
  if (namespace_.empty()) return name;
  return namespace_ + "/" + name;
}

}  // namespace mv::bxrapis::api::common
