/*
 * Fills in the status of one MVCluster per pass. Reconcile reads the object, sets what is known
 * from construction and from the driver registry, then adds the results of two optional reads: the
 * MVConfig list, judged by OperatorUpToDateCondition, and the ingress Service. Either read may
 * fail without holding up the other, and everything collected is written in a single status update
 * at the end. SetupWithManager has to run before the manager starts, since it registers the
 * controller and replaces the logger that each pass reads.
 */
#include "controllers/commoncontrollers/mvcluster_controller.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/cluster.h"
#include "controllers/commoncontrollers/mvconfig_controller.h"
#include "kube/unstructured.h"
#include "runtime/builder.h"
#include "semver/range.h"
#include "semver/version.h"

namespace mv::controllers::commoncontrollers {

namespace v1alpha1 = pellix::v1alpha1;

Result<bool> IsVersionCompatible(std::string_view version, std::string_view range) {
  auto r = semver::ParseRange(range);
  if (!r) return Err(Wrap(r.error(), "failed to parse range version"));
  auto v = semver::Parse(version);
  if (!v) return Err(Wrap(v.error(), "failed to parse version"));
  return (*r)(*v);
}

meta::Condition OperatorUpToDateCondition(std::string_view version, const std::vector<v1alpha1::MVConfig>& configs) {
  std::string default_version, compatible_versions;
  for (const auto& cfg : configs) {
    // A configuration passed over here leaves the values of an earlier match in place. If none
    // matches, both strings stay empty.
    if (cfg.spec.solution_type != kEssentials || cfg.spec.artifacts.empty()) continue;
    default_version = cfg.spec.artifacts.front().default_version;
    compatible_versions = cfg.spec.artifacts.front().compatible_versions;
  }
  meta::Condition c{.type = std::string(v1alpha1::kConditionMaravelsOperatorUpToDate)};
  const std::string v(version);
  // Plain text equality is tried before any parsing, so a version equal to the default is up to
  // date even when the range is "not a range".
  if (default_version == version) {
    c.status = meta::kConditionTrue;
    c.reason = v1alpha1::kReasonUpToDate;
  } else if (auto ok = IsVersionCompatible(version, compatible_versions); ok && *ok) {
    c.status = meta::kConditionFalse;
    c.reason = v1alpha1::kReasonOutOfDate;
    c.message = "Maravels operator with version " + v + " is out-of-date.";
  } else {
    // Also reached when the parse fails, for example operator version "dev" against ">=1.5.0"; the
    // parse error itself is dropped.
    c.status = meta::kConditionFalse;
    c.reason = v1alpha1::kReasonIncompatible;
    c.message =
        "Maravels operator with version " + v + " is out-of-date and not compatible with the maravels extension.";
  }
  return c;
}

runtime::PredicatePtr MVClusterEventFilter() { return runtime::GenerationChanged(); }

MVClusterReconciler::MVClusterReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                         std::string ingress_namespace, std::string mvo_version,
                                         std::chrono::nanoseconds requeue_after, bool provider,
                                         std::string api_token_name)
    : Client(client),
      IngressNamespace(std::move(ingress_namespace)),
      MVOVersion(std::move(mvo_version)),
      RequeueAfter(requeue_after),
      Provider(provider),
      APITokenName(std::move(api_token_name)),
      logger_(log::Log.WithName("mvcluster")),
      drivers_(drivers) {}

Result<void> MVClusterReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvcluster");
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  return runtime::ControllerManagedBy(mgr)
      .For(std::make_unique<v1alpha1::MVCluster>(), {MVClusterEventFilter()})
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        // The request pointer is null for log lines that belong to no particular request.
        return req ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

Result<runtime::ReconcileResult> MVClusterReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  const log::Logger log = logger_.WithValues("request", req.String());
  // A failure once the stop has cut the pass short is the stop's, not a
  // fault: the next start runs the pass again.
  auto fault = [&](const Error& err, std::string_view msg, const auto&... kv) {
    if (!ctx.Done()) log.Error(err, msg, kv...);
  };
  log.V(1).Info("Reconciling MVCluster");
  v1alpha1::MVCluster cluster;
  if (auto r = Client.Get(ctx, req.Key(), cluster); !r) {
    // Deleted since the event: nothing is left to do, and nothing went wrong.
    if (IsNotFound(r.error())) return runtime::ReconcileResult{};
    fault(r.error(), "Unable to fetch MVCluster");
    return Err(r.error());
  }
  // One timestamp serves both the heartbeat and the condition, so a single pass never reports two
  // different times. The duration logged at the end uses the steady clock, which wall-clock
  // adjustments do not disturb.
  const Time now = Time::Now();
  const auto start = std::chrono::steady_clock::now();

  cluster.status.provider = Provider;
  cluster.status.api_token = v1alpha1::APITokenStatus{.name = APITokenName};

  std::vector<std::string> types;
  // Sorted so that the reported list does not depend on the order in which the registry returns
  // its drivers.
  for (const auto* d : drivers_.List()) types.push_back(d->Type());
  std::sort(types.begin(), types.end());
  v1alpha1::MVOperatorStatus op{.last_seen_time = now, .version = MVOVersion};
  for (auto& t : types) op.supported_solutions.push_back({.type = std::move(t)});
  cluster.status.mvoperator = std::move(op);

  v1alpha1::MVConfigList configs;
  if (auto r = Client.List(ctx, configs); !r) {
    // Not fatal: the condition read with the object stays as it was, and the heartbeat is still
    // written.
    fault(r.error(), "Unable to fetch MVConfig");
  } else {
    // Merges into the existing conditions, so the transition time moves only when the status value
    // changes. A list without items is judged like an empty one.
    meta::SetStatusCondition(
        cluster.status.conditions,
        OperatorUpToDateCondition(MVOVersion, configs.items.value_or(std::vector<v1alpha1::MVConfig>{})), now);
  }

  if (!IngressNamespace.empty()) {
    // Read as untyped JSON, hence the shape check at every level below: a Service that has no load
    // balancer yet may lack any of them.
    kube::Unstructured svc({"", "v1", "Service"});
    if (auto r = Client.Get(ctx, {IngressNamespace, std::string(kIngressServiceName)}, svc); !r) {
      fault(r.error(), "Failed to get ingress service of envoy", "name", kIngressServiceName, "namespace",
            IngressNamespace);
    } else {
      const nlohmann::json& content = svc.Content();
      const nlohmann::json* ingress = nullptr;
      if (auto s = content.find("status"); s != content.end() && s->is_object()) {
        if (auto lb = s->find("loadBalancer"); lb != s->end() && lb->is_object()) {
          if (auto in = lb->find("ingress"); in != lb->end() && in->is_array()) ingress = &*in;
        }
      }
      for (const auto& entry : ingress ? *ingress : nlohmann::json::array()) {
        if (!entry.is_object()) continue;
        auto ip = entry.find("ip");
        if (ip == entry.end() || !ip->is_string() || ip->get<std::string>().empty()) continue;
        cluster.status.ingress_load_balancer_ip = ip->get<std::string>();
        break;
      }
    }
  }

  if (auto r = Client.Status().Update(ctx, cluster); !r) fault(r.error(), "Failed to update MVCluster");
  log.V(1).Info("Reconciled MVCluster", "cost", std::chrono::steady_clock::now() - start);
  // A negative period is turned into zero, which asks for no timed requeue.
  return runtime::ReconcileResult{.requeue_after =
                                      RequeueAfter.count() > 0 ? RequeueAfter : std::chrono::nanoseconds{0}};
}

}  // namespace mv::controllers::commoncontrollers
