// Solution is the contract of the in-cluster drivers of the tenant role: the
// common driver contract plus what the tenant controllers need of an engine
// operator (transport hints, pod matching, organisation data, deletion
// propagation, and the builders and readers of engine backups, backup
// locations, schedules and restores).
//
// EmptySolution answers every operation with the empty result that means
// "not supported" or "nothing to report"; every driver derives from it and
// overrides what its engine offers. Callers turn empty answers into their
// own status messages, never into driver failures.
//
// Engine objects pass as schemaless objects. Builders return a new object
// with apiVersion, kind, metadata.name/namespace from the given name and a
// spec, and no labels, annotations or owner: callers add those. Builders
// never fail; nullopt means the engine has no such object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/time.h"
#include "maravels/core/empty_solution.h"
#include "maravels/core/provisioning_template.h"
#include "maravels/core/registry.h"
#include "maravels/core/solution.h"

namespace mv::maravels::legacy {

// A namespace and a name.
struct NamespacedName {
  std::string namespace_;
  std::string name;
  bool operator==(const NamespacedName&) const = default;
};

struct BackupConfig {
  std::string instance_name;         // the engine main resource (the MVInstance's name)
  std::string backup_location_name;  // the engine backup location (the MVBackupLocation's name)
};

struct BackupLocationConfig {
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string ca_bundle;  // PEM certificates
  bool force_path_style = false;
  int64_t retention_days = 0;
  std::string secret_ref;  // the storage credentials' Secret in the workloads namespace
};

struct BackupScheduleConfig {
  std::string instance_name;
  std::string backup_location_name;
  std::string schedule;  // cron text, unchanged
};

struct RestoreConfig {
  std::string source_backup_name;  // the engine backup to restore from
  std::string target_instance_name;
  kube::Unstructured resource;  // the engine main resource of the restore's instance template
};

struct BackupStatus {
  std::string engine_version;
  std::string phase;
  std::optional<Time> start_time;
  std::optional<Time> completion_time;
  std::string message;
  std::string meta_name;
  bool operator==(const BackupStatus&) const = default;
};

struct RestoreStatus {
  std::string message;
  std::string phase;
  std::optional<Time> start_time;
  std::optional<Time> completion_time;
  bool operator==(const RestoreStatus&) const = default;
};

struct License {
  bool configured = false;
  bool operator==(const License&) const = default;
};

// The failure of EngineVersion or EngineVersions that only says "not known
// yet" (the engine is still finding its version out): the caller keeps what
// it recorded, reports no failure, and looks again later.
struct VersionPending {};
Error NewVersionPending(std::string message);
bool IsVersionPending(const Error& err);

// The deletion propagation policy callers use when none is said.
inline constexpr std::string_view kForeground = "Foreground";

class Solution : public core::Solution {
 public:
  // The engine's client protocol and port without TLS.
  virtual std::pair<std::string, int32_t> AppProtocol() const = 0;
  // The same when the instance has a TLS certificate.
  virtual std::pair<std::string, int32_t> AppProtocolSecure() const = 0;
  // The label the engine puts on backups made by a schedule (its value is
  // the schedule's name); empty: the engine has no schedules.
  virtual std::string BackupFromScheduleLabel() const = 0;
  [[nodiscard]] virtual Result<std::optional<legacy::BackupStatus>> BackupStatus(
      const kube::Unstructured& backup) const = 0;
  virtual std::optional<kube::Unstructured> BuildBackup(const NamespacedName& nn, const BackupConfig& config) const = 0;
  // `operator_version` is the installed version of the engine operator.
  virtual std::optional<kube::Unstructured> BuildBackupLocation(const NamespacedName& nn,
                                                                const BackupLocationConfig& config,
                                                                std::string_view operator_version) const = 0;
  virtual std::optional<kube::Unstructured> BuildBackupSchedule(const NamespacedName& nn,
                                                                const BackupScheduleConfig& config) const = 0;
  virtual std::optional<kube::Unstructured> BuildRestore(const NamespacedName& nn, const RestoreConfig& config) const = 0;
  // True: the engine restores into an existing main resource.
  virtual bool CanRestoreMainResource() const = 0;
  // Writes an organisation's merged configuration data into engine objects.
  [[nodiscard]] virtual Result<void> DataConfig(const Context& ctx,
                                                const std::map<std::string, std::string>& data) const = 0;
  // The objects DataConfig writes (kind, namespace and name each), which
  // record the configuration that steers them; none by default.
  virtual std::vector<kube::Unstructured> DataObjects() const { return {}; }
  // The propagation policy for deleting the main resource and engine restores.
  virtual std::string DeletionPropagation() const = 0;
  // The running engine version of `current` for the instance's status, which
  // recorded `recorded` before (nullopt: nothing yet). A driver whose version
  // costs a probe per image answers nullopt, meaning "keep the recorded one",
  // once `recorded` holds the version of the image `current` runs, instead of
  // probing again. EmptySolution asks EngineVersion.
  [[nodiscard]] virtual Result<std::optional<core::EngineVersion>> EngineVersionOfInstance(
      const Context& ctx, const kube::Unstructured& current,
      const std::optional<core::EngineVersion>& recorded) const = 0;
  // True: delete the engine backup now. False: the driver changed `backup`
  // in place so that the engine removes it; the caller writes it when it
  // changed and waits until it is gone.
  [[nodiscard]] virtual Result<bool> ExpireBackup(kube::Unstructured& backup) const = 0;
  // Host names reachable from outside; non-empty replaces the discovered host name.
  [[nodiscard]] virtual Result<std::vector<std::string>> ExternalDomains(const kube::Unstructured& current) const = 0;
  // The dashboards that exist for the instance.
  [[nodiscard]] virtual Result<std::vector<core::GrafanaDashboard>> GrafanaDashboards(
      const kube::Unstructured& current) const = 0;
  // Whether a pod belongs to an instance of this engine, and that
  // instance's main resource name.
  virtual std::pair<bool, std::string> IsPodMatched(const std::map<std::string, std::string>& labels) const = 0;
  // True when an engine restore's phase is final.
  virtual bool IsRestoreCompleted(std::string_view phase) const = 0;
  [[nodiscard]] virtual Result<std::optional<legacy::License>> License(const kube::Unstructured& current) const = 0;
  // The management endpoint (empty URL: none) and its CA bundle.
  struct ManagementEndpoint {
    std::string url;
    std::vector<uint8_t> ca_bundle;
  };
  [[nodiscard]] virtual Result<ManagementEndpoint> Management(const Context& ctx,
                                                              const kube::Unstructured& current) const = 0;
  // The last, engine-specific change of an object applied for the instance
  // `nn`, in place.
  [[nodiscard]] virtual Result<void> Mutate(const NamespacedName& nn, kube::Unstructured& object) const = 0;
  // Lets the main resource in `desired` name the backup location. old ==
  // new: nothing changed (a non-empty old is the location already named);
  // otherwise `desired` was changed and the caller writes the instance back.
  struct LocationChange {
    std::string old_name;
    std::string new_name;
  };
  [[nodiscard]] virtual Result<LocationChange> MutateBackupLocation(const Context& ctx, kube::Unstructured& desired,
                                                                    std::string_view location_name) const = 0;
  // Progress of an engine restore; `restore` may be null (none).
  [[nodiscard]] virtual Result<std::optional<legacy::RestoreStatus>> RestoreStatus(
      const kube::Unstructured* restore) const = 0;
  // The engine location a backup was synchronised from: the engine makes
  // such a backup of its own from what the location's storage holds (its
  // backup sync). "" for a backup made here, and for an engine without sync.
  virtual std::string SyncedBackupLocation(const kube::Unstructured& backup) const = 0;
  // Refuses a main resource that the engine's other operations could not
  // read, before anything is applied for the instance; the instance
  // controller writes the error into the instance's status.
  [[nodiscard]] virtual Result<void> ValidateResource(const kube::Unstructured& resource) const = 0;
};

// Every operation's empty answer.
class EmptySolution : public core::EmptyCommon<Solution> {
 public:
  // Solution
  std::pair<std::string, int32_t> AppProtocol() const override { return {}; }
  std::pair<std::string, int32_t> AppProtocolSecure() const override { return {}; }
  std::string BackupFromScheduleLabel() const override { return {}; }
  Result<std::optional<legacy::BackupStatus>> BackupStatus(const kube::Unstructured&) const override {
    return std::optional<legacy::BackupStatus>{};
  }
  std::optional<kube::Unstructured> BuildBackup(const NamespacedName&, const BackupConfig&) const override {
    return std::nullopt;
  }
  std::optional<kube::Unstructured> BuildBackupLocation(const NamespacedName&, const BackupLocationConfig&,
                                                        std::string_view) const override {
    return std::nullopt;
  }
  std::optional<kube::Unstructured> BuildBackupSchedule(const NamespacedName&,
                                                        const BackupScheduleConfig&) const override {
    return std::nullopt;
  }
  std::optional<kube::Unstructured> BuildRestore(const NamespacedName&, const RestoreConfig&) const override {
    return std::nullopt;
  }
  bool CanRestoreMainResource() const override { return false; }
  Result<void> DataConfig(const Context&, const std::map<std::string, std::string>&) const override { return {}; }
  std::string DeletionPropagation() const override { return std::string(kForeground); }
  Result<std::optional<core::EngineVersion>> EngineVersionOfInstance(
      const Context& ctx, const kube::Unstructured& current,
      const std::optional<core::EngineVersion>& /*recorded*/) const override {
    return EngineVersion(ctx, current);
  }
  Result<bool> ExpireBackup(kube::Unstructured&) const override { return false; }
  Result<std::vector<std::string>> ExternalDomains(const kube::Unstructured&) const override {
    return std::vector<std::string>{};
  }
  Result<std::vector<core::GrafanaDashboard>> GrafanaDashboards(const kube::Unstructured&) const override {
    return std::vector<core::GrafanaDashboard>{};
  }
  std::pair<bool, std::string> IsPodMatched(const std::map<std::string, std::string>&) const override { return {}; }
  bool IsRestoreCompleted(std::string_view) const override { return false; }
  Result<std::optional<legacy::License>> License(const kube::Unstructured&) const override {
    return std::optional<legacy::License>{};
  }
  Result<ManagementEndpoint> Management(const Context&, const kube::Unstructured&) const override {
    return ManagementEndpoint{};
  }
  Result<void> Mutate(const NamespacedName&, kube::Unstructured&) const override { return {}; }
  Result<LocationChange> MutateBackupLocation(const Context&, kube::Unstructured&, std::string_view) const override {
    return LocationChange{};
  }
  Result<std::optional<legacy::RestoreStatus>> RestoreStatus(const kube::Unstructured*) const override {
    return std::optional<legacy::RestoreStatus>{};
  }
  std::string SyncedBackupLocation(const kube::Unstructured&) const override { return {}; }
  Result<void> ValidateResource(const kube::Unstructured&) const override { return {}; }
};

// The in-cluster driver of `type` in `drivers`; nullptr when none is
// registered or the driver is of another family.
const Solution* Find(const core::Registry& drivers, std::string_view type);

}  // namespace mv::maravels::legacy
