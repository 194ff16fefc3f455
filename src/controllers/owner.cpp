/*
 * Compares the owners of two objects as plain strings, both read through RecordedOwner from one
 * annotation.
 */
#include "controllers/owner.h"

#include "apis/meta/annotations.h"

namespace mv::controllers {

std::string RecordedOwner(const kube::Object& obj) { return kube::Annotation(obj, meta::kAnnotationEntityOwnerID); }

bool SameOwnerOrBothUnowned(const kube::Object& a, const kube::Object& b) {
  // An absent annotation reads as an empty string, so it equals one set to "".
  return RecordedOwner(a) == RecordedOwner(b);
}

bool SameKnownOwner(const kube::Object& a, const kube::Object& b) {
  const std::string owner = RecordedOwner(a);
  // Checking one side is enough: a non-empty owner that equals b's means b's is non-empty too.
  return !owner.empty() && owner == RecordedOwner(b);
}

}  // namespace mv::controllers
