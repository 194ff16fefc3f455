/*
 * Sets the JSON form of the upgrade records, which nest: UpgradeStatus holds an
 * UpgradeVersionStatus, which holds a list of history events. The inner record is inlined, so its
 * keys sit beside "running" instead of in an object of their own. A running upgrade from version
 * "15" without history or time gives {"running":true,"currentVersion":"15"}.
 */
#include "bxr-apis/api/common/upgrade.h"

namespace mv::bxrapis::api::common {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Version and impact keep their keys even when empty. The two flags appear only when true, so a
// reader must take a missing flag as false.
MV_JSON_DEFINE(AvailableUpgrade,
               Field("version", &AvailableUpgrade::version),
               Field("impact", &AvailableUpgrade::impact),
               Field("autoUpgradeTarget", &AvailableUpgrade::auto_upgrade_target, kOmitEmpty),
               Field("majorVersionUpgrade", &AvailableUpgrade::major_version_upgrade, kOmitEmpty))

MV_JSON_DEFINE(UpgradeHistoryEvent,
               Field("fromVersion", &UpgradeHistoryEvent::from_version, kOmitEmpty),
               Field("toVersion", &UpgradeHistoryEvent::to_version, kOmitEmpty),
               Field("start", &UpgradeHistoryEvent::start, kOmitEmpty),
               Field("complete", &UpgradeHistoryEvent::complete, kOmitEmpty),
               Field("status", &UpgradeHistoryEvent::status, kOmitEmpty),
               Field("isMajorUpgrade", &UpgradeHistoryEvent::is_major_upgrade, kOmitEmpty),
               Field("message", &UpgradeHistoryEvent::message, kOmitEmpty))

MV_JSON_DEFINE(UpgradeVersionStatus,
               Field("currentVersion", &UpgradeVersionStatus::current_version, kOmitEmpty),
               Field("history", &UpgradeVersionStatus::history, kOmitEmpty))

MV_JSON_DEFINE(UpgradeStatus,
               Field("running", &UpgradeStatus::running, kOmitEmpty),
               Field("lastTransitionTime", &UpgradeStatus::last_transition_time, kOmitEmpty),
               Inline(&UpgradeStatus::version_status))

}  // namespace mv::bxrapis::api::common
