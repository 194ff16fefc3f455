// MVClusterReconciler keeps the status of the MVCluster resources, which
// describe this workload cluster to the tenant cloud platform: a heartbeat,
// the operator's version, the maravel types this process offers (sorted),
// whether the version fits what the "Essentials" MVConfig expects, the
// ingress load-balancer address, the role and the API token's name. Every
// pass writes the whole status and asks to come back after RequeueAfter, so
// the heartbeat keeps moving while the operator runs.
//
//   commoncontrollers::MVClusterReconciler r(mgr.GetClient(), drivers, config.ingress.namespace_, "1.6.2",
//                                            config.keepalive_interval.chrono(), config.tzl.provider,
//                                            config.tzl.api_token_name);
//   if (auto s = r.SetupWithManager(mgr); !s) ...   // r must outlive the manager
//
// Only a failed read of the MVCluster is returned as an error; a failed list
// of configurations, read of the ingress Service or status write is logged
// and the pass still asks for its timed requeue. Its own status writes do not
// wake it (only creations and spec changes do), so between changes it runs at
// the keep-alive period alone. Called by the controller's one worker only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/config.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "maravels/core/registry.h"
#include "runtime/manager.h"
#include "runtime/predicate.h"
#include "runtime/reconcile.h"

namespace mv::controllers::commoncontrollers {

// The ingress controller's Service whose load-balancer IP is reported.
inline constexpr std::string_view kIngressServiceName = "envoy";

class MVClusterReconciler final : public runtime::Reconciler {
 public:
  // Borrows `client` (the manager's), which must outlive this.
  // `requeue_after`: the keep-alive period; zero or less: no timed requeue.
  MVClusterReconciler(runtime::Client& client, const maravels::core::Registry& drivers, std::string ingress_namespace,
                      std::string mvo_version, std::chrono::nanoseconds requeue_after, bool provider,
                      std::string api_token_name);

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  // The controller of MVCluster ("mvcluster", one worker, panic recovery,
  // the default rate limiter), filtered by MVClusterEventFilter.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // The record start-up fills (constant after construction).
  runtime::Client& Client;
  const std::string IngressNamespace;
  const std::string MVOVersion;
  const std::chrono::nanoseconds RequeueAfter;
  const bool Provider;
  const std::string APITokenName;

 private:
  log::Logger logger_;  // set by SetupWithManager, before the worker starts
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
};

// Lets an MVCluster's updates through only when its generation changed:
// the controller's own status writes do not bring it back.
runtime::PredicatePtr MVClusterEventFilter();

// Whether `range` (version range syntax) accepts `version`: "failed to parse
// range version: %w" / "failed to parse version: %w" otherwise.
[[nodiscard]] Result<bool> IsVersionCompatible(std::string_view version, std::string_view range);

// "MaravelsOperatorUpToDate" for operator version `version` against the
// "Essentials" configurations among `configs` (the last with an artifact
// wins; its first artifact counts): True "UpToDate" when its defaultVersion
// is the version; False "OutOfDate" when compatibleVersions accepts it;
// False "Incompatible" otherwise, a missing or unreadable range included.
meta::Condition OperatorUpToDateCondition(std::string_view version,
                                          const std::vector<pellix::v1alpha1::MVConfig>& configs);

}  // namespace mv::controllers::commoncontrollers
