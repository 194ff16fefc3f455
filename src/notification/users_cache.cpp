/*
 * Answers lookups of notification recipients from an in-memory map of organisation to user id to
 * record, and asks the platform only for ids it does not hold. GetUsersInfo reads the map first
 * and passes the misses to RefreshUsersInfo, which runs fetch on the tenant's organisation, then
 * on the system one, and marks the remainder non-existent. Since a refresh returns only changed
 * records, GetUsersInfo goes back to the map for the others. mu_ guards the map and is not held
 * while a list request runs, so other threads can change records in between.
 */
#include "notification/users_cache.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "apis/meta/annotations.h"
#include "com/log/log.h"
#include "tzlclient/session.h"

namespace mv::notification {

namespace {

constexpr std::string_view kUserPrefix = "urn:pellix:user:";

// Every miss stores this same value, so a second miss for a user compares equal in replace and is
// not reported as a change.
const UserInfo kNonExistent{.enabled = false, .non_existent = true, .email = ""};

std::unique_ptr<UsersCache>& Global() {
  static std::unique_ptr<UsersCache> cache;
  return cache;
}

}  // namespace

bool IsUserID(std::string_view id) {
  if (!id.starts_with(kUserPrefix)) return false;
  const std::string_view uuid = id.substr(kUserPrefix.size());
  // A UUID in text form has 32 hex digits and 4 dashes, so 36 characters; the dashes sit at
  // offsets 8, 13, 18 and 23.
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: passing a negative char to isxdigit is undefined behaviour. Both letter
    // cases pass.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

UsersCache::UsersCache(UserLister list, std::string system_org_id, std::string system_user_id)
    : list_(std::move(list)),
      system_org_id_(std::move(system_org_id)),
      system_user_id_(std::move(system_user_id)),
      logger_(log::Log.WithName("notification")) {
  // Creates the system organisation's entry while it has no users yet, so Snapshot lists it from
  // the start. The parameter has been moved from by now; only the member holds the id.
  orgs_[system_org_id_];
}

std::optional<UserInfo> UsersCache::loadUserInfo(const std::string& org_id, const std::string& user_id) const {
  std::shared_lock lock(mu_);
  // find rather than operator[], which would insert an empty organisation and cannot be used under
  // a shared lock. The record is returned as a copy, so it stays valid once the lock is released.
  auto org = orgs_.find(org_id);
  if (org == orgs_.end()) return std::nullopt;
  auto user = org->second.find(user_id);
  if (user == org->second.end()) return std::nullopt;
  return user->second;
}

void UsersCache::storeUserInfo(const std::string& org_id, const std::string& user_id, const UserInfo& info) {
  std::unique_lock lock(mu_);
  orgs_[org_id][user_id] = info;
}

void UsersCache::Forget(const std::string& user_id) {
  std::unique_lock lock(mu_);
  for (auto& [org, users] : orgs_) users.erase(user_id);
}

bool UsersCache::replace(const std::string& org_id, const std::string& user_id, const UserInfo& info) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing record alone and returns its position, so the old value can
  // still be compared. Comparing and storing under one lock means that of two threads bringing the
  // same new value, one gets true.
  auto [it, added] = orgs_[org_id].try_emplace(user_id, info);
  if (added) return true;
  if (it->second == info) return false;
  it->second = info;
  return true;
}

Result<void> UsersCache::fetch(const Context& ctx, const std::string& org_id, std::vector<std::string>& unresolved,
                               std::map<std::string, UserInfo>& changed) {
  // Answers are gathered from all batches before any is stored, so an error in the second batch
  // leaves the cache as it was before this call.
  std::vector<tzlclient::User> found;
  for (size_t from = 0; from < unresolved.size(); from += kUserBatch) {
    // The end is clamped for the last batch: 130 ids give the ranges 0-64, 64-128 and 128-130.
    const std::vector<std::string> batch(unresolved.begin() + static_cast<std::ptrdiff_t>(from),
                                         unresolved.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(unresolved.size(), from + kUserBatch)));
    std::string filter;
    // Builds one term per id, joined by commas: "id==a,id==b".
    for (const auto& id : batch) filter += (filter.empty() ? "id==" : ",id==") + id;
    auto users = list_(ctx, filter, org_id);
    if (!users) {
      logger_.Error(users.error(), "Failed to list tzl users", "orgID", org_id, "userIDs", batch);
      return Err(users.error());
    }
    logger_.V(1).Info("Fetch user info from tzl for org", "results", users->size(), "org", org_id, "userIDs", batch);
    found.insert(found.end(), std::make_move_iterator(users->begin()), std::make_move_iterator(users->end()));
  }
  for (const tzlclient::User& u : found) {
    // Only what was asked for is taken, whatever the platform answers.
    auto pos = std::find(unresolved.begin(), unresolved.end(), u.ID);
    if (pos == unresolved.end()) continue;
    const UserInfo info{.enabled = u.Enabled, .non_existent = false, .email = u.Email};
    if (replace(org_id, u.ID, info)) {
      changed[u.ID] = info;
      logger_.V(1).Info("Updated UsersInfo in cache", "orgID", org_id, "userID", u.ID);
    }
    // What is left in the vector is what the caller looks up next. A second answer for the same
    // user no longer finds its id and is skipped.
    unresolved.erase(pos);
  }
  return {};
}

