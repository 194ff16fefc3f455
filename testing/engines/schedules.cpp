// The engine operators' backup schedules: fired by a test through an
// annotation, never by the clock, and checked on admission.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kSchedulesLog = log::Log.WithName("engines").WithName("schedules");

// What differs between the two engines' schedules, so that one reconcile routine serves both. The
// pointers refer to the global resource constants and are not owned.
struct ScheduleKind {
  const apiserver::GroupVersionResource* schedules;
  const apiserver::GroupVersionResource* backups;
  const char* backup_api_version;
  const char* backup_kind;
  const char* label;  // the scheduled-from label
  const char* manager;
};

// Any key kind other than kMySQLScheduleKey yields the Postgres entry, so a new schedule kind
// needs its own case here. The entries are static, so the returned reference stays valid.
const ScheduleKind& ScheduleKindOf(int key_kind) {
  static const ScheduleKind kMySQL{&kMySQLBackupSchedules, &kMySQLBackups, "with.sql.morvik.zorvane.com/v1",
                                   "MySQLBackup", "with.sql.morvik.zorvane.com/scheduled-from", "mysql-operator"};
  static const ScheduleKind kPostgres{&kPostgresBackupSchedules, &kPostgresBackups, "sql.morvik.zorvane.com/v1",
                                      "PostgresBackup", "sql.morvik.zorvane.com/scheduled-from", "postgres-operator"};
  return key_kind == kMySQLScheduleKey ? kMySQL : kPostgres;
}

// Five fields of digits, names and "*/,-", or a shorthand such as "@daily".
bool ValidCron(const std::string& text) {
  // A shorthand needs at least one character after the "@", but its name is not compared with a
  // list.
  if (!text.empty() && text[0] == '@') return text.size() > 1;
  std::istringstream in(text);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Extraction skips runs of blanks, so "0  3 * * *" still gives five fields, while "0 3 * *"
  // gives four and an empty text none; both of those are refused.
  if (fields.size() != 5) return false;
  for (const auto& f : fields) {
    for (char c : f) {
      // Only the characters are checked, not the ranges: "99 3 * * *" passes and "? 3 * * *" does
      // not. The cast is needed because isalnum is undefined for negative char values.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '*' && c != '/' && c != ',' && c != '-') return false;
    }
  }
  return true;
}

}  // namespace

// An empty result means no objection. Requests for other resources or groups and for subresources
// pass unchecked, so only writes of the schedule object itself can be refused.
std::optional<KubeStatus> AdmitSchedule(const apiserver::AdmissionRequest& req) {
  if (req.resource != kMySQLBackupSchedules.resource && req.resource != kPostgresBackupSchedules.resource) {
    return std::nullopt;
  }
  if (req.group != kMySQLBackupSchedules.group && req.group != kPostgresBackupSchedules.group) return std::nullopt;
  if (!req.subresource.empty()) return std::nullopt;
  const std::string schedule = Text(*req.object, {"spec", "schedule"});
  if (ValidCron(schedule)) return std::nullopt;
  return KubeStatus{.code = 422,
                    .reason = std::string(kReasonInvalid),
                    .message = "admission webhook denied the request: spec.schedule: Invalid value: \"" + schedule +
                               "\": expected five cron fields"};
}

void Engines::ReconcileSchedule(const WorkKey& key) {
  const ScheduleKind& kind = ScheduleKindOf(key.kind);
  auto got = store_.Get(*kind.schedules, key.ns, key.name);
  if (!got) return;
  const json schedule = std::move(*got);
  if (Deleting(schedule)) return;
  const auto* fire = At(schedule, {"metadata", "annotations", kFireScheduleAnnotation});
  if (fire == nullptr || !fire->is_string() || fire->get<std::string>().empty()) return;
  const std::string value = fire->get<std::string>();
  if (Text(schedule, {"status", "lastFired"}) == value) return;

  const json* spec = At(schedule, {"spec", "backupTemplate", "spec"});
  json backup = {{"apiVersion", kind.backup_api_version},
                 {"kind", kind.backup_kind},
                 {"metadata", {{"name", key.name + "-" + value}, {"labels", {{kind.label, key.name}}}}},
                 {"spec", spec != nullptr ? *spec : json::object()}};
  apiserver::WriteOptions wo;
  wo.field_manager = kind.manager;
  // The backup is created before lastFired is written. If that write fails, the next pass builds
  // the same name, finds that it already exists and only records the value, so no second backup
  // appears.
  auto created = store_.Create(*kind.backups, key.ns, std::move(backup), wo);
  if (!created && !IsAlreadyExists(created.error())) {
    kSchedulesLog.Error(created.error(), "create scheduled backup", "schedule", key.name, "namespace", key.ns);
    // Leaving lastFired untouched keeps this value pending for a later pass.
    return;
  }
  const std::string uid = Text(schedule, {"metadata", "uid"});
  auto r = WriteStatus(store_, *kind.schedules, key.ns, key.name, uid, kind.manager,
                       [&](json& s) { s["lastFired"] = value; });
  if (!r && !IsNotFound(r.error())) kSchedulesLog.Error(r.error(), "write schedule status", "schedule", key.name);
}

}  // namespace mv::testing::engines
