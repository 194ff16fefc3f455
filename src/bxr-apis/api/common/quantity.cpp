/*
 * Carries a quantity between JSON and its text without checking the format.
 */
#include "bxr-apis/api/common/quantity.h"

namespace mv::bxrapis::api::common {

void EncodeJSON(json::Writer& w, const Quantity& q) { w.String(q.String()); }

Result<void> DecodeJSON(const json::Node& n, Quantity& q) {
  if (n.IsNull()) return {};
  if (n.IsString()) {
    q.text = n.GetString();
    return {};
  }
  // The number 2 is stored as "2" and written back as a string.
  if (n.IsNumber()) {
    q.text = n.Dump();
    return {};
  }
  return Err(n.TypeError("Quantity"));
}

}  // namespace mv::bxrapis::api::common
