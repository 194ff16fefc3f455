#include "rde/adapter/shape/holdings.h"

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "client/errors.h"
#include "rde/adapter/admission/admission.h"
#include "rde/adapter/shape/leadership.h"
#include "rde/adapter/steps.h"

namespace mv::rde::adapter::shape {

namespace {

using client::DefinedEntity;

// By default a holder gone from the lists is looked up at most this often:
// a deletion outside its flow is rare, and each look is one request.
constexpr std::chrono::minutes kCheckInterval{5};
constexpr std::string_view kPendingPrefix = "create:";

}  // namespace

Holdings::Holdings(std::string table, client::Client& rdecli, log::Logger logger)
    : table_(std::move(table)),
      rdecli_(rdecli),
      logger_(std::move(logger)),
      check_interval_(kCheckInterval),
      moving_(logger_) {}

void Holdings::SetSeed(std::shared_ptr<const ClusterRecords> records, meta::GroupKind owner, KeyObjectsFunc objects,
                       ContentObjectsFunc content) {
  records_ = std::move(records);
  owner_ = std::move(owner);
  key_objects_ = std::move(objects);
  content_objects_ = std::move(content);
}

void Holdings::SetSeed(std::shared_ptr<const ClusterRecords> records, meta::GroupKind owner, NamedObjectsFunc objects,
                       ContentObjectsFunc content) {
  KeyObjectsFunc by_key;
  if (objects) {
    by_key = [named = std::move(objects)](const HolderKey& key, const std::string& org_id) {
      return named(key.name, org_id);
    };
  }
  SetSeed(std::move(records), std::move(owner), std::move(by_key), std::move(content));
}

void Holdings::SetCheckInterval(std::chrono::steady_clock::duration every) {
  std::lock_guard l(mu_);
  check_interval_ = every;
}

Result<std::set<std::string>> Holdings::Seed(const Context& ctx, const HolderKey& key,
                                             const std::vector<const DefinedEntity*>& namesakes) const {
  const DefinedEntity& first = *namesakes.front();
  auto named = records_->Controllers(ctx, owner_, key_objects_(key, first.Org ? first.Org->ID : ""));
  if (!named) return named;
  std::set<std::string> ids;
  for (const DefinedEntity* e : namesakes) {
    if (named->contains(e->ID)) ids.insert(e->ID);
  }
  if (!ids.empty() || !content_objects_) return ids;
  // An object a content names counts for that entity only: any content may
  // name another's objects.
  for (const DefinedEntity* e : namesakes) {
    std::vector<kube::Unstructured> objects = content_objects_(*e);
    if (objects.empty()) continue;
    auto own = records_->Controllers(ctx, owner_, objects);
    if (!own) return own;
    if (own->contains(e->ID)) ids.insert(e->ID);
  }
  return ids;
}

Result<Holdings::Outcome> Holdings::Decide(const Context& ctx, std::vector<DefinedEntity> entities,
                                           const WantsFunc& wants) {
  const size_t n = entities.size();
  std::vector<std::vector<HolderKey>> want(n);
  std::map<HolderKey, std::vector<size_t>> wanters;
  for (size_t i = 0; i < n; ++i) {
    want[i] = wants(entities[i]);
    for (const HolderKey& k : want[i]) wanters[k].push_back(i);
  }
  Holders records;
  if (store_) {
    auto read = store_->Read(ctx, table_);
    if (!read) return Err(read.error());
    records = std::move(*read);
  }
  std::map<HolderKey, Error> undecided;
  if (store_) BindListed(ctx, records, entities, want, undecided);

  // A shared key that nobody holds yet is seeded by the cluster objects of
  // the name: a cluster that ran before records existed.
  std::set<std::string> first;
  if (records_ && key_objects_) {
    for (const auto& [key, members] : wanters) {
      if (members.size() < 2 || records.contains(key)) continue;
      std::vector<const DefinedEntity*> namesakes;
      for (size_t i : members) namesakes.push_back(&entities[i]);
      auto seeded = Seed(ctx, key, namesakes);
      if (!seeded) {
        undecided.emplace(key, seeded.error());
        continue;
      }
      first.merge(*seeded);
    }
  }

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return admission::Rank(entities[a], first) < admission::Rank(entities[b], first);
  });
  auto undecided_in = [&](size_t i) {
    return std::ranges::any_of(want[i], [&](const HolderKey& k) { return undecided.contains(k); });
  };
  // Who takes each key: its record, else the first in order that can take
  // all it wants.
  Holders taken = records;
  Holders wanted;
  for (size_t i : order) {
    if (undecided_in(i)) continue;
    const std::string& id = entities[i].ID;
    const bool blocked = std::ranges::any_of(want[i], [&](const HolderKey& k) {
      auto it = taken.find(k);
      return it != taken.end() && it->second != id;
    });
    if (blocked) continue;
    for (const HolderKey& k : want[i]) {
      if (taken.emplace(k, id).second) wanted.emplace(k, id);
    }
  }
  if (store_ && !wanted.empty()) {
    HolderStore::Claimed claimed = store_->Claim(ctx, table_, wanted);
    for (auto& [key, err] : claimed.failed) undecided.insert_or_assign(key, std::move(err));
    // Another writer may have won a key meanwhile: its record decides.
    for (auto& [key, holder] : claimed.holders) taken.insert_or_assign(key, std::move(holder));
  }
  Report(ctx, undecided);

  Outcome out;
  std::map<std::string, std::set<HolderKey>> listed;
  for (size_t i = 0; i < n; ++i) {
    listed[entities[i].ID].insert(want[i].begin(), want[i].end());
    if (undecided_in(i)) continue;
    auto lost = std::ranges::find_if(want[i], [&](const HolderKey& k) { return taken.at(k) != entities[i].ID; });
    if (lost == want[i].end()) {
      out.held.push_back(std::move(entities[i]));
    } else {
      HolderKey key = *lost;
      out.refused.emplace_back(std::move(entities[i]), std::move(key));
    }
  }
  if (store_) Tidy(ctx, records, listed);
  return out;
}

