// Selector texts for list, watch and delete-collection requests, built from
// the match maps of runtime::ListOptions. Keys and values are checked (a
// label value cannot smuggle in a second requirement, a field value is
// escaped), so what the caller matches is what the server is asked.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "com/error.h"

namespace mv::kube::client {

// "k1=v1,k2=v2" (keys sorted), joined with `extra` (a selector text) by ",".
// A key that is not a qualified name, or a value that is not a label value,
// is an error.
[[nodiscard]] Result<std::string> LabelSelectorText(const std::map<std::string, std::string>& labels,
                                                    std::string_view extra);

// "f1=v1,f2=v2" with "\", "," and "=" in values escaped by "\", joined with
// `extra` by ",". A key holding ",", "=", "!" or a blank is an error.
[[nodiscard]] Result<std::string> FieldSelectorText(const std::map<std::string, std::string>& fields,
                                                    std::string_view extra);

}  // namespace mv::kube::client
