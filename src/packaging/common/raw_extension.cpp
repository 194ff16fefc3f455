/*
 * Moves an embedded JSON document between its stored text and the surrounding document, with empty
 * text standing for null.
 */
#include "packaging/common/raw_extension.h"

#include "com/json.h"

namespace mv::packaging::common {

void EncodeJSON(json::Writer& w, const RawExtension& v) {
  if (v.raw.empty()) w.Null();
  else w.Raw(v.raw);
}

Result<void> DecodeJSON(const json::Node& n, RawExtension& v) {
  if (n.IsNull()) v.raw.clear();
  else v.raw = n.Dump();
  return {};
}

}  // namespace mv::packaging::common