void Holdings::BindListed(const Context& ctx, Holders& records, const std::vector<DefinedEntity>& entities,
                          const std::vector<std::vector<HolderKey>>& want, std::map<HolderKey, Error>& undecided) {
  for (size_t i = 0; i < entities.size(); ++i) {
    const DefinedEntity& e = entities[i];
    for (const HolderKey& k : want[i]) {
      auto it = records.find(k);
      if (it == records.end() || !it->second.starts_with(kPendingPrefix)) continue;
      // The token is content, which anyone may copy: only the session's own
      // entity of it is the create's.
      if (it->second != PendingHolder(client::CreateKeyOf(e)) || !client::OwnedBySession(rdecli_, e)) continue;
      auto holder = store_->Hand(ctx, table_, k, it->second, e.ID);
      if (!holder) {
        undecided.insert_or_assign(k, holder.error());
        continue;
      }
      it->second = std::move(*holder);
    }
  }
}

void Holdings::Tidy(const Context& ctx, const Holders& records,
                    const std::map<std::string, std::set<HolderKey>>& listed) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<HolderKey, std::string>> unwanted, unmade;
  std::map<std::string, std::set<HolderKey>> away;
  {
    std::lock_guard l(mu_);
    std::set<std::string> pending;
    for (const auto& [key, holder] : records) {
      if (holder.starts_with(kPendingPrefix)) {
        // No entity of the create's is listed yet: while the create is
        // under way here, or its retry may come, the record stands.
        if (creating_.contains(holder)) continue;
        pending.insert(holder);
        auto [at, fresh] = pending_.try_emplace(holder, now);
        if (!fresh && now - at->second >= check_interval_) unmade.emplace_back(key, holder);
        continue;
      }
      if (auto it = listed.find(holder); it != listed.end()) {
        // Its holder changed what it wants (a renamed artifact, another
        // maravel type): the key is free for others.
        if (!it->second.contains(key)) unwanted.emplace_back(key, holder);
        continue;
      }
      away[holder].insert(key);
    }
    std::erase_if(checked_, [&](const auto& c) { return !away.contains(c.first); });
    std::erase_if(pending_, [&](const auto& c) { return !pending.contains(c.first); });
    gone_ = std::move(away);
  }
  for (const auto& [key, holder] : unmade) {
    if (auto r = store_->Release(ctx, table_, holder, &key); !r || !*r) continue;
    logger_.Info("Released the record of a create that made no entity", "key", key.String());
  }
  for (const auto& [key, holder] : unwanted) {
    if (auto r = store_->Release(ctx, table_, holder, &key); !r || !*r) continue;
    logger_.Info("Released a record its holder no longer wants", "key", key.String(), "id", holder);
  }
}

