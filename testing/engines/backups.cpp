// The engine operators' backups: MySQLBackup and PostgresBackup objects run,
// succeed or fail, and an expired PostgresBackup removes itself. Succeeded
// PostgresBackups stay in their location's storage, which the locations'
// backup sync turns back into backups when their objects are gone.
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kBackupsLog = log::Log.WithName("engines").WithName("backups");

// Whether an object of that name exists in any namespace (the operator keeps
// engine locations in its workloads namespace, apart from the backups).
bool ExistsAnywhere(apiserver::Store& store, const apiserver::GroupVersionResource& gvr, const std::string& name) {
  // An empty name matches nothing, and a failed list counts as not found too, which makes a new
  // backup fail for its missing location.
  if (name.empty()) return false;
  auto list = store.List(gvr, "");
  if (!list) return false;
  for (const auto& item : list->items) {
    if (Text(*item, {"metadata", "name"}) == name) return true;
  }
  return false;
}

// "20260301-100000F", the engine's label of a full backup taken at `t`.
std::string RestoreLabel(const Time& t) {
  std::string s = t.RFC3339();  // 2026-03-01T10:00:00Z
  // The cuts below reach to the end of the seconds, character 19; a shorter text gets a fixed
  // label instead of making substr throw.
  if (s.size() < 19) return "00000000-000000F";
  // From the time above the pieces are "2026", "03", "01", then "10", "00", "00", joined to
  // "20260301-100000F".
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
         s.substr(17, 2) + "F";
}

// The major version of "14.5" as an integer (0 when it does not parse).
int64_t Major(const std::string& version) {
  try {
    // "14.5" is cut to "14"; without a dot the whole text is parsed. An empty version makes stoll
    // throw and so gives 0.
    return std::stoll(version.substr(0, version.find('.')));
  } catch (...) {
    return 0;
  }
}

// In a final phase the reconcilers leave the status as it is; only a succeeded PostgresBackup
// marked to expire is still acted on.
bool Final(const std::string& phase) { return phase == "Succeeded" || phase == "Failed"; }

// The PostgresBackupLocation of that name in any namespace, or null.
std::optional<json> LocationAnywhere(apiserver::Store& store, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto list = store.List(kPostgresBackupLocations, "");
  if (!list) return std::nullopt;
  for (const auto& item : list->items) {
    if (Text(*item, {"metadata", "name"}) == name) return *item;
  }
  return std::nullopt;
}

// Where a location keeps its backups: two locations of one bucket and path
// share them.
std::string StorageOf(const json& location) {
  // Endpoint "s3.local", bucket "b" and path "/p" give "s3.local/b/p". This text is the key of
  // postgres_storage_, so it has to be built the same way when a backup is kept and when it is
  // synced.
  return Text(location, {"spec", "storage", "s3", "endpoint"}) + "/" +
         Text(location, {"spec", "storage", "s3", "bucket"}) + Text(location, {"spec", "storage", "s3", "bucketPath"});
}

