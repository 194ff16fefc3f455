// DynamicReconciler starts the provider role's controllers as the BXR's
// resource definitions appear: those controllers watch BXR kinds, which come
// with the BXR's consumption operator and may be missing when the operator
// starts. It watches CustomResourceDefinitions; when one whose name is in
// the table below is there, it builds that row's controller and registers
// it with the running manager, which starts it at once. Each controller is
// started at most once per process and is never stopped (a definition that
// goes away leaves it running).
//
//   bxrcontrollers::DynamicReconciler starter(mgr.GetClient(), drivers, config.system_namespace);
//   if (auto r = starter.SetupWithManager(mgr); !r) ...   // starter must outlive the manager
//
// The table, in its order; a definition is matched by its name alone (plural,
// ".", group), and the first row that names it is taken:
//
//   1 postgresclusters / mysqlclusters (databases)   MVInstance
//   2 infrastructurepolicies (infrastructure)         MVInfrastructurePolicy
//   3 backuplocations (databases)                     MVStorageLocation
//   4 logbundles (observability)                      MVLogBundle
//   5 archivedmysqlclusters / archivedpostgresclusters (databases)  MVArchivedCluster
//   6 metricstargets (observability)                  MVMetricsTarget
//
// A row whose controller is not in this build logs "Reconciler not in this
// build" once and starts nothing.
//
// Reconcile runs on the controller's one worker only; the set of started
// keys and the records of the started controllers are touched by it alone.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "client/client.h"
#include "maravels/core/registry.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::bxrcontrollers {

// The BXR's API groups whose definitions the table names.
inline constexpr std::string_view kDatabasesGroup = "databases.bexarhubs.zorvane.com";
inline constexpr std::string_view kInfrastructureGroup = "infrastructure.bexarhubs.zorvane.com";
inline constexpr std::string_view kObservabilityGroup = "observability.bexarhubs.zorvane.com";

// One row: the definitions that start a controller, the key it is known by
// (the kind name of the operator's kind it serves) and how it is built. The
// builder makes the controller over the manager's client and scheme and the
// starter's driver registry, and registers it (its SetupWithManager); the
// record it returns must live as long as the manager, and the starter keeps
// it.
struct ControllerRow {
  using Builder = std::function<Result<std::unique_ptr<runtime::Reconciler>>(
      runtime::Manager& mgr, const maravels::core::Registry& drivers, const std::string& system_namespace)>;
  std::vector<std::string> definitions;
  std::string key;
  Builder build;  // empty: the controller is not in this build
};

// The six rows above, in order, with the builders of the controllers this
// build has.
std::vector<ControllerRow> ProviderControllers();

class DynamicReconciler final : public runtime::Reconciler {
 public:
  // Borrows `client` (the manager's) and `drivers`, which must outlive this;
  // every row's controller gets `drivers`.
  DynamicReconciler(runtime::Client& client, const maravels::core::Registry& drivers, std::string system_namespace,
                    std::vector<ControllerRow> rows = ProviderControllers());

  // Keeps the manager and registers the controller of
  // CustomResourceDefinitions ("dynamicreconciler", one worker, panic
  // recovery, the default rate limiter), without further watches.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // Reads the named definition (absent: nothing to do) and starts its row's
  // controller unless it runs already. A failed read or a failed
  // registration ("unable to create <key> reconciler: <error>") is returned
  // and retried; the key is recorded only once its controller is registered.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  runtime::Client& client_;
  const maravels::core::Registry& drivers_;
  const std::string system_namespace_;
  const std::vector<ControllerRow> rows_;
  runtime::Manager* manager_ = nullptr;  // set by SetupWithManager, before the worker starts
  log::Logger logger_;                   // likewise

  // Worker-only state.
  std::set<std::string> reconcilers_;  // keys started (or found not in this build)
  std::vector<std::unique_ptr<runtime::Reconciler>> started_;
};

}  // namespace mv::controllers::bxrcontrollers
