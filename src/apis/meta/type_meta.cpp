/*
 * Gives the apiVersion and kind pair its JSON keys, both omitted when empty.
 */
#include "apis/meta/type_meta.h"

namespace mv::meta {

MV_JSON_DEFINE(TypeMeta,
               json::Field("apiVersion", &TypeMeta::api_version, json::kOmitEmpty),
               json::Field("kind", &TypeMeta::kind, json::kOmitEmpty))

}  // namespace mv::meta