// "sync-<label>-<the stanza UUID's first eight hex digits>", lower case; ""
// when the stanza ends in no UUID.
std::string SyncedName(const std::string& label, const std::string& stanza) {
  // Anchored at the end, so an instance name before the UUID does not matter. Label
  // "20260301-100000F" with stanza "pg-1a2b3c4d-1111-2222-3333-444455556666" gives
  // "sync-20260301-100000f-1a2b3c4d"; the lower case is needed because Kubernetes object names
  // allow no capitals.
  static const std::regex uuid("([a-f0-9]{8})-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");
  std::smatch m;
  if (label.empty() || !std::regex_search(stanza, m, uuid)) return "";
  std::string out = "sync-" + label + "-" + m[1].str();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Takes the backup one step further on each call: no phase becomes Running or Failed, and Running
// becomes Succeeded or Failed once the backup delay has passed. The phase lives in the stored
// object, the deadline in mysql_backups_.
void Engines::ReconcileMySQLBackup(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kMySQLBackups, ns, name);
  if (!got) {
    // The state is dropped only when the object is really gone; after another read error it stays,
    // with its deadline.
    if (IsNotFound(got.error())) mysql_backups_.erase(key);
    return;
  }
  const json backup = std::move(*got);
  if (Deleting(backup)) return;
  const std::string uid = Text(backup, {"metadata", "uid"});
  BackupState& st = mysql_backups_[key];
  // A new uid under the same name is a re-created object, which must not inherit the deadline of
  // its predecessor.
  if (st.uid != uid) st = BackupState{.uid = uid};
  const std::string phase = Text(backup, {"status", "phase"});
  if (Final(phase)) return;

  json status = backup.value("status", json::object());
  if (phase.empty()) {
    const std::string location = Text(backup, {"spec", "location", "name"});
    const std::string instance = Text(backup, {"spec", "instance", "name"});
    auto mysql = store_.Get(kMySQLs, ns, instance);
    // The location is checked first, so when both are missing the message names the location. It
    // may be in any namespace, while the instance must be in the backup's own.
    if (!ExistsAnywhere(store_, kMySQLBackupLocations, location)) {
      status = {{"phase", "Failed"}, {"message", "MySQLBackupLocation \"" + location + "\" not found"}};
    } else if (!mysql) {
      status = {{"phase", "Failed"}, {"message", "MySQL \"" + instance + "\" not found"}};
    } else {
      status = {{"phase", "Running"},
                {"dbversion", Text(*mysql, {"status", "dbVersion"})},
                {"timeStarted", Time::Now().RFC3339()}};
    }
  } else {
    const auto now = reactor_.Now();
    // The first pass in Running sets the deadline and queues one wake-up. With a delay of 300 ms,
    // a pass 200 ms later returns below without a second wake-up, and one at 300 ms or after
    // completes the backup.
    if (!st.done_at) {
      const auto delay = delays().backup;
      reactor_.AddAfter({kMySQLBackupKey, ns, name}, delay);
      st.done_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
    }
    if (now < *st.done_at) return;
    std::string error;
    {
      // The lock covers just the copy, not the store write below. The error is read at completion,
      // so one that is set while the backup runs still makes it fail.
      std::lock_guard l(mu_);
      error = backup_error_;
    }
    status["phase"] = error.empty() ? "Succeeded" : "Failed";
    if (!error.empty()) status["message"] = error;
    status["timeCompleted"] = Time::Now().RFC3339();
  }
  // Replaces the whole status; `status` began as a copy of the stored one, so dbversion and
  // timeStarted survive completion. The object may be deleted meanwhile, so not found is no error
  // here.
  auto r = WriteStatus(store_, kMySQLBackups, ns, name, uid, kMySQLManager, [&](json& s) { s = status; });
  if (!r && !IsNotFound(r.error())) kBackupsLog.Error(r.error(), "write MySQLBackup status", "name", name, "namespace", ns);
}

