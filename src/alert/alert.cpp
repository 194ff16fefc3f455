/*
 * Polls the BXR gateway on a ticker and mirrors its alerts into the stored instance entities. Run
 * fetches a session in each round and hands it to processAlerts, which lists the instances and
 * picks a branch from the collected alert level: ask the gateway through processAlertsForInstance,
 * clear the stored list, or skip. Both writing branches end in updateAlertsForInstance, which
 * reads the entity afresh, edits its JSON and sends it back. An instance's failure is collected
 * while the loop goes on; Run logs what a pass returns and waits for the next tick. Rounds share
 * config_, which is const, and faults_.
 */
#include "alert/alert.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "client/client.h"
#include "com/json_value.h"
#include "controllers/eventhandler/standing.h"
#include "kube/unstructured.h"
#include "com/log/log.h"
#include "com/timer.h"
#include "infra/bxr/client/session.h"
#include "infra/bxr/client/utils/session.h"

namespace mv::alert {

namespace v1 = pellix::v1alpha1;
namespace bxr = infra::bxr::client;

namespace {

const log::Logger& Logger() {
  static const log::Logger l = log::Log.WithName("alert");
  return l;
}

// The failures of a pass as one error, one text per line.
std::optional<Error> Joined(const std::vector<Error>& errs) {
  // No errors gives nullopt, which processAlerts turns into success. A lone error is passed on
  // unchanged; two with the messages a and b become one error reading a, a newline, then b.
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const Error& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Error::New(std::move(text));
}

// The JSON form of an optional time: "null" when absent.
Result<std::string> TimeText(const std::optional<Time>& t) { return json::Marshal(t); }

// The top-level "alertLevel" text of status.resource; "" when absent or not
// a text.
Result<std::string> AlertLevel(const v1::MVInstance& instance) {
  // With exceptions off, a syntax error comes back as a discarded value instead of a throw. Valid
  // JSON that is not an object, such as [1], is refused by the same test, and so is an empty text,
  // which is why processAlerts checks for that first.
  const auto parsed = nlohmann::json::parse(instance.status.resource.text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Err("failed to parse status.resource of mvInstance " + instance.metadata.name + " as a JSON object");
  }
  return json::Str(parsed, "alertLevel");
}

// The BXR's database cluster of the instance's name, by the kind of its
// type; empty (only its kind set).
kube::Unstructured ClusterOf(const v1::MVInstance& instance) {
  namespace db = bxrapis::api::databases::v1alpha1;
  // Any type other than BXR Postgres falls to MySQLCluster. That holds because processAlerts lets
  // through just the two types DBTypeOf knows; a third one needs its own branch here as well as
  // there.
  const std::string kind = instance.spec.solution_type == v1::kSolutionBXRPostgres ? "PostgresCluster" : "MySQLCluster";
  return kube::Unstructured(meta::GroupVersionKind{std::string(db::kGroup), std::string(db::kVersion), kind});
}

// Serves the log line after a write. A list that cannot be rendered is shown as [] so that logging
// cannot turn a finished write into a failure.
log::RawJson AlertsText(const std::vector<v1::Alert>& alerts) {
  auto text = json::Marshal(alerts);
  return log::RawJson{text ? *text : "[]"};
}

}  // namespace

// The views point at string literals, so they outlive the argument. The empty view doubles as the
// filter in processAlerts, which skips such instances.
std::string_view DBTypeOf(std::string_view solution_type) {
  if (solution_type == v1::kSolutionBXRMySQL) return "MYSQL";
  if (solution_type == v1::kSolutionBXRPostgres) return "POSTGRES";
  return {};
}

Result<bool> compareAlerts(const std::vector<bxr::Alert>& bxr, const std::vector<v1::Alert>& stored) {
  // Besides being the cheap answer, equal lengths are what make stored[i] valid in the loop below.
  if (bxr.size() != stored.size()) return false;
  for (size_t i = 0; i < bxr.size(); ++i) {
    const bxr::Alert& a = bxr[i];
    const v1::Alert& b = stored[i];
    if (a.AlertDescription != b.alert_description || a.AlertLevel != b.alert_level ||
        a.AlertTypeDisplayText != b.alert_type_display_text || a.AlertTypeEnum != b.alert_type_enum ||
        a.ID != b.id || a.Message != b.message || a.Suggestion != b.suggestion || a.TargetId != b.target_id ||
        a.TargetName != b.target_name || a.TargetType != b.target_type) {
      return false;
    }
    // Times are rendered only once all text members match, so a time that cannot be rendered goes
    // unnoticed in a pair that already differs. An absent time renders as null: two absent ones
    // are equal, an absent and a present one are not.
    auto ta = TimeText(a.UpdatedTimestamp);
    if (!ta) return Err(ta.error());
    auto tb = TimeText(b.updated_timestamp);
    if (!tb) return Err(tb.error());
    if (*ta != *tb) return false;
  }
  return true;
}

std::vector<v1::Alert> convertAlerts(const std::vector<bxr::Alert>& bxr) {
  std::vector<v1::Alert> out;
  out.reserve(bxr.size());
  for (const bxr::Alert& a : bxr) {
    // Keep this list in step with compareAlerts: a member compared there but not copied here would
    // differ again on the next pass and cause a write each time.
    out.push_back(v1::Alert{.id = a.ID,
                            .target_id = a.TargetId,
                            .target_name = a.TargetName,
                            .target_type = a.TargetType,
                            .message = a.Message,
                            .suggestion = a.Suggestion,
                            .alert_type_display_text = a.AlertTypeDisplayText,
                            .alert_description = a.AlertDescription,
                            .alert_type_enum = a.AlertTypeEnum,
                            .alert_level = a.AlertLevel,
                            .updated_timestamp = a.UpdatedTimestamp});
  }
  return out;
}

Result<void> Manager::Run(const Context& ctx) {
  const log::Logger& log = Logger();
  com::Ticker ticker(ctx, std::chrono::duration_cast<com::Clock::Duration>(config_.interval));
  do {
    // Fetched anew in each round, so an operator installed after the start is picked up without a
    // restart.
    auto session = bxr::utils::GetBXRSessionByCOInfo(ctx, *config_.k8s_client, config_.system_namespace);
    if (!session) {
      // Not installed yet is a wait; a read cut short by the stop no fault.
      if (!Is(session.error(), bxr::utils::ErrBXRCONotInstalled) && !ctx.Err()) {
        log.Error(session.error(), "Failed to create bxr api session");
      }
      // In a do-while loop, continue jumps to the condition, so this still waits for the next tick
      // instead of spinning.
      continue;
    }
    log.V(1).Info("Connected to BXR provider service");
    if (auto r = processAlerts(ctx, **session); !r) log.Error(r.error(), "Failed to sync bxr alerts");
    log.V(1).Info("Finished processing alert for bxr instances");
  } while (ticker.Next(ctx));
  log.Info("Stopped collecting alerts");
  ticker.Stop();
  return {};
}

Result<void> Manager::processAlerts(const Context& ctx, bxr::BXRSession& session) {
  const log::Logger& log = Logger();
  // Read before the list because no gateway namespace can be formed without it; a failure here
  // ends the pass before any instance is looked at.
  auto prefix = bxr::utils::CalculateBXRGatewayNamespacePrefix(ctx, *config_.k8s_client);
  if (!prefix) {
    log.Error(prefix.error(), "Failed to get the bxr gateway namespace prefix");
    return Err(prefix.error());
  }
  log.V(1).Info("Get BXR CO gateway namespace name prefix", "prefix", *prefix);

  v1::MVInstanceList list;
  if (auto r = config_.k8s_client->List(ctx, list); !r) {
    log.Error(r.error(), "Failed to list mvInstances", "len", static_cast<int64_t>(list.Items().size()));
    return Err(r.error());
  }
  std::vector<Error> errs;
  for (const v1::MVInstance& instance : list.Items()) {
    const std::string& solution = instance.spec.solution_type;
    if (DBTypeOf(solution).empty()) continue;
    const std::string& name = instance.metadata.name;
    const std::string& id = instance.metadata.uid;
    // Must come before AlertLevel, which would report an empty text as a parse failure and make a
    // new instance fail the pass.
    if (instance.status.resource.text.empty()) {
      log.V(1).Info("Instance has no status yet", "name", name, "solution", solution, "id", id);
      continue;
    }
    auto level = AlertLevel(instance);
    if (!level) {
      errs.push_back(level.error());
      continue;
    }
    if (level->empty()) {
      log.V(1).Info("There is no alert, skip this instance", "name", name, "solution", solution, "id", id);
      continue;
    }
    // Any level other than OK leads to the gateway, also one this code has no constant for. OK is
    // settled without asking: a non-empty stored list is cleared through the empty argument, and
    // an empty one costs no entity read.
    if (*level != kLevelOK) {
      if (auto r = processAlertsForInstance(ctx, session, *prefix, instance); !r) errs.push_back(r.error());
    } else if (!instance.status.alerts.empty()) {
      if (auto r = updateAlertsForInstance(ctx, instance, {}); !r) errs.push_back(r.error());
    } else {
      log.V(1).Info("There is no alert, no update", "name", name, "solution", solution, "id", id);
    }
  }
  if (auto joined = Joined(errs)) return Err(*joined);
  return {};
}

Result<void> Manager::processAlertsForInstance(const Context& ctx, bxr::BXRSession& session, const std::string& prefix,
                                               const v1::MVInstance& instance) {
  const log::Logger& log = Logger();
  const std::string& name = instance.metadata.name;
  const std::string& solution = instance.spec.solution_type;
  log.V(1).Info("Process alerts for bxr instance", "db", name, "solution", solution);
  // The gateway answers for the cluster of the instance's name, which any
  // owner of the namespace may give an instance: only the cluster whose
  // controller record names this instance is its own to copy alerts from.
  kube::Unstructured cluster = ClusterOf(instance);
  // The ownership check runs before the gateway is asked. A failed read is an error of this
  // instance, while any standing other than kOwn is a quiet skip that leaves the stored alerts as
  // they are.
  auto standing = controllers::eventhandler::ReadStanding(
      ctx, *config_.k8s_client, nullptr, {instance.metadata.namespace_, name}, cluster, instance);
  if (!standing) return Err(Wrap(standing.error(), "failed to get the cluster of mvInstance " + name));
  if (*standing != controllers::eventhandler::Standing::kOwn) {
    log.V(1).Info("The cluster of this name is not the instance's own, skip this instance", "name", name,
                  "solution", solution, "id", instance.metadata.uid);
    return {};
  }
  const std::string gateway_ns = prefix + instance.metadata.namespace_;
  const std::string db_type(DBTypeOf(solution));
  auto alerts = session.GetDBClusterAlerts(ctx, gateway_ns, db_type, name,
                                           {std::string(kLevelWarning), std::string(kLevelCritical)});
  if (!alerts) {
    // The BXR does not know the cluster (yet): what is stored stays.
    if (Is(alerts.error(), bxr::ErrNotFound)) return {};
    log.Error(alerts.error(), "Failed to get alert for bxr db", "bxrGwNamespace", gateway_ns, "type", db_type, "name",
              name);
    return Err(alerts.error());
  }
  // Two empty lists would compare equal as well; this just answers sooner.
  if (alerts->empty() && instance.status.alerts.empty()) return {};
  auto equal = compareAlerts(*alerts, instance.status.alerts);
  if (!equal) return Err(equal.error());
  // Without this stop an unchanged list would be written again on each pass. The comparison uses
  // the instance as listed, while the write below edits a freshly read entity.
  if (*equal) return {};
  return updateAlertsForInstance(ctx, instance, convertAlerts(*alerts));
}

Result<void> Manager::updateAlertsForInstance(const Context& ctx, const v1::MVInstance& instance,
                                              const std::vector<v1::Alert>& alerts) {
  const log::Logger& log = Logger();
  const std::string& id = instance.metadata.uid;
  auto entity = config_.rde_client->GetDefinedEntity(ctx, id);
  if (!entity) {
    log.Error(entity.error(), "Failed to get mvInstance rde", "id", id);
    return Err(entity.error());
  }
  // The stored content is edited in place rather than rebuilt from a typed
  // copy: members the MVInstance type does not know (a newer schema's, or
  // another writer's) must survive the write.
  const std::string stored = entity->Entity.has_value() ? entity->Entity.value().dump() : std::string();
  if (!entity->Entity.has_value() || !entity->Entity.value().is_object()) {
    Error err = Error::New("the entity " + id + " holds no mvInstance content");
    faults_.Failed(log, id, stored, err, "Failed to convert entity to MVInstance object", "id", id, "name",
                   instance.metadata.name);
    return {};
  }
  nlohmann::json& content = entity->Entity.value();
  if (alerts.empty()) {
    // Uses find because operator[] would add a null status where there is none. Erasing a missing
    // alerts key does nothing, and a status that is no object is left alone.
    if (auto status = content.find("status"); status != content.end() && status->is_object()) status->erase("alerts");
  } else {
    auto value = json::ToValue(alerts);
    if (!value) return Err(Wrap(value.error(), "failed to convert mvInstance object to entity"));
    // operator[] inserts null for a missing key, so a missing and a null status both become a
    // fresh object below. Anything else, such as a text or an array, is reported through faults_
    // and left unwritten.
    nlohmann::json& status = content["status"];
    if (!status.is_object()) {
      if (!status.is_null()) {
        Error err = Error::New("status of the entity " + id + " is not an object");
        faults_.Failed(log, id, stored, err, "Failed to convert entity to MVInstance object", "id", id, "name",
                       instance.metadata.name);
        return {};
      }
      status = nlohmann::json::object();
    }
    status["alerts"] = std::move(*value);
  }
  // Sends back the same entity object that was read above, so the update rests on that read and a
  // newer stored entity makes it fail.
  auto updated = config_.rde_client->UpdateDefinedEntity(ctx, *entity);
  if (!updated) return Err(Wrap(updated.error(), "failed to update mvInstance RDE"));
  // Reached only after the write succeeded, so an earlier fault of this id is not cleared by a
  // failed attempt.
  faults_.Cleared(log, id, "Entity takes alerts again", "id", id, "name", instance.metadata.name);
  log.Info("Updated alerts for bxr instance", "db", instance.metadata.name, "org",
           entity->Org ? entity->Org->Name : std::string(), "solution", instance.spec.solution_type, "alerts",
           AlertsText(alerts));
  return {};
}

}  // namespace mv::alert
