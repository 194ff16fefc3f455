// Quantity is the platform's resource-quantity text ("10Gi", "500m", "2"),
// kept as the BXR wrote it: the operator copies and compares these values but
// never computes with them. The zero value writes "0", as the platform does;
// a JSON number is read as its decimal text.
#pragma once

#include <string>

#include "com/error.h"
#include "com/json.h"

namespace mv::bxrapis::api::common {

struct Quantity {
  std::string text;  // empty: zero

  // "0" for the zero value, else the text.
  std::string String() const { return text.empty() ? "0" : text; }
  bool operator==(const Quantity&) const = default;
};

void EncodeJSON(json::Writer& w, const Quantity& q);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, Quantity& q);
// A record in the BXR's own types: never left out by value.
inline bool IsEmptyJSON(const Quantity&) { return false; }
inline void DescribeJSON(json::Describer& d, const Quantity*) { d.Scalar(json::Describer::ScalarKind::kString); }

}  // namespace mv::bxrapis::api::common
