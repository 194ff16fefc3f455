#include "runtime/equality.h"

#include <nlohmann/json.hpp>

#include "com/time.h"

namespace mv::runtime {

namespace {

// Null, an empty list, or a map whose members are all empty: what a nil
// pointer, slice or map and a zero-valued record encode to.
bool Empty(const nlohmann::json& v) {
  if (v.is_null()) return true;
  if (v.is_array()) return v.empty();
  if (!v.is_object()) return false;
  for (const auto& member : v) {
    if (!Empty(member)) return false;
  }
  return true;
}

// Members that count as absent are skipped on both sides.
bool ObjectsEqual(const nlohmann::json& a, const nlohmann::json& b) {
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end()) {
      if (!Empty(it.value())) return false;
      continue;
    }
    if (!SemanticEqualJSON(it.value(), *other)) return false;
  }
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (!a.contains(it.key()) && !Empty(it.value())) return false;
  }
  return true;
}

}  // namespace

bool SemanticEqualJSON(const nlohmann::json& a, const nlohmann::json& b) {
  if (Empty(a) && Empty(b)) return true;
  if (a.is_object() && b.is_object()) return ObjectsEqual(a, b);
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SemanticEqualJSON(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_string() && b.is_string()) {
    const auto& sa = a.get_ref<const std::string&>();
    const auto& sb = b.get_ref<const std::string&>();
    if (sa == sb) return true;
    // Only texts shaped like a date-time are tried as times.
    if (sa.size() < 20 || sb.size() < 20 || sa[10] != 'T' || sb[10] != 'T') return false;
    auto ta = ParseRFC3339Micro(sa);
    auto tb = ParseRFC3339Micro(sb);
    return ta && tb && *ta == *tb;
  }
  return a == b;
}

bool SemanticDeepEqual(const kube::RuntimeObject& a, const kube::RuntimeObject& b) {
  auto ta = a.ToValue();
  auto tb = b.ToValue();
  return ta && tb && SemanticEqualJSON(*ta, *tb);
}

}  // namespace mv::runtime
