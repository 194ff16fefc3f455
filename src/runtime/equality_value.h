// SemanticDeepEqual for any value with a JSON field table (a status, a
// spec), next to equality.h's object form. Includes the whole JSON library:
// include it only where such values are compared.
#pragma once

#include "com/json_value.h"
#include "runtime/equality.h"

namespace mv::runtime {

// A value that cannot be encoded counts as different.
template <class T>
  requires(!std::derived_from<T, kube::RuntimeObject>)
bool SemanticDeepEqual(const T& a, const T& b) {
  auto ta = json::ToValue(a);
  auto tb = json::ToValue(b);
  return ta && tb && SemanticEqualJSON(*ta, *tb);
}

}  // namespace mv::runtime
