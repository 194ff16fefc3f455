// Condition types and reasons that several kinds of the group share. Those of
// one kind sit in that kind's header.
#pragma once

#include <string_view>

namespace mv::pellix::v1alpha1 {

// Outcome of a controller's render-and-apply step (instances, provisionings).
inline constexpr std::string_view kConditionReconcileSucceeded = "ReconcileSucceeded";
// A content that no retry mends (organisation configurations).
inline constexpr std::string_view kReasonInvalidContent = "InvalidContent";

// The provider-role controllers' own condition (archived clusters, log
// bundles, metrics targets): true with kReasonUpToDate after a successful
// pass, false with kReasonResourceError and the error text otherwise.
inline constexpr std::string_view kConditionMVReconcileSucceeded = "MVReconcileSucceeded";
inline constexpr std::string_view kReasonUpToDate = "UpToDate";
inline constexpr std::string_view kReasonResourceError = "ResourceError";

}  // namespace mv::pellix::v1alpha1
