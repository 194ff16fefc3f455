/*
 * Adapts the shared Driver to the Postgres engine: it builds the engine's backup, location,
 * schedule and restore objects and turns the status the engine reports into the program's own
 * types. Spec() and Template() supply the fixed description and the template that pgSolution hands
 * to its base, and New() hides that class behind the Solution interface. The builders only return
 * objects, and the methods that change one edit it in memory, so storing the result falls to the
 * caller. Status readers stop at the first field that fails to read and return its error instead
 * of a partial status.
 */
#include "maravels/legacy/postgres/postgres.h"

#include <algorithm>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/strconv.h"
#include "maravels/legacy/backup_storage.h"
#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/phase_conditions.h"
#include "maravels/legacy/versions.h"
#include "semver/version.h"

namespace mv::maravels::legacy::postgres {

using nlohmann::json;

namespace {

// Goes to the installation template only; pods are matched to their instance by a different label,
// "postgres-instance", set in Spec().
constexpr std::string_view kInstanceLabel = "instance";
constexpr std::string_view kConditionBackupFailed = "BackupFailed";
constexpr std::string_view kBackupPhaseSucceeded = "Succeeded";

// Each engine kind below is built here, so they share one group and version; changing either
// constant moves all of them together.
meta::GroupVersionKind Kind(std::string_view kind) {
  return {std::string(kGroup), std::string(kVersion), std::string(kind)};
}

// Loaded on the first call and kept for the rest of the program, so the returned reference stays
// valid for every driver built from it.
const InstallationTemplate& Template() {
  static const InstallationTemplate t = InstallationTemplate::MustLoad(
      {.name = std::string(kType), .raw = provisioningTemplateRaw, .instance_label = kInstanceLabel});
  return t;
}

// A text ending in a lower-case UUID; the group captures its first eight hex digits.
const std::regex& UIDSuffix() {
  // Compiled once, as building a regex is costly. It is anchored only at the end, so a search
  // accepts any text before the UUID: "db-1a2b3c4d-0000-4000-8000-000000000000" captures
  // "1a2b3c4d".
  static const std::regex re("([a-f0-9]{8})-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");
  return re;
}

// Claims pods labelled app=postgres. No instance suffixes are listed, so MatchPod returns the
// value of "postgres-instance" unchanged.
DriverSpec Spec() {
  return {
      .type = std::string(kType),
      .main_gvk = gvkPostgres(),
      .system_namespace = std::string(kSystemNamespace),
      .app_protocol = {"postgresql", 5432},
      .app_protocol_secure = {"postgresql", 5432},
      .deletion_propagation = std::string(kForeground),
      .pod_match = {.label = "app", .value = "postgres", .instance_label = "postgres-instance"},
  };
}

// The name under which the engine lists a backup it synced from the storage:
// "sync-<restore label>-<first eight hex digits of the stanza's UUID>", lower
// case; empty when either field is missing or the stanza ends in no UUID.
std::string SyncedBackupName(const json& backup) {
  const std::string label = StringOrEmpty(backup, {"status", "restoreLabel"});
  const std::string stanza = StringOrEmpty(backup, {"status", "stanzaName"});
  if (label.empty() || stanza.empty()) return {};
  // The match keeps iterators into the searched string, which is why the stanza is held in a named
  // variable until the group has been read.
  std::smatch m;
  if (!std::regex_search(stanza, m, UIDSuffix())) return {};
  // Lowering the whole text matters for the label, since the hex digits are lower case already:
  // label "FULL1" and digits "1a2b3c4d" give "sync-full1-1a2b3c4d".
  return com::ToLower("sync-" + label + "-" + m[1].str());
}

// The first "BackupFailed" condition's reason and message; empty when none.
std::string BackupFailure(const json& backup) {
  for (const auto& c : ReadConditions(backup)) {
    if (c.type == kConditionBackupFailed) return ReasonAndMessage(c);
  }
  return {};
}

class pgSolution final : public Driver {
 public:
  pgSolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return postgresConditions(current);
  }

  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& /*ctx*/,
                                                           const kube::Unstructured& current) const override {
    return EngineVersionAt(current.Content(), {"status", "dbVersion"});
  }