void Holdings::CheckGone(const Context& ctx, const ScopeFunc& in_scope) {
  if (!store_) return;
  const auto now = std::chrono::steady_clock::now();
  std::string holder;
  std::set<HolderKey> keys;
  {
    std::lock_guard l(mu_);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [id, held] : gone_) {
      auto at = checked_.find(id);
      if (at != checked_.end() && now - at->second < check_interval_) continue;
      // Never read comes first, then the one read longest ago.
      const auto when = at == checked_.end() ? std::chrono::steady_clock::time_point::min() : at->second;
      if (oldest && *oldest <= when) continue;
      oldest = when;
      holder = id;
      keys = held;
    }
    if (holder.empty()) return;
    checked_[holder] = now;
  }
  auto got = rdecli_.GetDefinedEntity(ctx, holder);
  // A holder the operator cannot read any longer (403 is how the platform
  // answers for an entity it no longer has) runs no flow through the
  // operator either: its name is free. Nor does one whose content now names
  // another cluster: it is that cluster's. Its cluster objects stay
  // recorded to its id, and nobody else can take them.
  const bool gone = !got && IsNotFound(FromTZLError({}, holder, "", got.error(), Access::kRead));
  if (!gone && (!got || in_scope(*got))) return;
  bool failed = false;
  for (const HolderKey& key : keys) {
    auto r = store_->Release(ctx, table_, holder, &key);
    if (!r) {
      failed = true;
      continue;
    }
    // Freed already (its deletion flow, another process): no news.
    if (!*r) continue;
    if (gone) {
      logger_.Info("Released the record of a holder that is gone", "key", key.String(), "id", holder);
    } else {
      logger_.Info("Released the record of a holder that is no longer this cluster's", "key", key.String(), "id",
                   holder);
    }
  }
  std::lock_guard l(mu_);
  // A release that failed is read and tried again at a later sweep.
  if (failed) checked_.erase(holder);
  else gone_.erase(holder);
}

void Holdings::MoveEarlierForm(const Context& ctx) {
  if (!store_) return;
  auto moved = store_->MoveEarlierForm(ctx, table_);
  if (!moved && (ctx.Done() || IsStandbyRefusal(moved.error()))) return;
  std::lock_guard l(mu_);
  if (!moved) {
    moving_.Failed(moved.error(), "Failed to move the earlier form of the holder records, it is read as records meanwhile",
                   "table", table_);
    return;
  }
  moving_.Succeeded("Moved the earlier form of the holder records at last", "table", table_);
  if (*moved > 0) logger_.Info("Moved the earlier form of the holder records", "table", table_, "entries", *moved);
}

