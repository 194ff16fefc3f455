#include "rde/adapter/shape/leftover_sweep.h"

#include <tuple>

#include "rde/adapter/steps.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter::shape {

using client::DefinedEntity;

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

void LeftoverSweep::Look(const Context& ctx, tzlclient::FilterMap scope, const std::vector<DefinedEntity>& resolved) {
  const std::string user = rdecli_.User().ID;
  if (user.empty()) return;
  {
    std::lock_guard l(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (looked_ && now - *looked_ < interval_) return;
    // Taken before the query: lists side by side look once.
    looked_ = now;
  }
  // Only the session's own tries can be leftovers of its creates, and only
  // keyed ones: the tenants' unresolved entities are never paged through.
  tzlclient::FilterMap filters = std::move(scope);
  filters["entityState"] = std::string(tzlclient::kEntityStatePreCreated);
  filters["owner.id"] = user;
  filters["entity.metadata.annotations." + std::string(client::kAnnotationCreateKey)] = "*";
  auto pending = rdecli_.ListDefinedEntities(ctx, list_type_, filters);
  bool turned = false;
  {
    std::lock_guard l(mu_);
    turned = query_failed_ != !pending;
    query_failed_ = !pending;
    // Tried again at the next list, not one interval later.
    if (!pending) looked_.reset();
  }
  if (!pending) {
    if (turned) {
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
  if (!keyed.empty()) Remove(ctx, resolved, keyed);
}

void LeftoverSweep::Remove(const Context& ctx, const std::vector<DefinedEntity>& resolved,
                           const std::vector<DefinedEntity>& pending) {
  auto org = [](const DefinedEntity& e) { return e.Org ? e.Org->ID : std::string(); };
  // The resolved side may be handed to a tenant already: its organisation,
  // as the platform records it, and the create's key make it the create's.
  // Only the session's own try beside it is deleted, so a namesake that
  // copies the key (which takes the name anyway) removes nobody's entity.
  std::set<std::tuple<std::string, std::string, std::string>> done;
  for (const DefinedEntity& e : resolved) {
    if (std::string key = client::CreateKeyOf(e); !key.empty()) done.emplace(e.Name, org(e), std::move(key));
  }
  for (const DefinedEntity& e : pending) {
    // Never another owner's entity.
    if (!client::OwnedBySession(rdecli_, e) || !done.contains({e.Name, org(e), client::CreateKeyOf(e)})) continue;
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
      if (first) logger_.Error(r.error(), "Failed to delete the leftover of a late create", "id", e.ID, "name", e.Name);
      continue;
    }
    logger_.Info("Deleted the leftover of a late create", "id", e.ID, "name", e.Name);
  }
}

}  // namespace mv::rde::adapter::shape