  // The engine names versions by major and minor ("14.5"): they are ranked as
  // semantic versions with ".0" appended, and every object counts.
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context& ctx) const override {
    auto items = ListEngineObjects(ctx, gvkPostgresVersion(), kType);
    if (!items) return Err(items.error());
    std::vector<semver::Version> kept;
    for (const auto& item : *items) {
      // A version that does not parse is dropped without an error, so one odd object does not hide
      // the others; only a failed listing fails the call.
      auto version = semver::Parse(StringOrEmpty(item.Content(), {"spec", "dbVersion"}) + ".0");
      if (version) kept.push_back(std::move(*version));
    }
    // Highest version first, compared by number and not as text, so "14.10" comes before "14.9".
    // Equal versions keep the order in which they were listed.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Compare(b) > 0; });
    std::vector<core::EngineVersion> out;
    out.reserve(kept.size());
    for (const auto& version : kept) {
      std::string text = version.String();
      // Relies on the parsed version printing with the two added characters at its end: "14.5" was
      // parsed as "14.5.0" and is cut back to "14.5".
      text.resize(text.size() - 2);  // the ".0" added above
      out.push_back({.version = std::move(text)});
    }
    return out;
  }

  // Solution
  std::string BackupFromScheduleLabel() const override { return std::string(kScheduledFromLabel); }

  Result<std::optional<legacy::BackupStatus>> BackupStatus(const kube::Unstructured& backup) const override {
    const json& obj = backup.Content();
    legacy::BackupStatus s;
    auto phase = ReadString(obj, {"status", "phase"}, "status.phase");
    if (!phase) return Err(phase.error());
    s.phase = std::move(*phase);
    auto version = kube::NestedInt64(obj, {"status", "postgresVersion"});
    if (!version) return Err(Wrap(version.error(), "failed to get status.dbVersion"));
    // The outer result says whether the read worked, the inner optional whether the field is
    // there. An absent version is no error and leaves engine_version as it was; 14 becomes "14".
    if (*version) s.engine_version = std::to_string(**version);
    if (auto r = ReadRunTimes(obj, s.start_time, s.completion_time); !r) return Err(r.error());
    // This name lets a backup be recognised again under the name the engine gives its synced copy.
    // It is empty when it can't be derived, which does not fail the read.
    s.meta_name = SyncedBackupName(obj);
    s.message = BackupFailure(obj);
    return std::optional<legacy::BackupStatus>(std::move(s));
  }

  // A backup the engine synced from a location's storage names that location
  // in its spec; one it makes for an instance takes the instance's.
  std::string SyncedBackupLocation(const kube::Unstructured& backup) const override {
    return StringOrEmpty(backup.Content(), {"spec", "backupLocation", "name"});
  }

  // The engine takes the location from the instance's Postgres resource.
  std::optional<kube::Unstructured> BuildBackup(const NamespacedName& nn, const BackupConfig& config) const override {
    // The doubled braces matter: the JSON library makes an object of a list whose elements are all
    // pairs starting with a string, while a single {"name", x} would become an array.
    return NewEngineObject(gvkPostgresBackupVersion(), nn,
                           {{"sourceInstance", {{"name", config.instance_name}}}, {"type", backupPolicyFull}});
  }

  std::optional<kube::Unstructured> BuildBackupLocation(const NamespacedName& nn, const BackupLocationConfig& config,
                                                        std::string_view operator_version) const override {
    json spec = {{"storage", {{"s3", S3Storage(config, "/Postgres", operator_version, minVerisonForCABundle)}}}, {"backupSync", {{"enabled", true}}}};
    // Zero or negative days, or an operator version that supportVersion turns down, leave the
    // policy out of the spec entirely. With 7 days the policy is of type "time" with number 7.
    if (config.retention_days > 0 && supportVersion(operator_version, minVerisonForRetention)) {
      spec["retentionPolicy"] = {{"fullRetention", {{"type", "time"}, {"number", config.retention_days}}}};
    }
    return NewEngineObject(gvkPostgresBackupLocationVersion(), nn, std::move(spec));
  }

  std::optional<kube::Unstructured> BuildBackupSchedule(const NamespacedName& nn,
                                                        const BackupScheduleConfig& config) const override {
    // The nested spec has the same fields as the one in BuildBackup, so scheduled and single
    // backups are both full ones of the named instance; keep the two in step.
    return NewEngineObject(
        gvkPostgresBackupScheduleVersion(), nn,
        {{"backupTemplate",
          {{"spec", {{"sourceInstance", {{"name", config.instance_name}}}, {"type", backupPolicyFull}}}}},
         {"schedule", config.schedule}});
  }

  // The engine restores into the target instance's existing Postgres resource.
  std::optional<kube::Unstructured> BuildRestore(const NamespacedName& nn, const RestoreConfig& config) const override {
    return NewEngineObject(gvkPostgresRestore(), nn,
                           {{"sourceBackup", {{"name", config.source_backup_name}}},
                            {"targetInstance", {{"name", config.target_instance_name}}}});
  }

  bool CanRestoreMainResource() const override { return true; }

  // A succeeded backup holds data in the storage, which the engine removes
  // itself once the backup is marked expired; any other is deleted at once.
  Result<bool> ExpireBackup(kube::Unstructured& backup) const override {
    // True tells the caller to delete the object, false that it was marked and must be kept for
    // the engine. A backup without a phase counts as not succeeded and gives true.
    if (StringOrEmpty(backup.Content(), {"status", "phase"}) != kBackupPhaseSucceeded) return true;
    // Changes only the object passed in; the mark has no effect on the engine until the caller
    // writes the object back.
    if (auto r = kube::SetNestedField(backup.MutableContent(), true, {"spec", "expire"}); !r) {
      return Err(Wrap(r.error(), "failed to set expire of PostgresBackup"));
    }
    return false;
  }

  // Completed means ended, not successful: a failed restore counts too, so the caller has to look
  // at the phase for the outcome. Any phase other than these two counts as unfinished.
  bool IsRestoreCompleted(std::string_view phase) const override {
    return phase == restorePhaseFailed || phase == restorePhaseSucceeded;
  }

  Result<LocationChange> MutateBackupLocation(const Context& /*ctx*/, kube::Unstructured& desired,
                                              std::string_view location_name) const override {
    json& tree = desired.MutableContent();
    auto named = ReadString(tree, {"spec", "backupLocation", "name"}, "spec.backupLocation.name");
    if (!named) return Err(named.error());
    // A location already in the spec wins over the one passed in, and equal names report that
    // nothing changed: "a" in the spec and "b" passed gives "a" and "a".
    if (!named->empty()) return LocationChange{.old_name = *named, .new_name = *named};
    // Content that is not an object, such as null, is replaced by an empty one so that the nested
    // path has a root to be set in.
    if (!tree.is_object()) tree = json::object();
    if (auto r = kube::SetNestedString(tree, location_name, {"spec", "backupLocation", "name"}); !r) {
      return Err(r.error());
    }
    // The empty old name tells the caller that the location was set just now.
    return LocationChange{.old_name = {}, .new_name = std::string(location_name)};
  }

  Result<std::optional<legacy::RestoreStatus>> RestoreStatus(const kube::Unstructured* restore) const override {
    legacy::RestoreStatus s;
    // No restore object is not an error: the caller gets a default status, not an empty optional.
    if (restore == nullptr) return std::optional<legacy::RestoreStatus>(std::move(s));
    const json& obj = restore->Content();
    auto phase = ReadString(obj, {"status", "phase"}, "status.phase");
    if (!phase) return Err(phase.error());
    s.phase = std::move(*phase);
    auto message = ReadString(obj, {"status", "message"}, "status.message");
    if (!message) return Err(message.error());
    s.message = std::move(*message);
    if (auto r = ReadRunTimes(obj, s.start_time, s.completion_time); !r) return Err(r.error());
    return std::optional<legacy::RestoreStatus>(std::move(s));
  }

 protected:
  Result<void> AddTemplateKeys(const Context& /*ctx*/, com::TextTemplate::Data& data) const override {
    // Makes the configured pull secret's name available to the installation template under this
    // key.
    data[std::string(kTemplateKeyDockerRegistrySecretName)] = config().image_pull_secret;
    return {};
  }
};

}  // namespace

