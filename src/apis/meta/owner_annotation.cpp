/*
 * Decodes the owner list held in an annotation and picks the controller from it;
 * AnnotatedController chains the other two functions.
 */
#include "apis/meta/owner_annotation.h"

#include <string>

namespace mv::meta {

std::vector<OwnerReference> AnnotatedOwnerReferences(const ObjectMeta& md) {
  if (!HasAnnotation(md, kAnnotationOwnerReferences)) return {};
  std::vector<OwnerReference> refs;
  // A decoding fault is not reported: what decoded before it is the list.
  (void)json::Unmarshal(Annotation(md, kAnnotationOwnerReferences), refs);
  return refs;
}

// The result points into refs, so it is valid only while that vector lives unchanged.
const OwnerReference* ControllerIn(const std::vector<OwnerReference>& refs) {
  for (const auto& ref : refs) {
    // An unset flag counts as false.
    if (ref.controller.value_or(false)) return &ref;
  }
  return nullptr;
}

std::optional<OwnerReference> AnnotatedController(const ObjectMeta& md) {
  const std::vector<OwnerReference> refs = AnnotatedOwnerReferences(md);
  const OwnerReference* ref = ControllerIn(refs);
  if (ref == nullptr) return std::nullopt;
  // Copied out because refs ends with this call.
  return *ref;
}

}  // namespace mv::meta
