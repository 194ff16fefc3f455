/*
 * Adapts the shared Driver to the MySQL engine: New returns a mySolution whose fixed facts come
 * from Spec and Template, and whose overrides translate between plain settings and the engine's
 * JSON resources. The builders turn a config into a new engine object, and the status readers turn
 * an engine object back into plain values. Redact and Mutate edit the object they are given in
 * place. Redact and mysqlConditions both depend on the ReconcilePaused condition, so a change in
 * how the engine reports it touches both. The overrides are const and keep no results between
 * calls.
 */
#include "maravels/legacy/mysql/mysql.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "maravels/legacy/backup_storage.h"
#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/mutations.h"
#include "maravels/legacy/phase_conditions.h"
#include "maravels/legacy/versions.h"
#include "semver/version.h"

namespace mv::maravels::legacy::mysql {

using nlohmann::json;

namespace {

constexpr std::string_view kInstanceLabel = "instance";
constexpr std::string_view kConditionReconcilePaused = "ReconcilePaused";
constexpr std::string_view kReasonUpdateRequired = "UpdateRequired";

meta::GroupVersionKind Kind(std::string_view kind) {
  return {std::string(kGroup), std::string(kVersion), std::string(kind)};
}

// The empty group is the Kubernetes core group. Mutate compares against this value, so a Secret
// kind from another group does not match.
const meta::GroupVersionKind& gvkSecret() {
  static const meta::GroupVersionKind k{"", "v1", "Secret"};
  return k;
}

// The function-local static is built on the first call, with initialisation guarded by the
// language when several threads arrive together. Later drivers share the same parsed template.
const InstallationTemplate& Template() {
  static const InstallationTemplate t = InstallationTemplate::MustLoad(
      {.name = std::string(kType), .raw = provisioningTemplateRaw, .instance_label = kInstanceLabel});
  return t;
}

// The plain and the secure protocol are the same pair because MySQL negotiates TLS on its ordinary
// port instead of listening on a second one. A pod belongs to the engine by its name label, and
// its instance label then tells which instance it serves.
DriverSpec Spec() {
  return {
      .type = std::string(kType),
      .main_gvk = gvkMySQL(),
      .system_namespace = std::string(kSystemNamespace),
      .app_protocol = {"mysql", 3306},
      .app_protocol_secure = {"mysql", 3306},
      .deletion_propagation = std::string(kForeground),
      .pod_match = {.label = "app.kubernetes.io/name", .value = "mysql", .instance_label = "app.kubernetes.io/instance"},
  };
}

// Whether the engine waits for the update annotation before it updates.
bool WaitsForUpdate(const json& mysql) {
  for (const auto& c : ReadConditions(mysql)) {
    // Type, status and reason must all match: a pause for another reason, or one whose status is
    // no longer "True", does not count as waiting. One matching entry is enough, wherever it
    // stands in the list.
    if (c.type == kConditionReconcilePaused && c.status == meta::kConditionTrue && c.reason == kReasonUpdateRequired) {
      return true;
    }
  }
  return false;
}

class mySolution final : public Driver {
 public:
  mySolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return mysqlConditions(current);
  }

  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& /*ctx*/,
                                                           const kube::Unstructured& current) const override {
    // The first path gives the version and the second its image. Without a readable, non-empty
    // dbVersion there is no version at all, even when an image is reported; a missing image only
    // leaves the image empty.
    return EngineVersionAt(current.Content(), {"status", "dbVersion"}, {"status", "image"});
  }

  Result<std::vector<core::EngineVersion>> EngineVersions(const Context& ctx) const override {
    // The kind is served only once the engine operator is installed, so before that the listing
    // fails and its error goes to the caller. The type name ends up in the error's text.
    auto items = ListEngineObjects(ctx, gvkMySQLVersion(), kType);
    if (!items) return Err(items.error());
    std::set<std::string, std::less<>> seen;
    std::vector<std::pair<semver::Version, std::string>> kept;  // version, its image
    for (const auto& item : *items) {
      const json& obj = item.Content();
      const std::string text = StringOrEmpty(obj, {"spec", "dbVersion"});
      auto version = semver::Parse(text);
      // Objects whose version does not parse are skipped without failing the listing. "8.0" has
      // too few parts, and a dbVersion that is not a text reads as empty and drops out here too.
      if (!version) continue;
      // Duplicates are judged by the version's text, in list order, so the image of a later
      // duplicate is dropped.
      if (!seen.insert(text).second) continue;  // the first object of a version wins
      kept.emplace_back(std::move(*version), StringOrEmpty(obj, {"spec", "image"}));
    }
    // Newest first, by version order and not by text; versions that compare equal keep their list
    // order. For example 8.0.36, 8.4.3 and 8.0.40 come out as 8.4.3, 8.0.40, 8.0.36.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first.Compare(b.first) > 0; });
    std::vector<core::EngineVersion> out;
    out.reserve(kept.size());
    // The non-const reference lets each image be moved out; kept is not used afterwards.
    for (auto& [version, image] : kept) out.push_back({.version = version.String(), .image = std::move(image)});
    return out;
  }

