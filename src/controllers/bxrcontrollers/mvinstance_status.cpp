// The status step of the BXR instance controller: the cluster's state read
// through the driver into the instance's status, then the one write of the
// pass.
#include <nlohmann/json.hpp>

#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "client/errors.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "kube/builtin/core.h"
#include "runtime/equality.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
using v1::MVInstance;

namespace {

// The empty default message is for outcomes where the reason says enough; failures pass the
// error's text. Every return of collectStatus comes after a call to this in the same pass, so the
// condition describes that pass and not an older one.
void SetSynced(MVInstance& instance, std::string_view status, std::string_view reason, std::string message = "") {
  meta::SetStatusCondition(instance.status.conditions, meta::Condition{.type = std::string(v1::kConditionStatusSynced),
                                                                       .status = std::string(status),
                                                                       .reason = std::string(reason),
                                                                       .message = std::move(message)});
}

// The controller's own conditions (those present, in this order), then the
// driver's, each by the set-condition rule.
void MergeConditions(std::vector<meta::Condition>& conditions, const std::vector<meta::Condition>& driver) {
  // Starting from an empty list drops the driver conditions of earlier passes, so a type the
  // driver stops reporting disappears. The entries are copied because the final move replaces the
  // vector that the found pointers point into.
  std::vector<meta::Condition> kept;
  for (std::string_view type : {v1::kConditionReconcileSucceeded, v1::kConditionStatusSynced, v1::kConditionReady,
                                v1::kConditionNotificationsStatus}) {
    if (const meta::Condition* c = meta::FindStatusCondition(conditions, type)) kept.push_back(*c);
  }
  // A driver condition that shares a type with a kept one overwrites it. collectStatus sets its
  // synced condition again after the merge, so its own result stands.
  for (const meta::Condition& c : driver) meta::SetStatusCondition(kept, c);
  conditions = std::move(kept);
}

}  // namespace

