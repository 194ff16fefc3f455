// The upgrade records of the BXR's database clusters and their archives: the
// versions a cluster may move to (AvailableUpgrade), and where an upgrade
// stands (UpgradeStatus, with the running version and the history in
// UpgradeVersionStatus). Plain values: a copy is a deep copy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/time.h"
#include "com/json.h"

namespace mv::bxrapis::api::common {

struct AvailableUpgrade {
  std::string version;              // always written
  std::string impact;               // an UpgradeImpactType of the BXR; always written
  bool auto_upgrade_target = false;  // autoUpgradeTarget; left out when false
  bool major_version_upgrade = false;  // majorVersionUpgrade; left out when false
  bool operator==(const AvailableUpgrade&) const = default;
};
MV_JSON_DECLARE(AvailableUpgrade)

// Every member is left out when empty.
struct UpgradeHistoryEvent {
  std::string from_version;  // fromVersion
  std::string to_version;    // toVersion
  std::optional<meta::Time> start;
  std::optional<meta::Time> complete;
  std::string status;
  bool is_major_upgrade = false;  // isMajorUpgrade
  std::string message;
  bool operator==(const UpgradeHistoryEvent&) const = default;
};
MV_JSON_DECLARE(UpgradeHistoryEvent)

// Both members are left out when empty.
struct UpgradeVersionStatus {
  std::string current_version;  // currentVersion: the running engine version
  std::vector<UpgradeHistoryEvent> history;
  bool operator==(const UpgradeVersionStatus&) const = default;
};
MV_JSON_DECLARE(UpgradeVersionStatus)

// "running" and "lastTransitionTime" (left out when empty), then the members
// of UpgradeVersionStatus inline.
struct UpgradeStatus {
  bool running = false;
  std::optional<meta::Time> last_transition_time;  // lastTransitionTime
  UpgradeVersionStatus version_status;             // inline
  bool operator==(const UpgradeStatus&) const = default;
};
MV_JSON_DECLARE(UpgradeStatus)

}  // namespace mv::bxrapis::api::common
