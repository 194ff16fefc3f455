/*
 * Turns the arrival of a resource definition into a running controller. ProviderControllers ties
 * definition names to builders; Reconcile looks up the row for the definition it was called for
 * and runs that row's builder. A builder first asks the REST mapper for the kinds it needs and
 * gives a wait error while one is missing, and only then makes and registers its controller.
 * Reconcile records a key after a successful build, so a failed or waiting row is tried again from
 * the start.
 */
#include "controllers/bxrcontrollers/dynamic_reconciler.h"

#include "controllers/bxrcontrollers/mvarchivedcluster_controller.h"
#include "controllers/bxrcontrollers/mvinfrastructurepolicy_controller.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "controllers/bxrcontrollers/mvstoragelocation_controller.h"
#include "controllers/bxrcontrollers/mvlogbundle_controller.h"
#include "controllers/bxrcontrollers/mvmetricstarget_controller.h"
#include "controllers/track_time.h"
#include "kube/unstructured.h"
#include "runtime/builder.h"
#include "runtime/controller.h"

namespace mv::controllers::bxrcontrollers {

namespace {

const meta::GroupVersionKind& DefinitionKind() {
  static const meta::GroupVersionKind k{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
  return k;
}

// Kubernetes requires a definition to be named by its plural, a dot and its group, so this text
// can be compared with the object's name directly.
std::string Definition(std::string_view plural, std::string_view group) {
  return std::string(plural) + "." + std::string(group);
}

// Waits, like the instance controller, until the mapper serves the kind the
// controller watches.
Result<void> AwaitObservabilityKind(runtime::Manager& mgr, const char* kind) {
  // The lookup runs on a background context, as builders are not given the pass's own: cancelling
  // the pass does not cancel it.
  auto m = mgr.GetRESTMapper().RESTMapping(Context::Background(), {std::string(kObservabilityGroup), kind}, {"v1alpha1"});
  // Any lookup failure becomes a wait error, with the mapper's message kept in the text.
  if (!m) return Err(runtime::WaitError(std::string(kind) + " is not served yet: " + m.error().Message()));
  return {};
}

// The mapper is asked before anything is made, so a pass that has to wait leaves no
// half-registered controller behind.
Result<std::unique_ptr<runtime::Reconciler>> BuildLogBundleController(runtime::Manager& mgr, const maravels::core::Registry& drivers,
                                                                       const std::string&) {
  if (auto r = AwaitObservabilityKind(mgr, "LogBundle"); !r) return Err(r.error());
  auto r = NewMVLogBundleReconciler(mgr.GetClient(), drivers, mgr.GetScheme());
  if (auto s = r->SetupWithManager(mgr); !s) return Err(s.error());
  return std::unique_ptr<runtime::Reconciler>(std::move(r));
}

// Takes the same arguments as the other builders to fit ControllerRow::Builder; the registry and
// the namespace are not used.
Result<std::unique_ptr<runtime::Reconciler>> BuildMetricsTargetController(runtime::Manager& mgr, const maravels::core::Registry&,
                                                                           const std::string&) {
  if (auto r = AwaitObservabilityKind(mgr, "MetricsTarget"); !r) return Err(r.error());
  auto r = NewMVMetricsTargetReconciler(mgr.GetClient(), mgr.GetScheme());
  if (auto s = r->SetupWithManager(mgr); !s) return Err(s.error());
  return std::unique_ptr<runtime::Reconciler>(std::move(r));
}

// Either cluster definition brings a pass here, but all three kinds must be mapped. With only
// PostgresCluster served, the loop stops at MySQLCluster with a wait error, the key stays
// unrecorded and a later pass starts over.
Result<std::unique_ptr<runtime::Reconciler>> BuildInstanceController(runtime::Manager& mgr,
                                                                    const maravels::core::Registry& drivers,
                                                                    const std::string& system_namespace) {
  // The definitions of the BXR's kinds arrive one by one and the mapper
  // learns them a little later: a watch of a kind not mapped yet would fail
  // the running manager, so the controller waits until all are.
  for (const char* kind : {"PostgresCluster", "MySQLCluster", "DatabaseConfig"}) {
    auto m = mgr.GetRESTMapper().RESTMapping(Context::Background(), {std::string(kDatabasesGroup), kind}, {"v1alpha1"});
    if (!m) return Err(runtime::WaitError(std::string(kind) + " is not served yet: " + m.error().Message()));
  }
  auto r = NewMVInstanceReconciler(mgr.GetClient(), drivers, mgr.GetScheme(), system_namespace);
  if (auto s = r->SetupWithManager(mgr); !s) return Err(s.error());
  return std::unique_ptr<runtime::Reconciler>(std::move(r));
}

// One controller serves both archive kinds, so the first definition to arrive has to wait for the
// other as well.
Result<std::unique_ptr<runtime::Reconciler>> BuildArchivedClusterController(runtime::Manager& mgr,
                                                                           const maravels::core::Registry& drivers,
                                                                           const std::string&) {
  // As for the instance controller: both archive kinds must be mapped first.
  for (const char* kind : {"ArchivedPostgresCluster", "ArchivedMySQLCluster"}) {
    auto m = mgr.GetRESTMapper().RESTMapping(Context::Background(), {std::string(kDatabasesGroup), kind}, {"v1alpha1"});
    if (!m) return Err(runtime::WaitError(std::string(kind) + " is not served yet: " + m.error().Message()));
  }
  auto r = NewMVArchivedClusterReconciler(mgr.GetClient(), drivers);
  if (auto s = r->SetupWithManager(mgr); !s) return Err(s.error());
  // The controller registered itself by address in SetupWithManager. Moving the pointer hands over
  // ownership without moving the object, so that address stays good.
  return std::unique_ptr<runtime::Reconciler>(std::move(r));
}

// A publishing controller watches its binding kind, which the BXR serves
// beside the definition that starts it: it waits until the kind is mapped.
template <class R>
Result<std::unique_ptr<runtime::Reconciler>> BuildPublishingController(runtime::Manager& mgr,
                                                                       const std::string& system_namespace,
                                                                       const meta::GroupVersionKind& binding) {
  auto m = mgr.GetRESTMapper().RESTMapping(Context::Background(), {binding.group, binding.kind}, {binding.version});
  if (!m) return Err(runtime::WaitError(binding.kind + " is not served yet: " + m.error().Message()));
  // R needs a constructor from a client and a namespace, and a SetupWithManager.
  auto r = std::make_unique<R>(mgr.GetClient(), system_namespace);
  if (auto s = r->SetupWithManager(mgr); !s) return Err(s.error());
  return std::unique_ptr<runtime::Reconciler>(std::move(r));
}

}  // namespace

// Where two definitions share a row they share its key too, so whichever comes second finds the
// controller already recorded. A new row needs a key of its own: a repeated one would be taken as
// started.
std::vector<ControllerRow> ProviderControllers() {
  // A row without a builder is a controller this build does not have yet.
  std::vector<ControllerRow> rows = {
      {{Definition("postgresclusters", kDatabasesGroup), Definition("mysqlclusters", kDatabasesGroup)},
       "MVInstance",
       BuildInstanceController},
      {{Definition("infrastructurepolicies", kInfrastructureGroup)},
       "MVInfrastructurePolicy",
       [](runtime::Manager& mgr, const maravels::core::Registry&, const std::string& ns) {
         // Supplies the binding kind to wait for and leaves out the driver registry, which this
         // controller does not take.
         return BuildPublishingController<MVInfrastructurePolicyReconciler>(mgr, ns, gvkInfrastructurePolicyBinding());
       }},
      {{Definition("backuplocations", kDatabasesGroup)},
       "MVStorageLocation",
       [](runtime::Manager& mgr, const maravels::core::Registry&, const std::string& ns) {
         return BuildPublishingController<MVStorageLocationReconciler>(mgr, ns, gvkBackupLocationBinding());
       }},
      {{Definition("logbundles", kObservabilityGroup)}, "MVLogBundle", BuildLogBundleController},
      {{Definition("archivedmysqlclusters", kDatabasesGroup), Definition("archivedpostgresclusters", kDatabasesGroup)},
       "MVArchivedCluster",
       BuildArchivedClusterController},
      {{Definition("metricstargets", kObservabilityGroup)}, "MVMetricsTarget", BuildMetricsTargetController},
  };
  return rows;
}

DynamicReconciler::DynamicReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                     std::string system_namespace, std::vector<ControllerRow> rows)
    : client_(client), drivers_(drivers), system_namespace_(std::move(system_namespace)), rows_(std::move(rows)) {}

Result<void> DynamicReconciler::SetupWithManager(runtime::Manager& mgr) {
  // Both members are set before Complete registers this object, because Reconcile uses them
  // without a check.
  manager_ = &mgr;
  logger_ = mgr.GetLogger().WithName("dynamicreconciler");
  runtime::ControllerOptions opts;
  // reconcilers_ and started_ have no lock. More than one worker could build the same row twice,
  // for example when both cluster definitions arrive together.
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  return runtime::ControllerManagedBy(mgr)
      .For(std::make_unique<kube::Unstructured>(DefinitionKind()))
      .Named("dynamicreconciler")
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        // The request may be null, and then the lines carry the base logger's values alone.
        return req ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

// The order is read, refresh the mapper, find the row, build, keep, record. Errors are returned
// before anything is recorded, which makes a repeated pass harmless.
Result<runtime::ReconcileResult> DynamicReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  const log::Logger log = logger_.WithValues("request", req.String());
  kube::Unstructured crd(DefinitionKind());
  if (auto r = client_.Get(ctx, req.Key(), crd); !r) {
    // A deleted definition ends the pass without an error, so it is not retried, and the
    // controllers already started are not touched.
    if (!IsNotFound(r.error())) return Err(r.error());
    log.Info("Unable to fetch CRD, request not found");
    return runtime::ReconcileResult{};
  }
  auto done = TrackTime(log.V(1));
  // A definition came or changed: kinds the mapper found missing before may
  // be served now.
  manager_->GetRESTMapper().DiscoveryChanged();

  // Points into rows_, which is const and so never reallocates under it. The outer loop stops at
  // the first row that matches.
  const ControllerRow* row = nullptr;
  for (const auto& r : rows_) {
    for (const auto& name : r.definitions) {
      if (name == crd.GetName()) row = &r;
    }
    if (row != nullptr) break;
  }
  // Definitions outside the table end here, as do updates of one whose row was dealt with before.
  if (row == nullptr || reconcilers_.contains(row->key)) return runtime::ReconcileResult{};

  if (!row->build) {
    log.Info("Reconciler not in this build", "kind", row->key);
    // Recorded although nothing runs, so that later events of the row's definitions do not log the
    // line again.
    reconcilers_.insert(row->key);
    return runtime::ReconcileResult{};
  }
  // May fail simply because a kind is not served yet. The mapper was refreshed above, so the
  // builder does not meet an outdated miss.
  auto built = row->build(*manager_, drivers_, system_namespace_);
  if (!built) return Err(Wrap(built.error(), "unable to create " + row->key + " reconciler"));
  // The manager's controller refers to this object but does not own it. Left in the local, it
  // would be destroyed when the pass returns.
  started_.push_back(std::move(*built));
  reconcilers_.insert(row->key);
  log.Info("Created reconciler", "kind", row->key);
  return runtime::ReconcileResult{};
}

}  // namespace mv::controllers::bxrcontrollers
