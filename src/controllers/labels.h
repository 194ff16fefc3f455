// The label on every Kubernetes object the operator derives from templates
// and instances; pruning and clean-up touch only objects that carry it.
#pragma once

#include <string_view>

namespace mv::controllers {

inline constexpr std::string_view kLabelCreatedBy = "app.kubernetes.io/created-by";
inline constexpr std::string_view kCreatedByValue = "tzl-mv";

}  // namespace mv::controllers
