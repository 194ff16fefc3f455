// The engine operators' restores: a MySQLRestore creates the MySQL it
// restores into, a PostgresRestore restores into an existing Postgres; both
// run, then succeed or fail after a delay.
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kRestoresLog = log::Log.WithName("engines").WithName("restores");

}  // namespace

// The stored phase drives each pass: an empty phase checks the backup and moves to Running or
// Failed, and any other unfinished phase waits out the delay and ends in Succeeded or Failed.
// Waiting means returning after AddAfter has arranged another pass, so the worker can handle other
// keys meanwhile.
void Engines::ReconcileRestore(const WorkKey& key) {
  const bool mysql = key.kind == kMySQLRestoreKey;
  const apiserver::GroupVersionResource& restores = mysql ? kMySQLRestores : kPostgresRestores;
  const char* manager = mysql ? "mysql-operator" : "postgres-operator";
  const auto state_key = std::make_tuple(key.kind, key.ns, key.name);
  auto got = store_.Get(restores, key.ns, key.name);
  if (!got) {
    // Only a missing restore drops its remembered times; after any other read error they stay for
    // the next pass.
    if (IsNotFound(got.error())) restores_.erase(state_key);
    return;
  }
  const json restore = std::move(*got);
  if (Deleting(restore)) return;
  const std::string uid = Text(restore, {"metadata", "uid"});
  BackupState& st = restores_[state_key];
  // The map is keyed by name, so a restore deleted and made again under the same name arrives with
  // a new uid and must not inherit the old start_at or done_at.
  if (st.uid != uid) st = BackupState{.uid = uid};
  const std::string phase = Text(restore, {"status", "phase"});
  if (phase == "Succeeded" || phase == "Failed") return;

  json status = restore.value("status", json::object());
  const std::string source = mysql ? Text(restore, {"spec", "backup", "name"})
                                   : Text(restore, {"spec", "sourceBackup", "name"});
  if (phase.empty()) {
    auto backup = store_.Get(mysql ? kMySQLBackups : kPostgresBackups, key.ns, source);
    const std::string target =
        mysql ? Text(restore, {"spec", "instanceTemplate", "metadata", "name"})
              : Text(restore, {"spec", "targetInstance", "name"});
    std::string problem;
    if (!backup || Text(*backup, {"status", "phase"}) != "Succeeded") {
      problem = "backup \"" + source + "\" has not succeeded";
    } else if (mysql) {
      // A busy engine takes a while before it starts: the restore waits
      // without a status, and no instance is made meanwhile.
      if (const auto wait = delays().restore_instance; wait > EngineDelays::Duration::zero()) {
        // The clock is read before AddAfter so that the deadline is no later than the timer: with
        // now at 100 s and a wait of 5 s, start_at is 105 s and the timer's pass gets through.
        // start_at is set once, so other events during the wait neither postpone it nor add
        // timers.
        const auto now = reactor_.Now();
        if (!st.start_at) {
          st.start_at = now + std::chrono::duration_cast<com::Clock::Duration>(wait);
          reactor_.AddAfter(key, wait);
        }
        if (now < *st.start_at) return;
      }
      // The engine makes the instance itself, from the restore's template.
      json instance = {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                       {"kind", "MySQL"},
                       {"metadata", {{"name", target}}},
                       {"spec", restore["spec"]["instanceTemplate"].value("spec", json::object())}};
      apiserver::WriteOptions wo;
      wo.field_manager = manager;
      // An instance that already exists counts as made, so a pass repeated after a failed status
      // write still reaches Running.
      auto created = store_.Create(kMySQLs, key.ns, std::move(instance), wo);
      if (!created && !IsAlreadyExists(created.error())) problem = created.error().Message();
    } else if (!store_.Get(kPostgreses, key.ns, target)) {
      problem = "Postgres \"" + target + "\" not found";
    }
    if (problem.empty()) {
      status = {{"phase", "Running"},
                {"message", "restoring from " + source},
                {"timeStarted", Time::Now().RFC3339()}};
    } else {
      status = {{"phase", "Failed"}, {"message", problem}};
    }
  } else {
    const auto now = reactor_.Now();
    // The delay counts from the first pass that finds the restore started, not from timeStarted.
    if (!st.done_at) {
      const auto delay = delays().restore;
      reactor_.AddAfter(key, delay);
      st.done_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
    }
    if (now < *st.done_at) return;
    std::string error;
    {
      std::lock_guard l(mu_);
      error = restore_error_;
    }
    status["phase"] = error.empty() ? "Succeeded" : "Failed";
    status["message"] = error.empty() ? "restored from " + source : error;
    status["timeCompleted"] = Time::Now().RFC3339();
  }
  // The whole status is replaced. The finishing branch edited a copy of the old one, which keeps
  // timeStarted, and a restore deleted meanwhile is not an error.
  auto r = WriteStatus(store_, restores, key.ns, key.name, uid, manager, [&](json& s) { s = status; });
  if (!r && !IsNotFound(r.error())) kRestoresLog.Error(r.error(), "write restore status", "name", key.name);
}

}  // namespace mv::testing::engines