// Follows the same steps as ReconcileMySQLBackup and adds expiry, unique restore labels and
// storage. Backups that succeed are recorded in postgres_storage_, from which SyncPostgresBackups
// can create their objects again.
void Engines::ReconcilePostgresBackup(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kPostgresBackups, ns, name);
  if (!got) {
    if (IsNotFound(got.error())) {
      // What its storage holds comes back through the sync.
      if (postgres_backups_.erase(key) > 0) AddAll(kPostgresBackupLocations, kPostgresBackupSyncKey);
    }
    return;
  }
  const json backup = std::move(*got);
  if (Deleting(backup)) return;
  const std::string uid = Text(backup, {"metadata", "uid"});
  BackupState& st = postgres_backups_[key];
  if (st.uid != uid) st = BackupState{.uid = uid};
  const std::string phase = Text(backup, {"status", "phase"});
  const auto now = reactor_.Now();

  // Has to come before the check for a final phase, which would return for every succeeded backup
  // and never let one expire.
  if (phase == "Succeeded" && Flag(backup, {"spec", "expire"})) {
    // The engine removes the expired backup's data, then the object.
    if (!st.expire_at) {
      const auto delay = delays().backup_expire;
      reactor_.AddAfter({kPostgresBackupKey, ns, name}, delay);
      st.expire_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
    }
    if (now < *st.expire_at) return;
    // The same pair of label and stanza under which the end of this method keeps a backup.
    const std::pair stored{Text(backup, {"status", "restoreLabel"}), Text(backup, {"status", "stanzaName"})};
    // Every storage is searched, so the instance and its location need not exist any more. The
    // data goes before the object: otherwise the sync that follows the object's removal could
    // bring the expired backup back.
    for (auto& [storage, backups] : postgres_storage_) backups.erase(stored);
    apiserver::DeleteOptions opts;
    // Limits the delete to the object that was read, so one created since under the same name is
    // not removed.
    opts.precondition_uid = uid;
    auto r = store_.Delete(kPostgresBackups, ns, name, opts);
    if (!r && !IsNotFound(r.error())) kBackupsLog.Error(r.error(), "delete expired PostgresBackup", "name", name);
    return;
  }
  if (Final(phase)) return;

  json status = backup.value("status", json::object());
  // Changes only the phase and the BackupFailed condition; fields set when the backup began, such
  // as the label, stay in the status.
  auto fail = [&](const std::string& reason, const std::string& message) {
    status["phase"] = "Failed";
    SetCondition(status["conditions"],
                 {{"type", "BackupFailed"}, {"status", "True"}, {"reason", reason}, {"message", message}});
  };
  if (phase.empty()) {
    const std::string instance = Text(backup, {"spec", "sourceInstance", "name"});
    auto pg = store_.Get(kPostgreses, ns, instance);
    // The location is taken from the instance, not from the backup's spec, which is why the
    // instance is checked first here.
    const std::string location = pg ? Text(*pg, {"spec", "backupLocation", "name"}) : std::string();
    if (!pg) {
      fail("InstanceNotFound", "Postgres \"" + instance + "\" not found");
    } else if (!ExistsAnywhere(store_, kPostgresBackupLocations, location)) {
      fail("BackupLocationNotFound", "PostgresBackupLocation \"" + location + "\" not found");
    } else {
      // A label is the second a backup begins: a second backup of the stanza
      // within that second begins at the next.
      const std::string stanza = instance + "-" + Text(*pg, {"metadata", "uid"});
      // The stanza carries the instance's uid, so an instance re-created under its old name starts
      // with no labels taken. If 20260301-100000F is taken for this stanza, the loop moves on to
      // 20260301-100001F, and timeStarted below uses the moved time so that it agrees with the
      // label.
      Time started = Time::Now();
      while (postgres_labels_.contains({RestoreLabel(started), stanza})) started = started.Add(Duration::Seconds(1));
      postgres_labels_.insert({RestoreLabel(started), stanza});
      status["phase"] = "Running";
      status["postgresVersion"] = Major(Text(*pg, {"status", "dbVersion"}));
      status["timeStarted"] = started.RFC3339();
      status["restoreLabel"] = RestoreLabel(started);
      status["stanzaName"] = stanza;
    }
  } else {
    // Deadline and single wake-up work as for a MySQLBackup, with the same delay and the same
    // injected error.
    if (!st.done_at) {
      const auto delay = delays().backup;
      reactor_.AddAfter({kPostgresBackupKey, ns, name}, delay);
      st.done_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
    }
    if (now < *st.done_at) return;
    std::string error;
    {
      std::lock_guard l(mu_);
      error = backup_error_;
    }
    if (error.empty()) {
      status["phase"] = "Succeeded";
    } else {
      fail("BackupError", error);
    }
    status["timeCompleted"] = Time::Now().RFC3339();
  }
  auto r = WriteStatus(store_, kPostgresBackups, ns, name, uid, kPostgresManager, [&](json& s) { s = status; });
  // When the write fails nothing is kept, so storage holds no backup whose success was not
  // recorded on its object.
  if (!r) {
    if (!IsNotFound(r.error())) kBackupsLog.Error(r.error(), "write PostgresBackup status", "name", name, "namespace", ns);
    return;
  }
  // Only the pass that completes a backup goes on from here; those that wrote Running or Failed
  // stop.
  if (Text(status, {"phase"}) != "Succeeded") return;
  // Kept where its instance backs up to.
  auto pg = store_.Get(kPostgreses, ns, Text(backup, {"spec", "sourceInstance", "name"}));
  // If the instance or its location has gone by now, the backup has still succeeded but is not
  // kept, and the sync cannot restore it.
  auto location = pg ? LocationAnywhere(store_, Text(*pg, {"spec", "backupLocation", "name"})) : std::nullopt;
  if (!location) return;
  json kept = status;
  // The conditions belong to the lost object; a synced backup gets just the remaining fields,
  // among them the phase and the label and stanza that identify it.
  kept.erase("conditions");
  postgres_storage_[StorageOf(*location)][{Text(status, {"restoreLabel"}), Text(status, {"stanzaName"})}] = kept;
}

