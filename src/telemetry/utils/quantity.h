// Reading resource-quantity texts ("500m", "2", "1.5", "512Mi", "4Gi",
// "1e3") as whole numbers, both rounded up. Plain functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "com/error.h"

namespace mv::telemetry::utils {

// The quantity in thousandths, rounded up ("500m" gives 500, "2" gives 2000).
[[nodiscard]] Result<int64_t> GetMilliValueFromStr(std::string_view text);
// The quantity in whole units, rounded up ("4Gi" gives 4294967296, "500m" 1).
[[nodiscard]] Result<int64_t> GetValueFromStr(std::string_view text);
// Whether `text` is a number without a unit suffix or exponent ("8", "1.5").
bool IsBareNumber(std::string_view text);

}  // namespace mv::telemetry::utils
