// UsersCache keeps what the operator learnt about the TZL users that BXR
// instances name as e-mail recipients, per organisation: enabled, e-mail,
// or that the user no longer exists. Missing users are fetched from the
// platform in batches of 64 ids, first in the instance's organisation, then
// in the session's own (system) organisation; a refresh tells which records
// changed. Nothing expires by time; CleanupUsersInfo drops what no instance
// watches any more.
//
// Only ids of the platform's user form ("urn:pellix:user:" and a UUID) go
// into a filter; any other id is recorded as non-existent without a request,
// so no id can change what the filter selects.
//
// Thread-safe: every load and store is atomic on its own; a refresh compares
// and stores user by user, so two refreshes of one user may both report it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apis/pellix/v1alpha1/instance.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "tzlclient/access.h"

namespace mv::tzlclient {
class Session;
}

namespace mv::notification {

struct UserInfo {
  bool enabled = false;
  bool non_existent = false;  // found in neither organisation
  std::string email;
  bool operator==(const UserInfo&) const = default;
};

// Lists the users matching `filter` in the tenant context of `org_id`, every
// page (the session's ListUsersWithTenantContext).
using UserLister = std::function<Result<std::vector<tzlclient::User>>(const Context& ctx, const std::string& filter,
                                                                      const std::string& org_id)>;

// user id -> instance UID -> the instance whose notifications name the user.
using WatchMap = std::map<std::string, std::map<std::string, const pellix::v1alpha1::MVInstance*>>;

inline constexpr size_t kUserBatch = 64;

// Whether `id` has the platform's user-id form.
bool IsUserID(std::string_view id);

class UsersCache {
 public:
  // `system_user_id`: the operator's own session user, which owns what the
  // operator itself creates as a tenant object.
  UsersCache(UserLister list, std::string system_org_id, std::string system_user_id = "");

  // The records of the users whose record changed (new, different, or now
  // non-existent). No ids: no request, an empty map. A failed list returns
  // its error and stores nothing of that organisation's batches.
  [[nodiscard]] Result<std::map<std::string, UserInfo>> RefreshUsersInfo(const Context& ctx, const std::string& org_id,
                                                                         const std::vector<std::string>& user_ids);
  // One record per requested id: cached (tenant organisation, then system
  // organisation), else fetched.
  [[nodiscard]] Result<std::map<std::string, UserInfo>> GetUsersInfo(const Context& ctx, const std::string& org_id,
                                                                     const std::vector<std::string>& user_ids);
  // Drops organisations no watched instance belongs to (the system one
  // stays) and users nobody watches.
  void CleanupUsersInfo(const Context& ctx, const WatchMap& watched);

  // Drops the user's records, so that the next refresh reports the user as
  // changed again: for a change whose instances could not all be told.
  void Forget(const std::string& user_id);

  std::optional<UserInfo> loadUserInfo(const std::string& org_id, const std::string& user_id) const;
  void storeUserInfo(const std::string& org_id, const std::string& user_id, const UserInfo& info);

  const std::string& SystemOrgID() const { return system_org_id_; }
  const std::string& SystemUserID() const { return system_user_id_; }
  // Organisation -> user ids held, for tests and diagnostics.
  std::map<std::string, std::vector<std::string>> Snapshot() const;

 private:
  // Fetches `unresolved` in `org_id`, removing the ids it finds and adding
  // changed records to `changed`.
  Result<void> fetch(const Context& ctx, const std::string& org_id, std::vector<std::string>& unresolved,
                     std::map<std::string, UserInfo>& changed);
  // Stores `info`; true when it differs from what was held.
  bool replace(const std::string& org_id, const std::string& user_id, const UserInfo& info);

  const UserLister list_;
  const std::string system_org_id_;
  const std::string system_user_id_;
  const log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, UserInfo>> orgs_;  // guarded by mu_
};

// The process-wide cache: set once at start-up (entity store enabled) from
// the process's session, whose organisation is the system organisation.
void InitGlobalUserCache(tzlclient::Session& session);
// nullptr until InitGlobalUserCache ran.
UsersCache* GlobalUserCache();
// Replaces the process-wide cache (nullptr: none); tests only.
void SetGlobalUserCacheForTest(std::unique_ptr<UsersCache> cache);

}  // namespace mv::notification
