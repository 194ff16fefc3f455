/*
 * Edits and searches an object's finalizer list by exact string match, keeping the order of the
 * entries that stay.
 */
#include "runtime/finalizer.h"

#include <algorithm>

namespace mv::runtime {

bool AddFinalizer(kube::Object& obj, std::string_view finalizer) {
  if (ContainsFinalizer(obj, finalizer)) return false;
  obj.GetMetadata().finalizers.emplace_back(finalizer);
  return true;
}

bool RemoveFinalizer(kube::Object& obj, std::string_view finalizer) {
  auto& f = obj.GetMetadata().finalizers;
  const auto before = f.size();
  // std::remove only moves the kept entries forward; erase then drops the tail, so the size
  // shrinks by the number of matches.
  f.erase(std::remove(f.begin(), f.end(), finalizer), f.end());
  return f.size() != before;
}

bool ContainsFinalizer(const kube::Object& obj, std::string_view finalizer) {
  const auto& f = obj.GetMetadata().finalizers;
  return std::find(f.begin(), f.end(), finalizer) != f.end();
}

}  // namespace mv::runtime