  Result<void> Redact(kube::Unstructured& desired, const kube::Unstructured& current) const override {
    // The decision rests on the live object, while the edit goes to the desired one. While the
    // engine waits, the annotation must get through, or the update the tenant asked for would not
    // start.
    if (WaitsForUpdate(current.Content())) return {};
    json& tree = desired.MutableContent();
    auto metadata = tree.find("metadata");
    // Looking members up with find, and leaving early, avoids creating an empty metadata or
    // annotations map in the desired object.
    if (metadata == tree.end() || !metadata->is_object()) return {};
    auto annotations = metadata->find("annotations");
    if (annotations == metadata->end() || !annotations->is_object()) return {};
    annotations->erase(std::string(kUpdateAnnotation));  // an emptied map stays
    return {};
  }

  // Solution
  std::string BackupFromScheduleLabel() const override { return std::string(kScheduledFromLabel); }

  // An absent field leaves its member at the default, while a phase, version or time of the wrong
  // type makes the whole read fail. The first failing field, in the order read here, gives the
  // error.
  Result<std::optional<legacy::BackupStatus>> BackupStatus(const kube::Unstructured& backup) const override {
    const json& obj = backup.Content();
    legacy::BackupStatus s;
    auto phase = ReadString(obj, {"status", "phase"}, "status.phase");
    if (!phase) return Err(phase.error());
    s.phase = std::move(*phase);
    // The engine writes the version with a lower-case v.
    auto version = ReadString(obj, {"status", "dbversion"}, "status.dbVersion");
    if (!version) return Err(version.error());
    s.engine_version = std::move(*version);
    // A time that is a text but not a date stays unset instead of failing the read.
    if (auto r = ReadRunTimes(obj, s.start_time, s.completion_time); !r) return Err(r.error());
    return std::optional<legacy::BackupStatus>(std::move(s));
  }

  std::optional<kube::Unstructured> BuildBackup(const NamespacedName& nn, const BackupConfig& config) const override {
    return NewEngineObject(gvkMySQLBackupVersion(), nn,
                           {{"location", {{"name", config.backup_location_name}}},
                            {"instance", {{"name", config.instance_name}}}});
  }

  std::optional<kube::Unstructured> BuildBackupLocation(const NamespacedName& nn, const BackupLocationConfig& config,
                                                        std::string_view operator_version) const override {
    // The CA bundle is written only when there is one and the operator is at least at
    // minVerisonForCABundle.
    json spec = {{"storage", {{"s3", S3Storage(config, "/MySQL", operator_version, minVerisonForCABundle)}}}};
    // Zero or negative days mean no retention policy. Versions are compared by their parts, so
    // 1.9.0 is below 1.10.0 although it sorts after it as text; the pre-release 1.10.0-rc.1 is
    // below it too, and "latest" fails the check.
    if (config.retention_days > 0 && supportVersion(operator_version, minVerisonForRetention)) {
      spec["retentionPolicy"] = {{"type", "Days"}, {"days", config.retention_days}};
    }
    return NewEngineObject(gvkMySQLBackupLocationVersion(), nn, std::move(spec));
  }

  std::optional<kube::Unstructured> BuildBackupSchedule(const NamespacedName& nn,
                                                        const BackupScheduleConfig& config) const override {
    // The inner spec has the same instance and location members as the one BuildBackup writes, so
    // a change to one likely concerns the other.
    return NewEngineObject(gvkMySQLBackupScheduleVersion(), nn,
                           {{"backupTemplate",
                             {{"spec",
                               {{"instance", {{"name", config.instance_name}}},
                                {"location", {{"name", config.backup_location_name}}}}}}},
                            {"schedule", config.schedule}});
  }

  std::optional<kube::Unstructured> BuildRestore(const NamespacedName& nn, const RestoreConfig& config) const override {
    const json& resource = config.resource.Content();
    auto spec = resource.find("spec");
    // A missing or null spec becomes an empty map, so instanceTemplate.spec is never null. The
    // spec is copied because the config is const.
    json instance_spec = spec == resource.end() || spec->is_null() ? json::object() : *spec;
    return NewEngineObject(gvkMySQLRestore(), nn,
                           {{"backup", {{"name", config.source_backup_name}}},
                            {"instanceTemplate",
                             {{"metadata", {{"name", config.target_instance_name}}},
                              {"spec", std::move(instance_spec)}}}});
  }