// The reads after the lookup do not stop one another: a failed one is noted, the rest still run,
// and what they copied stays in the status beside the returned error. A read that finds no value
// leaves the earlier one in place, except for conditions, upgrades, secrets and the raw resource,
// which are rebuilt.
Result<void> MVInstanceReconciler::collectStatus(const Context& ctx, MVInstance& instance,
                                                 const maravels::bxr::Solution& driver) const {
  auto main = getExistingMainResource(ctx, instance, driver);
  if (!main) {
    SetSynced(instance, meta::kConditionFalse, kReasonResourceStatusError, main.error().Message());
    // An ownership conflict ends as success with the reason in the condition; other lookup errors
    // go back to the caller.
    if (isResourceOwnerConflictError(main.error())) return {};
    return Err(main.error());
  }
  // MergeConditions keeps only the own conditions already present, so this one is seeded first.
  // Otherwise the last SetSynced would append it behind the driver's conditions.
  if (meta::FindStatusCondition(instance.status.conditions, v1::kConditionStatusSynced) == nullptr) {
    SetSynced(instance, meta::kConditionFalse, kReasonResourceStatusUnknown);
  }
  // No main resource yet: the remaining status fields keep their values, and the dereference below
  // depends on this return.
  if (!*main) {
    SetSynced(instance, meta::kConditionFalse, kReasonResourceStatusUnknown);
    return {};
  }
  const kube::Unstructured& obj = **main;
  v1::MVInstanceStatus& status = instance.status;
  std::optional<Error> failure;  // the last failed read

  if (auto conds = driver.Conditions(obj); !conds) {
    failure = Wrapf("unable to get conditions: ", conds.error());
  } else {
    MergeConditions(status.conditions, *conds);
  }
  if (auto v = driver.EngineVersion(ctx, obj); !v) {
    failure = Wrapf("failed to get engine version: ", v.error());
  } else if (*v) {
    status.engine_version = v1::EngineVersion{.version = (*v)->version, .image = (*v)->image};
  }
  if (auto t = driver.Transport(ctx, obj); !t) {
    // Not found is no failure here: the transport copied earlier stays.
    if (!IsNotFound(t.error())) failure = Wrapf("failed to get transport: ", t.error());
  } else if (*t) {
    const auto& tr = **t;
    status.transport = v1::TransportStatus{.ip = tr.ip,
                                           .hostname = tr.hostname,
                                           .protocol = tr.protocol,
                                           .app_protocol = tr.app_protocol,
                                           .port = tr.port,
                                           .ca_bundle = tr.ca_bundle};
  }
  if (auto name = driver.DatabaseName(obj); !name) {
    failure = Wrapf("failed to get database name: ", name.error());
  } else if (!name->empty()) {
    status.database_name = *name;
  }
  if (auto user = driver.DefaultUser(ctx, obj); !user) {
    // Not found is tolerated as for the transport. Username and password are taken as a pair, so a
    // half-filled one does not replace the earlier user.
    if (!IsNotFound(user.error())) failure = Wrapf("failed to get default user: ", user.error());
  } else if (!user->user.empty() && !user->password.empty()) {
    status.default_user =
        v1::DefaultUser{.resource_version = user->resource_version, .username = user->user, .password = user->password};
  }
  if (auto backup = driver.LastSuccessfulBackup(obj); !backup) {
    failure = Wrapf("failed to get last successful backup: ", backup.error());
  } else if (!backup->empty()) {
    status.last_successful_backup = *backup;
  }
  if (auto upgrades = driver.AvailableUpgrades(obj); !upgrades) {
    failure = Wrapf("failed to get available upgrades: ", upgrades.error());
  } else {
    // Cleared only after a good read, so withdrawn upgrades vanish while a failed read keeps the
    // old list.
    status.available_upgrades.clear();
    for (const auto& u : *upgrades) {
      status.available_upgrades.push_back(
          {.version = u.version, .auto_upgrade_target = u.auto_upgrade_target, .impact = u.impact});
    }
  }
  std::vector<v1::SecretStatus> secrets;
  bool secrets_read = true;
  // A secret that is not found is left out of the new list. Another error stops the loop, and the
  // whole earlier list stays, so a partly read list never replaces a full one.
  for (const std::string& name : driver.SecretRefs(obj)) {
    kube::builtin::Secret s;
    if (auto r = client_.Get(ctx, {instance.metadata.namespace_, name}, s); !r) {
      if (IsNotFound(r.error())) continue;
      failure = Wrapf("failed to get secret " + name + ": ", r.error());
      secrets_read = false;
      break;
    }
    v1::SecretStatus entry{.name = s.metadata.name, .resource_version = s.metadata.resource_version};
    for (const auto& [k, v] : s.data) entry.data[k] = v;
    secrets.push_back(std::move(entry));
  }
  if (secrets_read) status.secrets = std::move(secrets);

  const nlohmann::json& content = obj.Content();
  if (auto it = content.find("status"); it == content.end()) {
    status.resource = {};
  } else if (!it->is_object()) {
    // A status that is the string "ready" gives: "ready" is of the type string, expected
    // map[string]interface{}. A null status lands here too, and the earlier resource is kept.
    failure = Error::New("failed to get resource status: .status accessor error: " + it->dump() +
                         " is of the type " + it->type_name() + ", expected map[string]interface{}");
  } else {
    status.resource = json::RawJSON{it->dump()};
  }

  // With several failures the condition and the returned error name the last: if the engine
  // version and then the backup fail, only the backup is mentioned.
  if (failure) {
    SetSynced(instance, meta::kConditionFalse, kReasonResourceStatusError, failure->Message());
    return Err(*failure);
  }
  // Without a status key the text is empty and the reason is unknown; an empty status object dumps
  // as "{}", which is not empty and counts as synced.
  if (status.resource.text.empty()) {
    SetSynced(instance, meta::kConditionFalse, kReasonResourceStatusUnknown);
  } else {
    SetSynced(instance, meta::kConditionTrue, kReasonResourceStatusSynced);
  }
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