meta::GroupVersionKind gvkPostgres() { return Kind("Postgres"); }
meta::GroupVersionKind gvkPostgresBackupVersion() { return Kind("PostgresBackup"); }
meta::GroupVersionKind gvkPostgresBackupLocationVersion() { return Kind("PostgresBackupLocation"); }
meta::GroupVersionKind gvkPostgresBackupScheduleVersion() { return Kind("PostgresBackupSchedule"); }
meta::GroupVersionKind gvkPostgresRestore() { return Kind("PostgresRestore"); }
meta::GroupVersionKind gvkPostgresVersion() { return Kind("PostgresVersion"); }

// Returns the base type because pgSolution is local to this source and can't be named elsewhere.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<pgSolution>(client, config);
}

// Kept outside the class so that conditions can be derived from a Postgres object without building
// a driver; pgSolution::Conditions just forwards to it.
std::vector<meta::Condition> postgresConditions(const kube::Unstructured& postgres) {
  static constexpr PhaseRule kStates{.running = "Running",
                                     .available_reason = "PostgresAvailable",
                                     .unavailable_reason = "PostgresUnavailable",
                                     .message_prefix = "Current state: "};
  // The state is in status.currentState and not in status.phase, so ReadyFromStatusPhase does not
  // fit and the empty check is repeated here.
  const std::string state = StringOrEmpty(postgres.Content(), {"status", "currentState"});
  if (state.empty()) return {};
  // No detail is passed, so the message ends with the state, as in "Current state: Failed".
  return {ReadyFromPhase(kStates, state)};
}

}  // namespace mv::maravels::legacy::postgres
