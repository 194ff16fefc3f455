/*
 * Keeps a database cluster's e-mail recipients equal to what its instance asks for, through two
 * paths that meet in one annotation. The task lists all instances, refreshes the users they name
 * in the cache and writes the current time into the sync-at annotation of instances whose users
 * changed. InSync then finds that annotation different from the sync_at kept in the status, so
 * ProcessNotificationsWith works out the recipients again, writes them to the gateway if they
 * differ and copies the annotation into the status. That copy closes the loop: until it is made,
 * each pass over the instance does the work again.
 */
#include "notification/recipients.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "client/client.h"
#include "com/log/log.h"
#include "com/retry.h"
#include "com/timer.h"
#include "infra/bxr/client/session.h"
#include "infra/bxr/client/utils/session.h"
#include "maravels/bxr/qmxversion.h"
#include "notification/users_cache.h"

namespace mv::notification {

namespace v1 = pellix::v1alpha1;

// The number in the text follows the constant, so a limit of 20 reads "exceeds 20". Callers see
// this text unchanged.
const Error ErrTooManyUsersAndAddresses =
    Error::New("the total number of TZL users and addresses exceeds " + std::to_string(kMaxUsersAndAddresses));

// Return this object itself, not a new error with the same text: Manager::Run picks it out with Is
// to log it at info level.
const Error ErrBXRNotProvisioned = Error::New("failed to find the MVProvisioning of BXR");

namespace {

// A function-local static is built on first use, thread-safely, and so does not depend on the
// initialization order of other translation units.
const log::Logger& Logger() {
  static const log::Logger l = log::Log.WithName("notification");
  return l;
}

// The inner message is appended directly, so `message` must end with its own separator, such as ":
// ". The inner error also stays attached as the cause.
Error WithCause(std::string message, const Error& inner) {
  return Error::WithCause(std::move(message) + inner.Message(), inner);
}

// The pointer leads into `instance` and holds only as long as that object and its spec are left in
// place. Null means that either the notifications or their e-mail part is absent.
const v1::NotificationsEmailSpec* EmailSpec(const v1::MVInstance& instance) {
  const auto& n = instance.spec.notifications;
  return n && n->email ? &*n->email : nullptr;
}

// The spec's user ids, each once, sorted.
std::vector<std::string> DistinctUsers(const std::vector<std::string>& users) {
  // Sorting must come first, because std::unique drops adjacent repeats only: {u2, u1, u2} becomes
  // {u1, u2, u2}, then {u1, u2}. The work is done on a copy, so the spec keeps its order.
  std::vector<std::string> out = users;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// An empty result makes InSync report true, which ends ProcessNotificationsWith before the gateway
// is asked about a type it has no name for.
std::string DBTypeOf(std::string_view solution_type) {
  if (solution_type == v1::kSolutionBXRMySQL) return "MYSQL";
  if (solution_type == v1::kSolutionBXRPostgres) return "POSTGRES";
  return "";
}

bool InSync(const v1::MVInstance& instance) {
  if (DBTypeOf(instance.spec.solution_type).empty()) return true;
  const v1::NotificationsEmailSpec* spec = EmailSpec(instance);
  const std::vector<std::string> users = spec ? DistinctUsers(spec->users) : std::vector<std::string>{};
  // Unlike the users, addresses are not made distinct: one listed twice must also stand twice in
  // the status to match.
  const std::vector<std::string> addresses = spec ? spec->addresses : std::vector<std::string>{};
  const auto& status = instance.status.notifications;
  const v1::NotificationsEmailStatus* email = status && status->email ? &*status->email : nullptr;
  // With nothing wanted, a status that still lists someone means the gateway list has yet to be
  // emptied. The sync-at annotation plays no part here, as there are no users whose change could
  // matter.
  if (users.empty() && addresses.empty()) return email == nullptr || (email->users.empty() && email->addresses.empty());
  if (email == nullptr) return false;
  if (users.size() != email->users.size() || addresses.size() != email->addresses.size()) return false;
  if (Sorted(addresses) != Sorted(email->addresses)) return false;
  std::vector<std::string> reported;
  for (const auto& u : email->users) reported.push_back(u.user_id);
  if (users != Sorted(std::move(reported))) return false;
  // A user's address can change while the lists of ids stay equal, and the annotation is what
  // shows it. With "1700000000" on the instance and another value in the status, the result is
  // false. `status` is set here, since `email` points into it.
  return !kube::HasAnnotation(instance, v1::kAnnotationSyncAt) ||
         kube::Annotation(instance, v1::kAnnotationSyncAt) == status->sync_at;
}

Result<bool> EmailNotificationSupported(const Context& ctx, runtime::Client& client) {
  v1::MVProvisioningList list;
  if (auto r = client.List(ctx, list); !r) return Err(r.error());
  const v1::MVProvisioning* bxr = nullptr;
  // The first matching provisioning decides; later ones are not looked at.
  for (const auto& p : list.Items()) {
    if (p.spec.solution_type == v1::kSolutionBexarHub) {
      bxr = &p;
      break;
    }
  }
  if (bxr == nullptr || bxr->spec.version.empty()) return Err(ErrBXRNotProvisioned);
  auto v = maravels::bxr::NewVersion(bxr->spec.version);
  if (!v) return Err(v.error());
  // Version 8.1.0 gives false and 9.0.0 gives true. False is a normal answer, while an unreadable
  // version is an error.
  return v->Major() >= 9;
}

Result<void> ProcessNotifications(const Context& ctx, v1::MVInstance& instance, runtime::Client& client,
                                  const std::string& system_namespace) {
  return ProcessNotificationsWith(ctx, instance, client, system_namespace, GlobalUserCache());
}

Result<void> ProcessNotificationsWith(const Context& ctx, v1::MVInstance& instance, runtime::Client& client,
                                      const std::string& system_namespace, UsersCache* cache) {
  const log::Logger& log = Logger();
  // The version gate comes before everything else, so under an older BXR the call succeeds and the
  // status stays as it was.
  auto supported = EmailNotificationSupported(ctx, client);
  if (!supported) return Err(supported.error());
  if (!*supported) {
    log.Info("Skip processing notification because this feature is not supported in current BXR version");
    return {};
  }
  if (InSync(instance)) return {};

  std::vector<std::string> users, addresses;
  // When the spec names nobody, both lists stay empty and the sync still runs on, which is how an
  // emptied spec clears the recipients left on the gateway.
  if (const auto* spec = EmailSpec(instance); spec && (!spec->users.empty() || !spec->addresses.empty())) {
    users = DistinctUsers(spec->users);
    addresses = spec->addresses;
  }
  // Counted after repeats of a user are dropped, but with ids of an invalid form included. 15
  // users and 6 addresses make 21 and are refused; exactly 20 pass.
  if (users.size() + addresses.size() > kMaxUsersAndAddresses) return Err(ErrTooManyUsersAndAddresses);

  const std::string org_id = Annotation(instance, meta::kAnnotationOrgID);
  const std::string org_name = Annotation(instance, meta::kAnnotationOrgName);
  const std::string& name = instance.metadata.name;
  const std::string& solution = instance.spec.solution_type;
  log.V(1).Info("Start to process notification", "name", name, "solution", solution, "orgID", org_id, "orgName",
                org_name);
  if (cache == nullptr) return Err("the global tzl user cache is not initialized yet");

  // Ids of another form never reach the platform or the gateway.
  std::vector<std::string> valid;
  for (const auto& u : users) {
    if (IsUserID(u)) valid.push_back(u);
  }
  // A failed lookup ends the sync before the gateway is touched. Going on without the answers
  // would take working addresses off the list.
  auto infos = cache->GetUsersInfo(ctx, org_id, valid);
  if (!infos) {
    log.Error(infos.error(), "Failed to get tzl users info");
    return Err(infos.error());
  }

  v1::NotificationsEmailStatus email;
  std::vector<std::string> recipients;
  // Runs over `users`, not `valid`, so that ids that were not looked up get a status entry too.
  // InSync compares the number of entries with the number of distinct users, so leaving one out
  // would keep the instance out of sync.
  for (const auto& u : users) {
    v1::NotificationEmailUserStatus entry{.user_id = u};
    auto it = infos->find(u);
    // The order of these tests matters: `it` may be the end iterator and is dereferenced only once
    // that has been ruled out. The first reason that applies is the one reported.
    if (!IsUserID(u)) {
      entry.message = std::string(kInvalidUserID);
    } else if (it == infos->end() || it->second.non_existent) {
      entry.message = std::string(v1::kNotificationUserNotExist);
    } else if (!it->second.enabled) {
      entry.message = std::string(v1::kNotificationUserDisabled);
    } else if (it->second.email.empty()) {
      entry.message = std::string(v1::kNotificationEmailEmpty);
    } else {
      entry.subscribed = true;
      recipients.push_back(it->second.email);
    }
    email.users.push_back(std::move(entry));
  }
  // The status keeps the spec's order, as InSync sorts both sides, whereas `recipients` is sorted
  // before it is compared below.
  for (const auto& a : addresses) {
    recipients.push_back(a);
    email.addresses.push_back(a);
  }

  auto prefix = infra::bxr::client::utils::CalculateBXRGatewayNamespacePrefix(ctx, client);
  if (!prefix) {
    log.Error(prefix.error(), "Failed to get BXR gateway namespace name prefix");
    return Err(prefix.error());
  }
  // The gateway knows the cluster by this prefixed namespace, the database type and the instance
  // name, not by the Kubernetes namespace alone.
  const std::string gateway_ns = *prefix + instance.metadata.namespace_;
  const std::string db_type = DBTypeOf(solution);
  auto session = infra::bxr::client::utils::GetBXRSessionByCOInfo(ctx, client, system_namespace);
  if (!session) {
    log.Error(session.error(), "Failed to connect to BXR provider", "ns", system_namespace);
    return Err("failed to connect to BXR provider, error: " + session.error().Message());
  }
  auto current = (*session)->GetDBClusterAdditionalEmailRecipients(ctx, gateway_ns, db_type, name);
  if (!current) {
    log.Error(current.error(), "Failed to get BXR database additional email recipients", "ns", gateway_ns, "name",
              name, "solution", solution, "dbType", db_type);
    return Err("failed to get additional email recipients for this instance, error: " + current.error().Message());
  }
  // Both lists are sorted so that order alone causes no write: {b, a} on the gateway equals {a, b}
  // here. The update carries the full list, so an address gone from the spec disappears with it.
  std::sort(recipients.begin(), recipients.end());
  std::vector<std::string> existing = Sorted(*current);
  if (existing != recipients) {
    if (auto r = (*session)->UpdateDBClusterAdditionalEmailRecipients(ctx, gateway_ns, db_type, name, recipients); !r) {
      log.Error(r.error(), "Failed to update BXR database additional email recipients", "ns", gateway_ns, "name", name,
                "solution", solution, "emails_count", static_cast<int64_t>(recipients.size()));
      return Err("failed to update additional email recipients for this instance, error: " + r.error().Message());
    }
    log.Info("Updated email list in BXR", "dbName", name, "solution", solution, "orgID", org_id, "orgName", org_name,
             "count", static_cast<int64_t>(recipients.size()));
  }
  // Set last, after the gateway holds the list. Each error return above leaves the old status in
  // place, so InSync stays false and the next pass tries again.
  instance.status.notifications =
      v1::NotificationsStatus{.email = std::move(email), .sync_at = Annotation(instance, v1::kAnnotationSyncAt)};
  log.Info("Finish processing notification", "dbName", name, "solution", solution, "orgID", org_id, "orgName",
           org_name);
  return {};
}

// Asked for on each pass rather than stored at construction, so the task may be created before the
// process-wide cache exists.
UsersCache* Manager::cache() const { return config_.cache != nullptr ? config_.cache : GlobalUserCache(); }

Result<void> Manager::Run(const Context& ctx) {
  const log::Logger& log = Logger();
  com::Ticker ticker(ctx, std::chrono::duration_cast<com::Clock::Duration>(config_.interval));
  do {
    // The client is dereferenced unchecked, so the config must supply one. The branches below run
    // in order, and ProcessUserChange is called only when the check succeeded and answered true.
    auto supported = EmailNotificationSupported(ctx, *config_.k8s_client);
    if (!supported && Is(supported.error(), ErrBXRNotProvisioned)) {
      log.Info("failed to check email notification support status", "reason", supported.error().Message());
    } else if (!supported) {
      log.Error(supported.error(), "failed to check email notification support status");
    } else if (!*supported) {
      log.Info("Skip process notification because this feature is not supported in current BXR version");
    } else if (auto r = ProcessUserChange(ctx); !r) {
      log.Error(r.error(), "Failed to process TZL user events");
    }
  } while (ticker.Next(ctx));
  log.Info("Stopped watching tzl users");
  ticker.Stop();
  return {};
}

Result<void> Manager::ProcessUserChange(const Context& ctx) {
  const log::Logger& log = Logger();
  v1::MVInstanceList list;
  if (auto r = config_.k8s_client->List(ctx, list); !r) {
    log.Error(r.error(), "Failed to list mvInstances");
    return Err(r.error());
  }
  // Maps user id to instance UID to a pointer into `list`, which must therefore stay alive and
  // unchanged while `watched` is in use. A user listed twice by one instance lands on the same
  // entry.
  WatchMap watched;
  for (const auto& instance : list.Items()) {
    const auto* spec = EmailSpec(instance);
    if (spec == nullptr) continue;
    for (const auto& u : spec->users) watched[u][instance.metadata.uid] = &instance;
  }
  UsersCache* users = cache();
  if (users == nullptr) return Err("the global tzl user cache is not initialized yet");
  // Called before the test for an empty map, so the cache also hears that nobody is watched any
  // more.
  users->CleanupUsersInfo(ctx, watched);
  if (watched.empty()) {
    log.V(1).Info("There is no user in watch list");
    return {};
  }

  // Users are refreshed under the organization of the instances naming them. An id is added once
  // per instance, so two instances of one organization naming the same user give it twice.
  std::map<std::string, std::vector<std::string>> by_org;
  for (const auto& [user, instances] : watched) {
    for (const auto& [uid, instance] : instances) {
      by_org[Annotation(*instance, meta::kAnnotationOrgID)].push_back(user);
    }
  }
  std::set<std::string> changed;
  for (const auto& [org, ids] : by_org) {
    auto refreshed = users->RefreshUsersInfo(ctx, org, ids);
    if (!refreshed) {
      std::string joined;
      for (const auto& id : ids) joined += (joined.empty() ? "" : " ") + id;
      return Err(WithCause("failed to refresh users info for org " + org + " users [" + joined + "]: ",
                           refreshed.error()));
    }
    log.V(1).Info("Refreshed users info in cache", "org", org, "updatedUsersCount",
                  static_cast<int64_t>(refreshed->size()));
    for (const auto& [id, info] : *refreshed) changed.insert(id);
  }
  if (changed.empty()) {
    log.V(1).Info("There is no any change for users in watch list");
    return {};
  }
  log.Info("Find changed TZL users that are in watch list", "count", static_cast<int64_t>(changed.size()));

  // Holds copies, because the stamp modifies the instance while `watched` points to const ones.
  // Keying by UID means an instance with two changed users is stamped once, yet `told_by`
  // remembers both for the failure case.
  std::map<std::string, v1::MVInstance> stamped;           // by UID
  std::map<std::string, std::vector<std::string>> told_by;  // UID -> its changed users
  for (const auto& id : changed) {
    auto it = watched.find(id);
    if (it == watched.end()) continue;
    for (const auto& [uid, instance] : it->second) {
      stamped.emplace(uid, *instance);
      told_by[uid].push_back(id);
    }
  }
  const std::string now = std::to_string(std::time(nullptr));
  Result<void> result;
  for (auto& [uid, instance] : stamped) {
    if (auto r = stampSyncAt(ctx, instance, now); !r) {
      // The cache holds the change as seen already: without forgetting its
      // users, no later pass would stamp this instance.
      for (const auto& id : told_by[uid]) users->Forget(id);
      // The first failure is the one returned. The loop goes on, so one instance that can't be
      // updated does not hold back the stamps of the others.
      if (result) result = Err(WithCause("failed to update mvInstance annotation, error: ", r.error()));
      continue;
    }
    log.Info("Updated related mvInstances with notification user change", "id", uid, "namespace",
             instance.metadata.namespace_, "name", instance.metadata.name, "solution", instance.spec.solution_type);
  }
  return result;
}

Result<void> Manager::stampSyncAt(const Context& ctx, v1::MVInstance& instance, const std::string& now) {
  // Another writer of the instance (its controller, the entity store) may
  // come between the list and the update: read it again and retry.
  bool reread = false;
  // Only conflicts are retried; another error, from the read or the update, ends the attempts. The
  // first attempt uses the listed copy and saves a read.
  return com::RetryOnError(ctx, com::kDefaultBackoff, [](const Error& e) { return IsConflict(e); }, [&]() -> Result<void> {
    if (reread) {
      if (auto r = config_.k8s_client->Get(ctx, {.namespace_ = instance.metadata.namespace_, .name = instance.metadata.name},
                                           instance);
          !r) {
        return Err(r.error());
      }
    }
    reread = true;
    // Set again on each attempt, because the read above replaces the whole object, annotations
    // included. That read also brings the current resourceVersion, without which the update would
    // conflict again.
    instance.metadata.annotations[std::string(v1::kAnnotationSyncAt)] = now;
    return config_.k8s_client->Update(ctx, instance);
  });
}

}  // namespace mv::notification