Result<std::map<std::string, UserInfo>> UsersCache::RefreshUsersInfo(const Context& ctx, const std::string& org_id,
                                                                      const std::vector<std::string>& user_ids) {
  std::map<std::string, UserInfo> changed;
  if (user_ids.empty()) return changed;
  logger_.V(1).Info("RefreshUsersInfo", "orgID", org_id, "userIDs", user_ids);
  std::vector<std::string> unresolved;
  std::vector<std::string> malformed;
  std::set<std::string> seen;
  for (const auto& id : user_ids) {
    // Duplicates must go: fetch removes one copy of an id it finds, so a second copy would end up
    // below and overwrite the good record with a non-existent one.
    if (!seen.insert(id).second) continue;
    (IsUserID(id) ? unresolved : malformed).push_back(id);
  }
  if (!unresolved.empty()) {
    if (auto r = fetch(ctx, org_id, unresolved, changed); !r) return Err(r.error());
  }
  // When the request is for the system organisation itself, a second pass would only repeat the
  // same query.
  if (!unresolved.empty() && org_id != system_org_id_) {
    if (auto r = fetch(ctx, system_org_id_, unresolved, changed); !r) return Err(r.error());
  }
  // Malformed ids join only after both fetches, which keeps them out of the filters.
  unresolved.insert(unresolved.end(), malformed.begin(), malformed.end());
  if (!unresolved.empty()) {
    logger_.V(1).Info("Found non-existent users", "orgID", org_id, "userIDs", unresolved);
    for (const auto& id : unresolved) {
      // The miss is recorded under the requesting organisation, not the system one, because it
      // says nothing about users of other tenants.
      if (!replace(org_id, id, kNonExistent)) continue;
      changed[id] = kNonExistent;
      logger_.V(1).Info("Updated UsersInfo in cache, mark deleted", "orgID", org_id, "userID", id);
    }
  }
  return changed;
}

Result<std::map<std::string, UserInfo>> UsersCache::GetUsersInfo(const Context& ctx, const std::string& org_id,
                                                                 const std::vector<std::string>& user_ids) {
  std::map<std::string, UserInfo> out;
  std::vector<std::string> missing;
  for (const auto& id : user_ids) {
    if (out.contains(id)) continue;
    auto info = loadUserInfo(org_id, id);
    // Users found by the fall-back are stored under the system organisation, so a miss in the
    // tenant's map does not yet mean unknown.
    if (!info) info = loadUserInfo(system_org_id_, id);
    if (info) {
      out[id] = *info;
    } else if (std::find(missing.begin(), missing.end(), id) == missing.end()) {
      missing.push_back(id);
    }
  }
  if (missing.empty()) return out;
  auto fetched = RefreshUsersInfo(ctx, org_id, missing);
  if (!fetched) {
    logger_.Error(fetched.error(), "Failed to list tzl users", "orgID", org_id, "userIDs", missing);
    return Err(fetched.error());
  }
  // A concurrent refresh may have stored a record first and taken the
  // change: read what is held for whatever the map lacks.
  for (const auto& id : missing) {
    if (auto it = fetched->find(id); it != fetched->end()) {
      out[id] = it->second;
    } else if (auto info = loadUserInfo(org_id, id); info) {
      out[id] = *info;
    } else if (auto sys = loadUserInfo(system_org_id_, id); sys) {
      out[id] = *sys;
    }
  }
  return out;
}

void UsersCache::CleanupUsersInfo(const Context&, const WatchMap& watched) {
  // Seeding the set with the system organisation keeps its entry, even with no users left in it.
  std::set<std::string> orgs_in_use{system_org_id_};
  for (const auto& [user, instances] : watched) {
    for (const auto& [uid, inst] : instances) {
      // A null instance adds no organisation, but the user's key in the watch map still protects
      // the user's records below.
      if (inst == nullptr) continue;
      if (kube::HasAnnotation(*inst, meta::kAnnotationOrgID)) orgs_in_use.insert(kube::Annotation(*inst, meta::kAnnotationOrgID));
    }
  }
  std::vector<std::string> cleaned_orgs, cleaned_users;
  {
    // The block ends the lock before the log call, so other threads do not wait for logging.
    std::unique_lock lock(mu_);
    for (auto org = orgs_.begin(); org != orgs_.end();) {
      for (auto user = org->second.begin(); user != org->second.end();) {
        if (watched.contains(user->first)) {
          ++user;
          continue;
        }
        // The id is copied first because erasing the node destroys its key; erase then returns the
        // next position to continue from.
        cleaned_users.push_back(user->first);
        user = org->second.erase(user);
      }
      if (orgs_in_use.contains(org->first)) {
        ++org;
        continue;
      }
      // An unused organisation goes even if watched users are still held in it; those users do not
      // appear in the logged user list.
      cleaned_orgs.push_back(org->first);
      org = orgs_.erase(org);
    }
  }
  logger_.V(1).Info("Cleaned up useless orgs/users in user cache", "users", cleaned_users, "orgs", cleaned_orgs);
}

std::map<std::string, std::vector<std::string>> UsersCache::Snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [org, users] : orgs_) {
    // Taking the reference creates the entry, so an organisation without users is listed with an
    // empty vector.
    auto& ids = out[org];
    for (const auto& [id, info] : users) ids.push_back(id);
  }
  return out;
}

void InitGlobalUserCache(tzlclient::Session& session) {
  // The session is captured by reference and must outlive the cache, which calls it on each fetch.
  UserLister list = [&session](const Context& ctx, const std::string& filter, const std::string& org_id) {
    return session.ListUsersWithTenantContext(ctx, tzlclient::Filters(filter), org_id);
  };
  // Replacing the cache destroys the previous one, so pointers obtained earlier from
  // GlobalUserCache dangle.
  Global() = std::make_unique<UsersCache>(std::move(list), session.Org().ID, session.User().ID);
}

UsersCache* GlobalUserCache() { return Global().get(); }

void SetGlobalUserCacheForTest(std::unique_ptr<UsersCache> cache) { Global() = std::move(cache); }

}  // namespace mv::notification
