// The two plain statuses that several BXR kinds report: conditions alone,
// and conditions with the BXR's alert level. Both members are left out when
// empty.
#pragma once

#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "com/json.h"

namespace mv::bxrapis::api::common {

struct ConditionsStatus {
  std::vector<meta::Condition> conditions;
  bool operator==(const ConditionsStatus&) const = default;
};
MV_JSON_DECLARE(ConditionsStatus)

struct AlertingStatus {
  std::string alert_level;  // alertLevel: an AlertLevel of the BXR
  std::vector<meta::Condition> conditions;
  bool operator==(const AlertingStatus&) const = default;
};
MV_JSON_DECLARE(AlertingStatus)

}  // namespace mv::bxrapis::api::common