  // The backup controller deletes the engine backup as soon as its MVBackup goes.
  Result<bool> ExpireBackup(kube::Unstructured& /*backup*/) const override { return true; }

  // The match is exact and case-sensitive: "failed" does not count as completed, nor does an empty
  // phase.
  bool IsRestoreCompleted(std::string_view phase) const override {
    return phase == restorePhaseFailed || phase == restorePhaseSucceeded;
  }

  // Credentials Secrets go out without any label, the created-by label
  // included, so pruning (which selects by that label) never removes them.
  Result<void> Mutate(const NamespacedName& /*nn*/, kube::Unstructured& object) const override {
    if (object.GroupVersionKind() != gvkSecret()) return {};
    // Only the end of the name counts: "db-root-credentials" matches, "credentials-db" does not. A
    // missing name reads as empty and leaves the object alone.
    if (!StringOrEmpty(object.Content(), {"metadata", "name"}).ends_with("credentials")) return {};
    RemoveLabels(object.MutableContent());
    return {};
  }

  Result<std::optional<legacy::RestoreStatus>> RestoreStatus(const kube::Unstructured* restore) const override {
    legacy::RestoreStatus s;
    // No restore object yields a default status, not an empty optional, so callers see an empty
    // phase, which IsRestoreCompleted treats as unfinished.
    if (restore == nullptr) return std::optional<legacy::RestoreStatus>(std::move(s));
    const json& obj = restore->Content();
    auto phase = ReadString(obj, {"status", "phase"}, "status.phase");
    if (!phase) return Err(phase.error());
    s.phase = std::move(*phase);
    // Unlike the phase, a message that is not a text reads as empty and does not fail the status.
    s.message = StringOrEmpty(obj, {"status", "message"});
    if (auto r = ReadRunTimes(obj, s.start_time, s.completion_time); !r) return Err(r.error());
    return std::optional<legacy::RestoreStatus>(std::move(s));
  }

 protected:
  Result<void> AddTemplateKeys(const Context& /*ctx*/, com::TextTemplate::Data& data) const override {
    // The key must match the placeholder's name in the installation template, which renders the
    // secret's name into both the overlay and the values Secret.
    data[std::string(kTemplateKeyImagePullSecretName)] = config().image_pull_secret;
    return {};
  }
};

}  // namespace

meta::GroupVersionKind gvkMySQL() { return Kind("MySQL"); }
meta::GroupVersionKind gvkMySQLBackupVersion() { return Kind("MySQLBackup"); }
meta::GroupVersionKind gvkMySQLBackupLocationVersion() { return Kind("MySQLBackupLocation"); }
meta::GroupVersionKind gvkMySQLBackupScheduleVersion() { return Kind("MySQLBackupSchedule"); }
meta::GroupVersionKind gvkMySQLRestore() { return Kind("MySQLRestore"); }
meta::GroupVersionKind gvkMySQLVersion() { return Kind("MySQLVersion"); }

std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<mySolution>(client, config);
}

std::vector<meta::Condition> mysqlConditions(const kube::Unstructured& mysql) {
  static constexpr PhaseRule kPhases{
      .running = "Running", .available_reason = "MySQLAvailable", .unavailable_reason = "MySQLUnavailable"};
  const json& obj = mysql.Content();
  const std::string phase = StringOrEmpty(obj, {"status", "phase"});
  // Without a phase nothing is reported, even when a ReconcilePaused condition is present.
  if (phase.empty()) return {};

  // Of the "ReconcilePaused" conditions the last one counts.
  std::string paused = std::string(meta::kConditionUnknown);
  std::string paused_text;
  for (const auto& c : ReadConditions(obj)) {
    if (c.type != kConditionReconcilePaused) continue;
    paused = c.status;
    paused_text = ReasonAndMessage(c);
  }
  // Only the status "True" means out of date; "False", or the initial Unknown when no such
  // condition exists, counts as up to date. The reason is not checked here, only shown:
  // UpdateRequired with message "from 8.0.36 to 8.4.3" gives False, MySQLOutOfDate and the text
  // "UpdateRequired: from 8.0.36 to 8.4.3".
  meta::Condition succeeded =
      paused == meta::kConditionTrue
          ? NewCondition(kConditionReconcileSucceeded, meta::kConditionFalse, "MySQLOutOfDate", paused_text)
          : NewCondition(kConditionReconcileSucceeded, meta::kConditionTrue, "MySQLUpToDate", paused_text);
  // Ready comes first and ReconcileSucceeded second; the tests pick them by position.
  return {ReadyFromPhase(kPhases, phase), std::move(succeeded)};
}

}  // namespace mv::maravels::legacy::mysql