void Holdings::Report(const Context& ctx, const std::map<HolderKey, Error>& undecided) {
  // A stop cancels the reads and writes under way: that is no failure.
  if (ctx.Done()) return;
  std::lock_guard l(mu_);
  for (const auto& [key, err] : undecided) {
    // A standby holds back what it may not record: the leader records it.
    if (IsStandbyRefusal(err)) continue;
    auto it = undecided_.try_emplace(key, logger_).first;
    it->second.Failed(err, "Failed to record who holds it, nobody new holds it", "key", key.String());
  }
  for (auto it = undecided_.begin(); it != undecided_.end();) {
    if (undecided.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.Succeeded("Recorded who holds it again", "key", it->first.String());
    it = undecided_.erase(it);
  }
}

Result<bool> Holdings::ClaimFor(const Context& ctx, const DefinedEntity& created, const std::vector<HolderKey>& keys) {
  if (!store_ || keys.empty()) return true;
  Holders w;
  for (const HolderKey& k : keys) w.emplace(k, created.ID);
  HolderStore::Claimed claimed = store_->Claim(ctx, table_, w);
  if (!claimed.failed.empty()) return Err(claimed.failed.front().second);
  return std::ranges::all_of(keys, [&](const HolderKey& k) {
    auto it = claimed.holders.find(k);
    return it != claimed.holders.end() && it->second == created.ID;
  });
}

Result<bool> Holdings::ClaimForCreate(const Context& ctx, const HolderKey& key, const std::string& token) {
  if (!store_) return true;
  const std::string pending = PendingHolder(token);
  {
    std::lock_guard l(mu_);
    ++creating_[pending];
  }
  auto end = [&] {
    std::lock_guard l(mu_);
    if (auto it = creating_.find(pending); it != creating_.end() && --it->second <= 0) creating_.erase(it);
  };
  HolderStore::Claimed claimed = store_->Claim(ctx, table_, {{key, pending}});
  auto it = claimed.holders.find(key);
  if (!claimed.failed.empty() || it == claimed.holders.end()) {
    end();
    return Err(claimed.failed.empty() ? Error::New("no holder recorded for " + key.String())
                                      : claimed.failed.front().second);
  }
  if (it->second == pending) return true;
  // Another create's claim names no entity to read.
  if (it->second.starts_with(kPendingPrefix)) {
    end();
    return false;
  }
  // Bound already: to the entity an earlier try of this create made, which
  // this try takes up, or to another's.
  auto got = rdecli_.GetDefinedEntity(ctx, it->second);
  if (got && client::CreateKeyOf(*got) == token && client::OwnedBySession(rdecli_, *got)) return true;
  end();
  if (!got && !IsNotFound(FromTZLError({}, it->second, "", got.error(), Access::kRead))) {
    return Err(Wrap(got.error(), "failed to read the holder of " + key.String()));
  }
  return false;
}

Result<bool> Holdings::CreateEnded(const Context& ctx, const HolderKey& key, const std::string& token,
                                   const DefinedEntity* created, bool for_good) {
  if (!store_) return true;
  const std::string pending = PendingHolder(token);
  Result<bool> out = true;
  if (created != nullptr) {
    auto holder = store_->Hand(ctx, table_, key, pending, created->ID);
    if (holder) out = *holder == created->ID;
    else out = Err(holder.error());
  } else if (for_good) {
    if (auto r = store_->Release(ctx, table_, pending, &key); !r) out = Err(r.error());
  }
  std::lock_guard l(mu_);
  if (auto it = creating_.find(pending); it != creating_.end() && --it->second <= 0) creating_.erase(it);
  return out;
}

Result<std::set<std::string>> Holdings::Recorded(const Context& ctx) const {
  std::set<std::string> ids;
  if (!store_) return ids;
  auto read = store_->Read(ctx, table_);
  if (!read) return Err(read.error());
  for (auto& [key, id] : *read) ids.insert(std::move(id));
  return ids;
}

void Holdings::Released(const Context& ctx, const std::string& id) {
  if (!store_) return;
  if (auto r = store_->Release(ctx, table_, id); !r) {
    if (!ctx.Done()) {
      logger_.Info("Failed to release the records of a deleted entity, they go once it is seen gone", "id", id,
                   "error", r.error().Message());
    }
    return;
  }
  // Its records are gone: nothing is left for the gone-check to read it for.
  std::lock_guard l(mu_);
  gone_.erase(id);
  checked_.erase(id);
}

bool Holdings::NamedByObjects(const Context& ctx, const DefinedEntity& e,
                              const std::vector<kube::Unstructured>& extra) const {
  if (!records_) return false;
  std::vector<kube::Unstructured> objects = extra;
  if (key_objects_) {
    auto [space, name] = admission::NameKey(e, true);
    for (auto& o : key_objects_({std::move(space), std::move(name)}, e.Org ? e.Org->ID : "")) {
      objects.push_back(std::move(o));
    }
  }
  if (objects.empty()) return false;
  auto ids = records_->Controllers(ctx, owner_, objects);
  return !ids || ids->contains(e.ID);
}

}  // namespace mv::rde::adapter::shape
