/*
 * Binds the two selector records to their JSON keys; a member gets a key only through its Field
 * entry.
 */
#include "apis/meta/label_selector.h"

namespace mv::meta {

// The member is operator_ because operator is a C++ keyword; the key stays "operator".
MV_JSON_DEFINE(LabelSelectorRequirement,
               json::Field("key", &LabelSelectorRequirement::key),
               json::Field("operator", &LabelSelectorRequirement::operator_),
               json::Field("values", &LabelSelectorRequirement::values, json::kOmitEmpty))

MV_JSON_DEFINE(LabelSelector,
               json::Field("matchLabels", &LabelSelector::match_labels, json::kOmitEmpty),
               json::Field("matchExpressions", &LabelSelector::match_expressions, json::kOmitEmpty))

}  // namespace mv::meta