// Compares what is kept in one location's storage with the PostgresBackups that exist and creates
// the absent ones in the location's namespace, each with its kept status.
void Engines::SyncPostgresBackups(const std::string& ns, const std::string& name) {
  auto location = store_.Get(kPostgresBackupLocations, ns, name);
  if (!location || Deleting(*location) || !Flag(*location, {"spec", "backupSync", "enabled"})) return;
  auto it = postgres_storage_.find(StorageOf(*location));
  if (it == postgres_storage_.end() || it->second.empty()) return;
  // Lists all namespaces, so a backup that still exists elsewhere is not doubled here. On a failed
  // list nothing is created, since every kept backup would look absent.
  auto listed = store_.List(kPostgresBackups, "");
  if (!listed) return;
  std::set<std::pair<std::string, std::string>> present;
  for (const auto& item : listed->items) {
    // A backup that has not begun adds a pair of empty strings. That hides nothing, as an entry
    // without a label gets no synced name and is skipped anyway.
    present.insert({Text(*item, {"status", "restoreLabel"}), Text(*item, {"status", "stanzaName"})});
  }
  apiserver::WriteOptions wo;
  wo.field_manager = kPostgresManager;
  for (const auto& [id, status] : it->second) {
    const std::string synced = SyncedName(id.first, id.second);
    if (present.contains(id) || synced.empty()) continue;
    // The spec names the location but no source instance. What keeps ReconcilePostgresBackup from
    // starting this backup as a new one, and failing it for want of an instance, is the phase
    // Succeeded in the status written below.
    json backup = {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                   {"kind", "PostgresBackup"},
                   {"metadata", {{"name", synced}, {"namespace", ns}}},
                   {"spec", {{"backupLocation", {{"name", name}}}, {"type", "full"}}}};
    auto created = store_.Create(kPostgresBackups, ns, backup, wo);
    if (!created) {
      // A name already in use is passed over without a log line, and `continue` leaves the status
      // of the object that holds it alone.
      if (!IsAlreadyExists(created.error())) kBackupsLog.Error(created.error(), "create synced PostgresBackup", "name", synced);
      continue;
    }
    // Written before the worker takes up the new object's event.
    auto r = WriteStatus(store_, kPostgresBackups, ns, synced, Text(*created, {"metadata", "uid"}), kPostgresManager,
                         [&](json& s) { s = status; });
    if (!r) kBackupsLog.Error(r.error(), "write synced PostgresBackup status", "name", synced, "namespace", ns);
  }
}

}  // namespace mv::testing::engines
