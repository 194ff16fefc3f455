// RawExtension is an embedded JSON document held as its compact text, the
// platform's raw member: an empty one (absent) is written as null, and null
// reads as empty. Any other JSON value is kept as it stands. A plain value: a
// copy is a deep copy.
#pragma once

#include <string>

#include "com/error.h"

namespace mv::json {
class Writer;
class Node;
}  // namespace mv::json

namespace mv::packaging::common {

struct RawExtension {
  std::string raw;  // compact JSON text; empty when absent
  bool operator==(const RawExtension&) const = default;
};

void EncodeJSON(json::Writer& w, const RawExtension& v);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, RawExtension& v);

}  // namespace mv::packaging::common
