// MVOrgConfigReconciler hands an organisation's settings for one maravel
// type to that type's in-cluster driver: each pass merges the MVOrgConfig's
// spec.privateData, spec.data and spec.privateSecureData into one map (a
// later map wins on a shared key: secret settings over plain over private)
// and calls the driver's DataConfig, which writes the keys it knows into
// objects of the workloads namespace (drivers without organisation data do
// nothing), then records itself as the controller of the objects the driver
// wrote ("tzl-mv-meta/owner-references", in place of another configuration).
// It sets no finalizer and never requeues by time; deleting an MVOrgConfig
// leaves what its passes wrote. Settings no retry mends (bytes that must be
// text and are not, com::IsNotText) are refused: one line per content, the
// condition "ReconcileSucceeded" false with reason "InvalidContent" in its
// status until a pass takes them, and no retry; it writes no other status.
//
//   MVOrgConfigReconciler r(mgr.GetClient(), drivers, mgr.GetScheme());
//   if (auto s = r.SetupWithManager(mgr); !s) ...   // "unable to create MVOrgConfig controller: %w"
//
// Outcome of a pass (runtime/reconcile.h): an MVOrgConfig that is gone ends
// it quietly; a type without an in-cluster driver fails with "solution type
// <type> is not supported" and the driver's error is returned unchanged,
// both retried with the default back-off. An MVOrgConfig whose secret
// settings are not decrypted yet (a value still the mask) is skipped and
// looked at again through the rate limiter: handing the driver the masked
// values would overwrite the real ones. No secret settings at all is a real
// value (the entity store hands over a configuration marked
// "tzl-mv-meta/secure" only in its full form): an organisation that clears
// them gets its pass, and the driver removes what they made.
//
// One worker: passes never overlap. Borrows the client and scheme, which must
// outlive it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "apis/pellix/v1alpha1/org_config.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/content_faults.h"
#include "com/log/logger.h"
#include "kube/scheme.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

class MVOrgConfigReconciler final : public runtime::Reconciler {
 public:
  MVOrgConfigReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme);

  // Registers the controller for MVOrgConfig ("mvorgconfig", one worker,
  // panic recovery, the default rate limiter, a logger carrying "request").
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // runtime::Reconciler: one pass over the MVOrgConfig the request names.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  // The record start-up fills (constant after construction).
  runtime::Client& Client;
  const kube::Scheme& Scheme;

 private:
  // Records `config` as the controller of the objects the driver's
  // DataConfig wrote (maravels::legacy::Solution::DataObjects), so that
  // the cluster says which configuration steers them (the entity store's
  // seed of who holds the organisation's settings of the type).
  [[nodiscard]] Result<void> recordController(const Context& ctx, const pellix::v1alpha1::MVOrgConfig& config,
                                              const maravels::legacy::Solution& driver);

  // Sets "ReconcileSucceeded" false with `refused` as its message, or
  // removes it when nullopt; written only when that changes the status.
  [[nodiscard]] Result<void> writeCondition(const Context& ctx, pellix::v1alpha1::MVOrgConfig& config,
                                            const std::optional<std::string>& refused);

  log::Logger logger_;  // set by SetupWithManager, before the worker starts
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
  log::ContentFaults faults_;  // refused contents, logged once each
};

// privateData, then data, then privateSecureData, a later entry replacing an
// earlier one of the same key.
std::map<std::string, std::string> MergedOrgData(const pellix::v1alpha1::MVOrgConfigSpec& spec);

// Whether the secret settings of `config` are still to be decrypted: any of
// them is still the mask.
bool SecureDataPending(const pellix::v1alpha1::MVOrgConfig& config);

}  // namespace mv::controllers::legacycontrollers
