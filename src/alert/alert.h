// The BXR alert synchroniser: copies the BXR's current WARNING and CRITICAL
// alerts of each BXR database cluster into status.alerts of its MVInstance
// entity, newest first, and empties that list once the cluster's alert level
// (status.resource.alertLevel, as the instance controller collected it) is
// back to "OK".
//
//   alert::Manager task({.k8s_client = &mgr.GetClient(), .rde_client = session,
//                        .system_namespace = ns, .interval = std::chrono::minutes(5)});
//   mgr.Add(RunnableFunc([&](const Context& ctx) { return task.Run(ctx); }));
//
// The gateway is asked only about a cluster whose controller record (its
// "tzl-mv-meta/owner-references", which only the operator writes) names the
// instance: an instance's name is its tenant's choice, shared by every
// owner of the namespace.
//
// Instances are read through the manager's client; a changed list is written
// straight into the instance's entity through the entity client, as an edit
// of the stored content under the read's ETag: only status.alerts changes,
// every other member stays as stored (also members the MVInstance type does
// not know). A write that meets a newer entity fails for that instance and
// the next pass reads it again.
//
// Without the BXR's consumption operator (no install values) a pass does
// nothing and logs nothing. A pass goes on past a failed instance and
// reports the failures joined; nothing is retried within a pass.
//
// One task; a Manager keeps nothing between passes. Borrows both clients,
// which must outlive Run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pellix/v1alpha1/instance.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/content_faults.h"
#include "infra/bxr/client/alert.h"
#include "rde/client/client.h"

namespace mv::runtime {
class Client;
}
namespace mv::infra::bxr::client {
class BXRSession;
}

namespace mv::alert {

// The BXR's database type of a maravel type; empty for a type the task
// does not handle.
std::string_view DBTypeOf(std::string_view solution_type);

// The levels asked of the gateway, and the level that clears the list.
inline constexpr std::string_view kLevelWarning = "WARNING";
inline constexpr std::string_view kLevelCritical = "CRITICAL";
inline constexpr std::string_view kLevelOK = "OK";

struct Config {
  runtime::Client* k8s_client = nullptr;      // the manager's client
  rde::client::Client* rde_client = nullptr;  // the entity client
  std::string system_namespace;               // where the install values live
  std::chrono::nanoseconds interval{0};       // positive
};

// Whether the BXR's list and the stored one are the same alerts in the same
// order: every text member equal and the times equal as their JSON form
// (absent is null). Fails only when a time cannot be rendered.
[[nodiscard]] Result<bool> compareAlerts(const std::vector<infra::bxr::client::Alert>& bxr,
                                         const std::vector<pellix::v1alpha1::Alert>& stored);
// The BXR's alerts as status alerts, every member copied, order kept.
std::vector<pellix::v1alpha1::Alert> convertAlerts(const std::vector<infra::bxr::client::Alert>& bxr);

class Manager {
 public:
  explicit Manager(Config config) : config_(std::move(config)) {}

  // One pass at once, then one per interval, until ctx ends; every error is
  // logged. Returns no error.
  [[nodiscard]] Result<void> Run(const Context& ctx);

  // One pass over every listed instance with `session`: the failures of
  // single instances joined (one per line); a failed gateway prefix or
  // instance list ends the pass with its error.
  [[nodiscard]] Result<void> processAlerts(const Context& ctx, infra::bxr::client::BXRSession& session);

  // The instance's alerts from the gateway written when they differ from the
  // stored ones; a cluster the gateway does not know changes nothing, and so
  // does a cluster of the instance's name whose controller record does not
  // name the instance (another's: nothing of it is asked or copied).
  [[nodiscard]] Result<void> processAlertsForInstance(const Context& ctx, infra::bxr::client::BXRSession& session,
                                                      const std::string& prefix,
                                                      const pellix::v1alpha1::MVInstance& instance);

  // Replaces status.alerts of the instance's entity (its uid) by `alerts`
  // (an empty list removes the member), leaving the rest of the content as
  // stored. Content that holds no status object to write into is its
  // tenant's fault: logged once per content, and no error of the pass.
  [[nodiscard]] Result<void> updateAlertsForInstance(const Context& ctx, const pellix::v1alpha1::MVInstance& instance,
                                                     const std::vector<pellix::v1alpha1::Alert>& alerts);

 private:
  const Config config_;
  log::ContentFaults faults_;  // entities whose content takes no alerts, by id
};

}  // namespace mv::alert
