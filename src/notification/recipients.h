// The e-mail recipients of BXR database clusters, kept in step with the
// notification spec of their instances. ProcessNotifications (called by the
// BXR instance controller on every pass) turns the instance's TZL users into
// their e-mail addresses through the user cache, adds the spec's addresses,
// replaces the cluster's additional recipients on the BXR gateway when they
// differ (sorted), and reports per user whether it is subscribed. The task
// (Manager::Run) refreshes every watched user at its interval and stamps the
// instances of changed users with "tzl-mv-meta/sync-at", which brings them
// back to the controller.
//
// Both run only while the installed BXR (the "Bexar Hub" provisioning's
// version) is of major version 9 or later.
//
// A user id that is not of the platform's user form is reported as invalid
// and never sent; a user id listed twice counts once, in the status and in
// the in-sync test.
//
// ProcessNotifications runs on the instance controller's worker, the task on
// its own; they share the user cache and the process-wide BXR session, both
// safe for concurrent use.
#pragma once

#include <chrono>
#include <string>

#include "apis/pellix/v1alpha1/instance.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {
class Client;
}

namespace mv::notification {

class UsersCache;

inline constexpr size_t kMaxUsersAndAddresses = 20;
// The total number of users and addresses of one instance is over the limit.
extern const Error ErrTooManyUsersAndAddresses;
inline constexpr std::string_view kInvalidUserID = "invalid user id";
// No "Bexar Hub" provisioning with a version: the BXR is not installed (yet).
// Recognised by identity (Is).
extern const Error ErrBXRNotProvisioned;

// The BXR's database type of a maravel type ("MYSQL", "POSTGRES"); empty for
// a type without e-mail recipients.
std::string DBTypeOf(std::string_view solution_type);

// Whether the instance needs no sync: a type without recipients, or spec and
// status listing the same users (each once) and addresses, and the sync-at
// annotation (when present) equal to status.notifications.syncAt.
bool InSync(const pellix::v1alpha1::MVInstance& instance);

// Whether the installed BXR supports e-mail notifications;
// ErrBXRNotProvisioned when no "Bexar Hub" provisioning with a version exists.
[[nodiscard]] Result<bool> EmailNotificationSupported(const Context& ctx, runtime::Client& client);

// Syncs one instance's recipients; changes only its status.notifications,
// in memory. Uses the process-wide user cache.
[[nodiscard]] Result<void> ProcessNotifications(const Context& ctx, pellix::v1alpha1::MVInstance& instance,
                                                runtime::Client& client, const std::string& system_namespace);
// The same with the given cache (nullptr: "the global tzl user cache is not
// initialized yet").
[[nodiscard]] Result<void> ProcessNotificationsWith(const Context& ctx, pellix::v1alpha1::MVInstance& instance,
                                                    runtime::Client& client, const std::string& system_namespace,
                                                    UsersCache* cache);

struct Config {
  runtime::Client* k8s_client = nullptr;  // the manager's
  std::string system_namespace;
  std::chrono::nanoseconds interval{0};  // positive
  UsersCache* cache = nullptr;           // nullptr: the process-wide one
};

// The notification task.
class Manager {
 public:
  explicit Manager(Config config) : config_(std::move(config)) {}
  // One pass at once, then one per interval, until ctx ends; a failed pass is
  // logged and the task goes on (a BXR not provisioned yet at info level:
  // expected right after the first start). Returns no error.
  [[nodiscard]] Result<void> Run(const Context& ctx);
  // One pass: refresh the watched users, stamp the instances of changed ones.
  [[nodiscard]] Result<void> ProcessUserChange(const Context& ctx);

 private:
  UsersCache* cache() const;
  // Sets the instance's "tzl-mv-meta/sync-at" to `now`, read again after a
  // conflict.
  Result<void> stampSyncAt(const Context& ctx, pellix::v1alpha1::MVInstance& instance, const std::string& now);
  Config config_;
};

}  // namespace mv::notification
