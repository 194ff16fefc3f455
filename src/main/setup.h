// The one place where start-up adds the long-running tasks and registers
// the controllers with the manager. Each decides by the role (tzl.provider)
// and the store (rde.enabled) what exists; the manager starts them when it
// starts. Every later task or controller is added here, in its fixed order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apis/pellix/v1alpha1/operator_config.h"
#include "com/error.h"
#include "kube/client/rest_config.h"
#include "maravels/core/registry.h"
#include "rde/adapter/shape/holder_records.h"
#include "rde/client/client.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"
#include "runtime/runnable.h"

namespace mv::infra {
class Infrastructure;
}

namespace mv::main {

// Adds the tasks in their fixed order; a refusal of the manager ends it with
// "unable to add runnable <task>: <error>" and the tasks after it are not
// added. `infrastructure` (the provider role's tracker) and `session` (the
// entity store's) are null when absent; both must outlive the manager. With
// the entity store: the cluster-entity clean-up and the cluster
// registration, one-shot tasks whose error stops the manager, then the
// metering and telemetry tasks.
[[nodiscard]] Result<void> SetUpRunnables(const pellix::v1alpha1::OperatorConfig& config, runtime::Manager& mgr,
                                          infra::Infrastructure* infrastructure, rde::client::Client* session,
                                          const std::string& tenant_org_id, const std::string& cluster_name,
                                          const kube::client::RESTConfig& rest_config);

// Test-only: the delay (Go duration text) after which the provisioning
// controller checks an install's version again before it records it, instead
// of a minute, so that tests of the binary need not wait. Never set it in a
// deployment.
inline constexpr const char* kEnvInstalledVersionCheckDelay = "MV_TEST_INSTALLED_VERSION_CHECK_DELAY";
// Test-only: the period of the infrastructure syncer (Go duration text)
// instead of 300 s, so that tests of the binary see its passes. Never set it
// in a deployment.
inline constexpr const char* kEnvInfraSyncInterval = "MV_TEST_INFRA_SYNC_INTERVAL";
// Test-only: how long the publishing controllers wait (Go duration text)
// before they try again to delete a binding the BXR reports in use, instead
// of 600 s. Never set it in a deployment.
inline constexpr const char* kEnvBindingInUseRequeue = "MV_TEST_BINDING_IN_USE_REQUEUE";
// Test-only: how long a wait on the BXR's archives (a deletion waiting for
// the archive's record, an archived-cluster record waiting for its
// hand-over) may last (Go duration text) before it is logged as an error,
// instead of 15 min. Never set it in a deployment.
inline constexpr const char* kEnvArchiveWaitBound = "MV_TEST_ARCHIVE_WAIT_BOUND";
// Test-only: how long a backup or schedule may wait for its instance's engine
// resource (Go duration text) before the wait is logged as an error, instead
// of 15 min. Never set it in a deployment.
inline constexpr const char* kEnvResourceWaitBound = "MV_TEST_RESOURCE_WAIT_BOUND";
// Test-only: how long a restore may wait for what another owner or a
// hand-over holds (an instance of its name being deleted, its backup not yet
// handed to its owner) before it is logged as an error and ends "Failed"
// (Go duration text), instead of 15 min. Never set it in a deployment.
inline constexpr const char* kEnvRestoreWaitBound = "MV_TEST_RESTORE_WAIT_BOUND";
// Test-only: the client's requests per second towards the API server
// instead of its default throttle; a negative number turns the throttle off,
// so that load programs see what the operator itself costs. Never set it in
// a deployment.
inline constexpr const char* kEnvClientQPS = "MV_TEST_CLIENT_QPS";
// Test-only: how often the entity store's lists look for the leftovers of
// late creates (Go duration text) instead of every five minutes, so that
// tests of the binary see them go. Never set it in a deployment.
inline constexpr const char* kEnvLeftoverInterval = "MV_TEST_LEFTOVER_INTERVAL";
// Test-only: the time limit (Go duration text) of each start-up request to
// the API server instead of kStartupRequestTimeout, so that a test of a
// server that never answers need not wait. Never set it in a deployment.
inline constexpr const char* kEnvStartupRequestTimeout = "MV_TEST_STARTUP_REQUEST_TIMEOUT";

// A task that ends without error when `fn` faults (throws): the fault is
// logged at error level as `message` with its value, and the task stays
// ended until the process restarts.
std::unique_ptr<runtime::Runnable> GuardedTask(std::string message, std::function<Result<void>(const Context&)> fn);

// The controllers' records, which must outlive the manager's run.
struct Reconcilers {
  std::vector<std::unique_ptr<runtime::Reconciler>> all;  // in registration order
};

// Builds and registers the controllers in their fixed order into `out`, each
// handed `drivers` (which must outlive them); a failed registration ends it
// with "unable to create <kind> controller: <error>". `operator_user`: with
// the entity store its session user, whom the platform records as the owner
// of what the operator creates until it is handed over; empty without.
// `entities`: with the entity store the session's entity client (outliving
// the manager), whose live reads confirm an entity gone; null without.
// `holders`: with the entity store its holder records, which keep the
// restores' records of the instance tries they handed over; null without.
[[nodiscard]] Result<void> SetUpReconcilers(const pellix::v1alpha1::OperatorConfig& config, runtime::Manager& mgr,
                                            const maravels::core::Registry& drivers, Reconcilers& out,
                                            const std::string& operator_user = "",
                                            rde::client::Client* entities = nullptr,
                                            std::shared_ptr<rde::adapter::shape::HolderStore> holders = nullptr);

}  // namespace mv::main
