#include "rde/adapter/shape/leftover_sweep.h"

#include <map>
#include <tuple>

#include "com/log/shown.h"
#include "rde/adapter/steps.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter::shape {

using client::DefinedEntity;

namespace {

// The longest name, and create key, of a create of the operator's.
constexpr size_t kCreateBound = 253;

}  // namespace

LeftoverSweep::LeftoverSweep(std::string list_type, meta::GroupKind kind, client::Client& rdecli, log::Logger logger)
    : list_type_(std::move(list_type)),
      kind_(std::move(kind)),
      rdecli_(rdecli),
      logger_(std::move(logger)),
      interval_(kLeftoverInterval.chrono()) {}

void LeftoverSweep::SetInterval(std::chrono::steady_clock::duration every) {
  std::lock_guard l(mu_);
  interval_ = every;
}

namespace {

std::string OrgOf(const DefinedEntity& e) { return e.Org ? e.Org->ID : std::string(); }

}  // namespace

void LeftoverSweep::Offer(tzlclient::FilterMap scope, const std::vector<DefinedEntity>& resolved) {
  // The resolved side may be handed to a tenant already: its organisation,
  // as the platform records it, and the create's key make it the create's.
  std::set<Create> done;
  for (const DefinedEntity& e : resolved) {
    std::string key = client::CreateKeyOf(e);
    // A create of the operator's has a name cluster objects take and a
    // token of its own making: the key a tenant's content copies at any
    // length is none, and is kept for no poll.
    if (key.empty() || key.size() > kCreateBound || e.Name.size() > kCreateBound) continue;
    done.emplace(e.Name, OrgOf(e), std::move(key));
  }
  std::lock_guard l(mu_);
  scope_ = std::move(scope);
  resolved_ = std::move(done);
}

void LeftoverSweep::Look(const Context& ctx) {
  const std::string user = rdecli_.User().ID;
  if (user.empty()) return;
  tzlclient::FilterMap filters;
  std::set<Create> resolved;
  {
    std::lock_guard l(mu_);
    if (!scope_) return;
    const auto now = std::chrono::steady_clock::now();
    if (looked_ && now - *looked_ < interval_) return;
    // Taken before the query: looks side by side look once.
    looked_ = now;
    filters = *scope_;
    resolved = resolved_;
  }
  // Only the session's own tries can be leftovers of its creates, and only
  // keyed ones: the tenants' unresolved entities are never paged through.
  filters["entityState"] = std::string(tzlclient::kEntityStatePreCreated);
  filters["owner.id"] = user;
  filters["entity.metadata.annotations." + std::string(client::kAnnotationCreateKey)] = "*";
  auto pending = rdecli_.ListDefinedEntities(ctx, list_type_, filters);
  bool turned = false;
  {
    std::lock_guard l(mu_);
    turned = query_failed_ != !pending;
    query_failed_ = !pending;
    // Tried again at the next look, not one interval later.
    if (!pending) looked_.reset();
  }
  if (!pending) {
    if (turned && !ctx.Done()) {
      logger_.ErrorWithoutStack(FromTZLError(kind_, "", "", pending.error(), Access::kList),
                                "Failed to look for the leftovers of late creates");
    }
    return;
  }
  if (turned) logger_.Info("Looking for the leftovers of late creates again");
  std::vector<DefinedEntity> keyed;
  for (DefinedEntity& e : *pending) {
    // The filters are the platform's to apply; what comes back is checked.
    if (e.EntityState == tzlclient::kEntityStatePreCreated && !client::CreateKeyOf(e).empty()) {
      keyed.push_back(std::move(e));
    }
  }
  Remove(ctx, resolved, keyed);
}

void LeftoverSweep::Remove(const Context& ctx, const std::set<Create>& resolved,
                           const std::vector<DefinedEntity>& pending) {
  const auto now = std::chrono::steady_clock::now();
  // A try still unresolved this long after it was first seen has no reply
  // nor resolve on the way: the create that made it was given up (its
  // object gone, or the process stopped), and a retry creates again.
  const auto given_up = 2 * rdecli_.Timeout().chrono();
  std::map<std::string, std::chrono::steady_clock::time_point> seen;
  for (const DefinedEntity& e : pending) {
    // Never another owner's entity: only the session's own try, by the
    // platform's record, so a namesake that copies the key removes nobody's
    // entity; the operator's own PRE_CREATED try holds nothing of a tenant's.
    if (!client::OwnedBySession(rdecli_, e)) continue;
    if (!resolved.contains({e.Name, OrgOf(e), client::CreateKeyOf(e)})) {
      std::lock_guard l(mu_);
      auto first = unresolved_.find(e.ID);
      const auto since = first == unresolved_.end() ? now : first->second;
      seen.emplace(e.ID, since);
      if (now - since < given_up) continue;
    }
    {
      std::lock_guard l(mu_);
      if (!removed_.insert(e.ID).second) continue;
    }
    if (auto r = rdecli_.DeleteDefinedEntity(ctx, e.ID); !r) {
      bool first = false;
      {
        // The next list tries again; the failure is logged once.
        std::lock_guard l(mu_);
        removed_.erase(e.ID);
        first = failed_.insert(e.ID).second;
      }
      if (first) logger_.Error(r.error(), "Failed to delete the leftover of a late create", "id", e.ID, "name", log::Shown(e.Name));
      continue;
    }
    logger_.Info("Deleted the leftover of a late create", "id", e.ID, "name", log::Shown(e.Name));
  }
  // Only the tries still listed are remembered.
  std::lock_guard l(mu_);
  unresolved_ = std::move(seen);
}

}  // namespace mv::rde::adapter::shape
