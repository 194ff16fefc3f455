// LabelSelector is the standard selector record: the object matches when it
// has every label of matchLabels and meets every expression. An empty
// selector matches everything. Matching lives with the selector parser in
// the runtime; this is the document form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/json.h"

namespace mv::meta {

inline constexpr std::string_view kLabelSelectorOpIn = "In";
inline constexpr std::string_view kLabelSelectorOpNotIn = "NotIn";
inline constexpr std::string_view kLabelSelectorOpExists = "Exists";
inline constexpr std::string_view kLabelSelectorOpDoesNotExist = "DoesNotExist";

struct LabelSelectorRequirement {
  std::string key;                  // always written
  std::string operator_;            // operator, always written
  std::vector<std::string> values;  // left out when empty

  bool operator==(const LabelSelectorRequirement&) const = default;
};
MV_JSON_DECLARE(LabelSelectorRequirement)

struct LabelSelector {
  std::map<std::string, std::string> match_labels;           // matchLabels
  std::vector<LabelSelectorRequirement> match_expressions;  // matchExpressions

  bool Empty() const { return match_labels.empty() && match_expressions.empty(); }
  bool operator==(const LabelSelector&) const = default;
};
MV_JSON_DECLARE(LabelSelector)

}  // namespace mv::meta
