#include "rde/adapter/shape/shape.h"

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/conditions.h"
#include "com/log/log.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "rde/adapter/admission/admission.h"
#include "runtime/reconcile.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter::shape {

tzlclient::FilterMap ClusterScope(std::string_view cluster_id) {
  return {{"entity.metadata.annotations." + std::string(kAnnotationClusterID), std::string(cluster_id)}};
}

tzlclient::FilterMap InfraScope(std::string_view infra_id) {
  return {{"entity.metadata.annotations." + std::string(kAnnotationInfraID), std::string(infra_id)}};
}

namespace {

// The marks of an object handed over for its deletion only: ours to set
// (StripInternal removes them from every content read), never the
// content's.
constexpr std::string_view kHandOverMarks[] = {kAnnotationListedForm, kAnnotationDeletionForm};

bool HandedOverForDeletion(const meta::ObjectMeta& md) {
  return std::ranges::any_of(kHandOverMarks, [&](std::string_view m) { return md.annotations.contains(std::string(m)); });
}

}  // namespace

Result<ACLCache::Read> ACLCache::Get(const std::string& id, const Loader& load, bool afresh) {
  const auto now = std::chrono::steady_clock::now();
  if (!afresh) {
    std::lock_guard l(mu_);
    if (auto it = index_.find(id); it != index_.end() && !it->second->failed && it->second->expires > now) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return Read{.grants = it->second->grants};
    }
  }
  auto loaded = load();
  if (!loaded) {
    std::lock_guard l(mu_);
    Entry e{.id = id, .expires = now, .failed = true};
    bool turned = true;
    if (auto it = index_.find(id); it != index_.end()) {
      e.grants = it->second->grants;
      turned = !it->second->failed;
    }
    Read r{.grants = e.grants, .failed = loaded.error(), .turned = turned};
    Store(std::move(e));
    return r;
  }
  int extra = 0;
  try {
    std::random_device rd;
    extra = std::uniform_int_distribution<int>(0, 10)(rd);
  } catch (const std::exception& e) {
    return Err(std::string("failed to draw the grant cache expiry: ") + e.what());
  }
  std::lock_guard l(mu_);
  auto it = index_.find(id);
  Read r{.grants = *loaded, .turned = it != index_.end() && it->second->failed};
  Store(Entry{.id = id, .grants = std::move(*loaded), .expires = now + std::chrono::minutes(10 + extra)});
  return r;
}

void ACLCache::Store(Entry e) {
  if (auto it = index_.find(e.id); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(std::move(e));
  index_[lru_.front().id] = lru_.begin();
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().id);
    lru_.pop_back();
  }
}

Base::Base(Kind kind, client::Client& rdecli, Duration watch_interval)
    : kind_(std::move(kind)),
      rdecli_(rdecli),
      watch_interval_(watch_interval),
      logger_(log::Log.WithName("rdeadapter").WithName(kind_.logger)),
      names_(kind_.logger, rdecli, logger_),
      leftover_interval_(kLeftoverInterval.chrono()) {
  // A slow full form never holds a list up: the condition waits for the
  // task the lists carry.
  conditions_.SetFullContent([this](const Context& ctx, const DefinedEntity& e) -> Result<nlohmann::json> {
    kube::Unstructured key(kind_.gvk);
    key.GetMetadata().uid = e.ID;
    key.GetMetadata().annotations[std::string(kAnnotationObjectHash)] =
        ComputeObjectHash(e.Entity.has_value() ? e.Entity.value() : nlohmann::json());
    auto done = FullEntityTask(ctx, key, admission::invokeBehaviorInterval);
    if (!done) return Err(done.error());
    return admission::EntityOfResult(done->ResultContent, e.ID);
  });
}

void Base::SetLeftoverIntervalForTest(Duration every) {
  {
    std::lock_guard l(leftovers_mu_);
    leftover_interval_ = every.chrono();
  }
  names_.SetCheckInterval(every.chrono());
  for (auto& t : things_) t->SetCheckInterval(every.chrono());
}

Holdings& Base::AddHoldings(std::string table) {
  things_.push_back(std::make_unique<Holdings>(std::move(table), rdecli_, logger_));
  return *things_.back();
}

meta::Condition LeftAlone(std::string_view reason, std::string message) {
  return {.type = std::string(pellix::v1alpha1::kConditionReconcileSucceeded),
          .status = std::string(meta::kConditionFalse),
          .reason = std::string(reason),
          .message = std::move(message)};
}

meta::Condition NotOursNote(const std::string& kind) {
  return LeftAlone(kReasonNotOurs,
                   "only the operator creates " + kind + " entities; this one, another user's, is left alone");
}

bool OfTheProvider(const DefinedEntity& e) { return e.Org && e.Org->Name == "System"; }

Result<std::vector<DefinedEntity>> Base::HoldThings(const Context& ctx, std::vector<DefinedEntity> entities,
                                                   const Things& things) {
  if (things.holdings == nullptr) return entities;
  auto decided = things.holdings->Decide(ctx, std::move(entities), things.wants);
  if (!decided) return Err(decided.error());
  std::vector<std::pair<DefinedEntity, meta::Condition>> refused;
  for (auto& [e, key] : decided->refused) {
    meta::Condition note = things.note(e, key);
    refused.emplace_back(std::move(e), std::move(note));
  }
  TellOne(ctx, refused);
  return std::move(decided->held);
}

// Whether the writer sent a request for it.
static bool Requested(ConditionWriter::Outcome o) {
  using O = ConditionWriter::Outcome;
  return o != O::kPresent && o != O::kTried && o != O::kMasked;
}

void Base::TellOne(const Context& ctx, const std::vector<std::pair<DefinedEntity, meta::Condition>>& refused) {
  for (const auto& [e, note] : refused) {
    if (Requested(conditions_.Write(ctx, e, note))) return;
  }
}

meta::Condition NameHeldNote(const std::string& kind, const std::string& name) {
  return LeftAlone(kReasonNameHeld, "the name " + name + " is held by another " + kind + "; this one is left alone");
}

HolderKey Base::NameKeyOf(const DefinedEntity& e) const {
  auto [space, name] = admission::NameKey(e, fixed_namespace_);
  return {std::move(space), std::move(name)};
}

Result<void> Base::TypeGuard(const kube::Object& obj) const {
  if (kind_.is_kind(obj)) return {};
  return Err("unexpected type of object, expect v1alpha1." + kind_.gvk.kind);
}

Result<std::vector<DefinedEntity>> Base::ListEntities(const Context& ctx, tzlclient::FilterMap scope) {
  tzlclient::FilterMap filters = scope;
  filters["entityState"] = std::string(tzlclient::kEntityStateResolved);
  auto listed = rdecli_.ListDefinedEntities(ctx, kind_.list_type, filters);
  if (!listed) return Err(Wrap(TZLError("", "", listed.error(), Access::kList), "failed to list entities"));
  LookForLeftovers(ctx, std::move(scope), *listed);
  return listed;
}

void Base::LookForLeftovers(const Context& ctx, tzlclient::FilterMap scope,
                            const std::vector<DefinedEntity>& resolved) {
  const std::string user = rdecli_.User().ID;
  if (user.empty()) return;
  {
    std::lock_guard l(leftovers_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (leftovers_looked_ && now - *leftovers_looked_ < leftover_interval_) return;
    // Taken before the query: lists side by side look once.
    leftovers_looked_ = now;
  }
  // Only the session's own tries can be leftovers of its creates, and only
  // keyed ones: the tenants' unresolved entities are never paged through.
  tzlclient::FilterMap filters = std::move(scope);
  filters["entityState"] = std::string(tzlclient::kEntityStatePreCreated);
  filters["owner.id"] = user;
  filters["entity.metadata.annotations." + std::string(client::kAnnotationCreateKey)] = "*";
  auto pending = rdecli_.ListDefinedEntities(ctx, kind_.list_type, filters);
  bool turned = false;
  {
    std::lock_guard l(leftovers_mu_);
    turned = leftover_query_failed_ != !pending;
    leftover_query_failed_ = !pending;
    // Tried again at the next list, not one interval later.
    if (!pending) leftovers_looked_.reset();
  }
  if (!pending) {
    if (turned) {
      logger_.ErrorWithoutStack(TZLError("", "", pending.error(), Access::kList),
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
  if (!keyed.empty()) RemoveLeftovers(ctx, resolved, keyed);
}

void Base::RemoveLeftovers(const Context& ctx, const std::vector<DefinedEntity>& resolved,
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
      std::lock_guard l(leftovers_mu_);
      if (!leftovers_removed_.insert(e.ID).second) continue;
    }
    if (auto r = rdecli_.DeleteDefinedEntity(ctx, e.ID); !r) {
      bool first = false;
      {
        // The next list tries again; the failure is logged once.
        std::lock_guard l(leftovers_mu_);
        leftovers_removed_.erase(e.ID);
        first = leftovers_failed_.insert(e.ID).second;
      }
      if (first) logger_.Error(r.error(), "Failed to delete the leftover of a late create", "id", e.ID, "name", e.Name);
      continue;
    }
    logger_.Info("Deleted the leftover of a late create", "id", e.ID, "name", e.Name);
  }
}

void Base::SetHolders(std::shared_ptr<HolderStore> store) {
  for (auto& t : things_) t->SetStore(store);
  names_.SetStore(std::move(store));
}

void Base::SetNameRecords(std::shared_ptr<const ClusterRecords> records, NamedObjectsFunc objects) {
  names_.SetSeed(std::move(records), kind_.gvk.GroupKind(), std::move(objects));
}

Result<std::vector<DefinedEntity>> Base::KeepHolders(const Context& ctx, std::vector<DefinedEntity> entities) {
  auto decided =
      names_.Decide(ctx, std::move(entities), [this](const DefinedEntity& e) { return std::vector{NameKeyOf(e)}; });
  if (!decided) return Err(decided.error());
  std::vector<DefinedEntity> dups;
  dups.reserve(decided->refused.size());
  for (auto& [e, key] : decided->refused) dups.push_back(std::move(e));
  CleanUpDuplicates(ctx, dups);
  return std::move(decided->held);
}

void Base::CleanUpDuplicates(const Context& ctx, const std::vector<DefinedEntity>& dups) {
  for (const auto& d : dups) {
    if (!d.Entity.has_value() || !d.Entity.value().is_object()) continue;
    const nlohmann::json& md = d.Entity.value().value("metadata", nlohmann::json::object());
    const bool deleting = md.is_object() && md.contains("deletionTimestamp") && !md["deletionTimestamp"].is_null();
    if (deleting) {
      // Deleting the entity would leave the objects it controls for good:
      // its deletion is its controller's, once it holds its name.
      if (names_.NamedByObjects(ctx, d, ContentObjects(d))) continue;
      logger_.Info("Deleting dup entity", "id", d.ID, "name", d.Name);
      if (auto r = rdecli_.DeleteDefinedEntity(ctx, d.ID); !r) logger_.Error(r.error(), "Failed to update dup entities");
      return;
    }
    // The tenant learns why nothing happens to it, in the write that marks it.
    auto mark = [](nlohmann::json& content) {
      nlohmann::json& m = content["metadata"];
      if (!m.is_object()) m = nlohmann::json::object();
      nlohmann::json& annotations = m["annotations"];
      if (!annotations.is_object()) annotations = nlohmann::json::object();
      annotations[std::string(kAnnotationConflict)] = "true";
    };
    const auto told =
        conditions_.Write(ctx, d, NameHeldNote(kind_.gvk.kind, NameKeyOf(d).name), mark, "Failed to update dup entities");
    if (Requested(told)) {
      logger_.Info("Updating dup entity", "id", d.ID, "name", d.Name);
      return;
    }
  }
}

std::unique_ptr<kube::Object> Base::Decode(const Context& ctx, const DefinedEntity& e) const {
  auto refuse = [&](const Error& err, std::string_view msg, std::string_view reason) {
    bad_.Bad(e, err, msg);
    conditions_.Write(ctx, e,
                      meta::Condition{.type = std::string(pellix::v1alpha1::kConditionReconcileSucceeded),
                                      .status = std::string(meta::kConditionFalse),
                                      .reason = std::string(reason),
                                      .message = err.Message()});
    return nullptr;
  };
  // Lists take every version under the major one; the platform refuses a
  // write that changes an entity's type, so each write of the operator's
  // (a finalizer, a status) would fail, and its controller retry for ever.
  if (!kind_.write_type.empty() && !e.EntityType.empty() && e.EntityType != kind_.write_type) {
    return refuse(Error::New("entity type " + e.EntityType + " is not " + kind_.write_type +
                             ", the one the operator writes: post it under that type"),
                  "Entity of another version of its type left out", kReasonUnsupportedEntityType);
  }
  std::unique_ptr<kube::Object> obj = kind_.new_object();
  Result<void> r = e.Entity.has_value() ? obj->FromValue(e.Entity.value()) : Err(Error::New("entity has no content"));
  if (!r) {
    return refuse(Wrap(r.error(), "the content does not convert into " + kind_.gvk.kind), "Failed to convert entity to object",
                  kReasonInvalidContent);
  }
  bad_.Good(e);
  StripInternal(*obj);
  return obj;
}

Result<bool> Base::ApplyView(const Context& ctx, kube::Object& obj, const DefinedEntity& e, View view, bool afresh,
                             Unread unread, bool* failed) {
  if (view == View::kNone) return true;
  auto read = acl_cache_.Get(e.ID, [&] { return rdecli_.GetEntityAccessControlGrants(ctx, e.ID); }, afresh);
  if (!read) return Err(Wrap(TZLError(e.ID, e.Name, read.error(), Access::kList), "failed to get entity acls"));
  const bool full_control = view == View::kFullControlUsers;
  const bool left_out = read->failed && !read->grants && unread == Unread::kLeaveOut;
  if (read->turned && read->failed) {
    const char* what = left_out       ? "Failed to get entity acls, entity left out"
                       : full_control ? "Failed to get entity acls, no full-control users taken"
                       : read->grants ? "Failed to get entity acls, using the ones last read"
                                      : "Failed to get entity acls, no published organisations taken";
    logger_.ErrorWithoutStack(Wrap(TZLError(e.ID, e.Name, *read->failed, Access::kList), "failed to get entity acls"),
                              what, "id", e.ID, "name", e.Name);
  } else if (read->turned) {
    logger_.Info("Entity acls read again", "id", e.ID, "name", e.Name);
  }
  if (failed != nullptr) *failed = read->failed.has_value();
  if (left_out) return false;
  // Nor does the content: an annotation there is the tenant's to write.
  if (read->failed && full_control) obj.GetMetadata().annotations.erase(std::string(kAnnotationFullControlUsers));
  if (read->failed && (full_control || !read->grants)) return true;
  if (full_control) admission::ApplyFullControlUsers(obj, *read->grants);
  else admission::ApplyPublishedOrgs(obj, *read->grants);
  return true;
}

Result<std::unique_ptr<kube::Object>> Base::Convert(const Context& ctx, const DefinedEntity& e, View view,
                                                    std::string_view ns, Unread unread, bool* view_failed) {
  std::unique_ptr<kube::Object> obj = Decode(ctx, e);
  if (!obj) return obj;
  auto kept = ApplyView(ctx, *obj, e, view, /*afresh=*/false, unread, view_failed);
  if (!kept) return Err(kept.error());
  if (!*kept) return std::unique_ptr<kube::Object>();
  admission::ApplyDefaults(*obj, e, ns);
  return obj;
}

std::unique_ptr<informer::cache::List> Base::MakeList(std::vector<ObjectPtr> items) const {
  return informer::cache::NewList(kind_.gvk, std::move(items));
}

Result<std::unique_ptr<informer::cache::List>> Base::ListConverted(const Context& ctx, ListSteps steps) {
  auto entities = ListEntities(ctx, std::move(steps.scope));
  if (!entities) return Err(entities.error());
  if (steps.written_by) {
    std::vector<std::pair<DefinedEntity, meta::Condition>> others;
    std::erase_if(*entities, [&](DefinedEntity& e) {
      if (steps.written_by(e)) return false;
      others.emplace_back(std::move(e), NotOursNote(kind_.gvk.kind));
      return true;
    });
    TellOne(ctx, others);
  }
  if (splits_) {
    auto kept = KeepHolders(ctx, std::move(*entities));
    if (!kept) return Err(kept.error());
    *entities = std::move(*kept);
  }
  if (auto held = HoldThings(ctx, std::move(*entities), steps.things); !held) {
    return Err(held.error());
  } else {
    *entities = std::move(*held);
  }
  std::vector<ObjectPtr> items;
  items.reserve(entities->size());
  for (const auto& e : *entities) {
    auto obj = Convert(ctx, e, View::kNone, steps.ns);
    if (!obj) return Err(obj.error());
    if (*obj) items.emplace_back(std::move(*obj));
  }
  return MakeList(std::move(items));
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Base::StartWatch(const Context& ctx) {
  {
    std::lock_guard l(watcher_mu_);
    if (watcher_) watcher_->Stop();
  }
  auto w = watcher::Watcher::New([this](const Context& c) { return ListAndForget(c); }, ctx, watch_interval_);
  if (!w) return Err(w.error());
  if (full_form_) {
    // Each poll tries a fetch once: one still under way is read again at a
    // later poll, so no tenant's slow full forms hold another's changes.
    (*w)->SetDecrypt([this](const Context& c, const kube::Object& obj) { return FetchFullForm(c, obj); },
                     {.await_tasks = false});
  }
  (*w)->SetEqual(kind_.equal);
  if (auto r = (*w)->Start(); !r) return Err(r.error());
  {
    std::lock_guard l(watcher_mu_);
    if (watcher_) watcher_->Stop();
    watcher_ = *w;
  }
  return (*w)->Handle();
}

Result<std::unique_ptr<informer::cache::List>> Base::List(const Context& ctx, const informer::cache::ListOptions&) {
  auto listed = ListAndForget(ctx);
  if (!listed || !*listed) return listed;
  std::vector<ObjectPtr> seed = (*listed)->Items;
  if (full_form_) (*listed)->Items = FullForms(ctx, seed);
  std::shared_ptr<watcher::Watcher> w;
  {
    std::lock_guard l(watcher_mu_);
    w = watcher_;
  }
  if (w) w->Seed(std::move(seed));
  return listed;
}

Result<ObjectPtr> Base::FetchFullForm(const Context& ctx, const kube::Object& listed) {
  const auto& md = listed.GetMetadata();
  auto full = full_form_(ctx, listed);
  if (full) {
    bool again = false;
    {
      std::lock_guard l(handed_mu_);
      handed_[watcher::ObjectKey(listed)] = Handed{listed.Clone(), *full, ++handed_seq_};
      again = fetch_refused_.erase(md.uid) > 0;
      again = held_back_.erase(md.uid) > 0 || again;
    }
    if (again) logger_.Info("Read the full form again", "id", md.uid, "name", md.name);
    return full;
  }
  // A deletion needs no secrets (and the entity of a pushed deletion is
  // gone): it goes on without them.
  if (md.deletion_timestamp) {
    if (ObjectPtr deleting = DeletionForm(listed)) {
      logger_.V(1).Info("Handing over a deletion without its full form", "id", md.uid, "name", md.name, "error",
                        full.error().Message());
      return deleting;
    }
  }
  // Cut off by the deadline of its batch or by the end of its list, or
  // still under way: no refusal of the platform's, but a wait the list or
  // the watch reports.
  if (ctx.Done() || watcher::PendingUntil(full.error())) return full;
  bool first = false;
  {
    std::lock_guard l(handed_mu_);
    first = fetch_refused_.insert(md.uid).second;
  }
  if (first) {
    logger_.ErrorWithoutStack(full.error(), "Failed to invoke behavior", "entityID", md.uid, "behaviorID",
                              admission::kFullEntityBehavior, "name", md.name);
  }
  return full;
}

ObjectPtr Base::DeletionForm(const kube::Object& listed) {
  const auto& md = listed.GetMetadata();
  {
    std::lock_guard l(handed_mu_);
    if (auto it = handed_.find(watcher::ObjectKey(listed));
        it != handed_.end() && !md.uid.empty() && it->second.listed->GetMetadata().uid == md.uid) {
      std::unique_ptr<kube::Object> out = it->second.full->Clone();
      auto& m = out->GetMetadata();
      m.deletion_timestamp = md.deletion_timestamp;
      m.finalizers = md.finalizers;
      m.annotations[std::string(kAnnotationDeletionForm)] = "true";
      return out;
    }
  }
  if (!listed_deletions_) return nullptr;
  std::unique_ptr<kube::Object> out = listed.Clone();
  out->GetMetadata().annotations[std::string(kAnnotationListedForm)] = "true";
  return out;
}

Result<std::unique_ptr<informer::cache::List>> Base::ListAndForget(const Context& ctx) {
  uint64_t since = 0;
  if (full_form_) {
    std::lock_guard l(handed_mu_);
    since = handed_seq_;
  }
  auto listed = ListObjects(ctx);
  if (!full_form_ || !listed || !*listed) return listed;
  std::set<std::string> keys;
  for (const ObjectPtr& obj : (*listed)->Items) {
    if (obj) keys.insert(watcher::ObjectKey(*obj));
  }
  std::set<std::string> uids;
  for (const ObjectPtr& obj : (*listed)->Items) {
    if (obj) uids.insert(obj->GetMetadata().uid);
  }
  std::lock_guard l(handed_mu_);
  // Only what was recorded before this list began: a fetch meanwhile may be
  // of an object this list is too early to show.
  std::erase_if(handed_, [&](const auto& h) { return h.second.seq <= since && !keys.contains(h.first); });
  std::erase_if(carried_, [&](const auto& c) { return c.second.seq <= since && !uids.contains(c.first); });
  return listed;
}

std::vector<ObjectPtr> Base::FullForms(const Context& ctx, std::vector<ObjectPtr>& listed) {
  std::erase(listed, nullptr);
  std::vector<const kube::Object*> objects;
  objects.reserve(listed.size());
  for (const ObjectPtr& obj : listed) objects.push_back(obj.get());
  auto fetched = watcher::DecryptEach(
      ctx, [this](const Context& c, const kube::Object& obj) { return FetchFullForm(c, obj); }, objects);
  std::vector<ObjectPtr> full;
  std::vector<ObjectPtr> seed;
  for (size_t i = 0; i < listed.size(); ++i) {
    ObjectPtr& obj = listed[i];
    if (fetched[i]) {
      full.push_back(std::move(*fetched[i]));
      seed.push_back(std::move(obj));
      continue;
    }
    const auto& md = obj->GetMetadata();
    bool first = false;
    {
      std::lock_guard l(handed_mu_);
      // The same entity (its id, not its name): a namesake gets none of its
      // secrets.
      if (auto it = handed_.find(watcher::ObjectKey(*obj));
          it != handed_.end() && !md.uid.empty() && it->second.listed->GetMetadata().uid == md.uid) {
        full.push_back(it->second.full);
        seed.push_back(it->second.listed);
        continue;
      }
      first = held_back_.insert(md.uid).second;
    }
    // Once per hold; "Read the full form again" ends it.
    if (first) {
      logger_.Info("Holding the object back until its full form is read", "namespace", md.namespace_, "name", md.name,
                   "uid", md.uid, "reason", fetched[i].error().Message());
    }
  }
  listed = std::move(seed);
  return full;
}

void Base::Push(const kube::Object& obj, bool deleted) {
  std::shared_ptr<watcher::Watcher> w;
  {
    std::lock_guard l(watcher_mu_);
    w = watcher_;
  }
  if (w) w->NotifyWithObject(obj.Clone(), deleted);
}

void Base::Nudge() {
  std::lock_guard l(watcher_mu_);
  if (watcher_) watcher_->Notify();
}

Result<nlohmann::json> Base::Content(const kube::Object& obj) const {
  auto v = obj.ToValue();
  if (!v) return Err(Wrap(v.error(), "failed to convert object to entity"));
  return v;
}

Result<void> Base::CheckAbsent(const kube::Object& obj, const informer::cache::List& listed,
                               const client::CreateKey* key, const std::string& owner) const {
  const bool handing_over = key != nullptr && HandsOver(owner);
  const std::string user = rdecli_.User().ID;
  for (const ObjectPtr& o : listed.Items) {
    if (!o || o->GetNamespace() != obj.GetNamespace() || o->GetName() != obj.GetName()) continue;
    // The owner annotation of a listed object is the platform's record
    // (ApplyDefaults), the key its content's: only the session's own try of
    // this very create, not yet handed over, is taken up.
    const auto& ann = o->GetMetadata().annotations;
    auto stamped = ann.find(std::string(client::kAnnotationCreateKey));
    auto recorded = ann.find(std::string(kAnnotationEntityOwnerID));
    if (handing_over && stamped != ann.end() && stamped->second == key->token && recorded != ann.end() &&
        recorded->second == user) {
      continue;
    }
    return Err(NewAlreadyExists(kind_.gvk.kind + "." + kind_.gvk.group, obj.GetName()));
  }
  return {};
}

Result<void> Base::HashCheckedUpdate(const Context& ctx, kube::Object& obj, const ConvertFunc& convert) {
  return CheckedWrite(ctx, obj, &convert);
}

Result<void> Base::NudgingUpdate(const Context& ctx, kube::Object& obj) { return CheckedWrite(ctx, obj, nullptr); }

Result<void> Base::CheckedWrite(const Context& ctx, kube::Object& obj, const ConvertFunc* convert) {
  const auto& md = obj.GetMetadata();
  // Pushes what `e` converts to, or nudges when there is nothing to convert with.
  auto notice = [&](const DefinedEntity& e) {
    if (convert == nullptr) return Nudge();
    auto converted = (*convert)(ctx, e);
    if (!converted) {
      logger_.Error(converted.error(), "Failed to convert defined entity to " + kind_.gvk.kind);
    } else if (*converted) {
      Push(**converted, false);
    }
  };
  if (HandedOverForDeletion(md)) {
    // Handed over for its deletion without its form now (DeletionForm): its
    // secure fields hold the list's masks, or its content is older than the
    // stored one; written back, either would replace what the tenant
    // stored. Only the entity's deletion is written, once no finalizer is left.
    if (auto deleted = DeleteReleased(ctx, obj)) return *deleted;
    return Err(runtime::WaitError(kind_.gvk.kind + " " + watcher::ObjectKey(obj) +
                                  ": its full form is not read yet, only its deletion is written"));
  }
  auto latest = rdecli_.GetDefinedEntity(ctx, md.uid);
  if (!latest) return Err(TZLError(md.uid, md.name, latest.error(), Access::kRead));
  const std::string latest_hash = latest->Entity.has_value() ? ComputeObjectHash(latest->Entity.value()) : "";
  auto it = md.annotations.find(std::string(kAnnotationObjectHash));
  const std::string ours = it == md.annotations.end() ? "" : it->second;
  if (!latest_hash.empty() && latest_hash != ours) {
    notice(*latest);
    return Err(NewConflict(kind_.gvk.kind + "." + kind_.gvk.group, md.name,
                           "the latest entity (" + latest_hash + ") does not match the one (" + ours +
                               ") in updating. The entity might have been modified"));
  }
  if (convert != nullptr) SetMeta(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());
  DefinedEntity rec;
  rec.ID = md.uid;
  rec.Name = latest->Name;
  rec.EntityType = kind_.write_type;
  rec.Entity = tzlclient::JSONObject(std::move(*content));
  // What was checked above is what gets replaced: a write in between fails
  // the precondition instead of being overwritten.
  rec.SetETag(latest->ETag());
  auto updated = rdecli_.UpdateDefinedEntity(ctx, rec);
  if (!updated) return Err(TZLError(md.uid, md.name, updated.error(), Access::kWrite));
  notice(*updated);
  return {};
}

client::CreateKey Base::CreateKeyFor(const std::string& name, tzlclient::FilterMap scope, const std::string& made_for,
                                     const std::string& org_id) const {
  client::CreateKey key{.list_type = kind_.list_type, .name = name, .scope = std::move(scope), .made_for = made_for};
  key.token = client::CreateTokenFor(rdecli_, key, org_id);
  return key;
}

Result<DefinedEntity> Base::CreateOnce(const Context& ctx, const client::CreateKey& key, nlohmann::json content,
                                       const std::string& org_id) {
  DefinedEntity de;
  de.Name = key.name;
  de.Entity = tzlclient::JSONObject(std::move(content));
  auto created = client::CreateOnceAndResolveDefinedEntity(ctx, rdecli_, kind_.write_type, de, org_id, key);
  if (!created && IsAlreadyExists(created.error())) {
    return Err(NewAlreadyExists(kind_.gvk.kind + "." + kind_.gvk.group, key.name));
  }
  if (!created) return Err(TZLError("", key.name, created.error(), Access::kWrite));
  if (splits_) {
    // Given out only as the holder of its name, recorded before: a
    // namesake posted while the operator was down must not take it.
    auto holds = names_.ClaimFor(ctx, *created, {NameKeyOf(*created)});
    if (!holds) return Err(Wrap(holds.error(), "failed to record the holder of " + key.name));
    if (!*holds) return Err(NewAlreadyExists(kind_.gvk.kind + "." + kind_.gvk.group, key.name));
  }
  return created;
}

Result<DefinedEntity> Base::CreateEntity(const Context& ctx, const client::CreateKey& key, nlohmann::json content,
                                         const std::string& owner) {
  auto created = CreateOnce(ctx, key, std::move(content));
  if (!created) return created;
  if (HandsOver(owner)) {
    created->Owner = tzlclient::Reference{owner, ""};
    if (auto u = rdecli_.UpdateDefinedEntity(ctx, *created); !u) {
      return Err(TZLError(created->ID, key.name, u.error(), Access::kWrite));
    }
  }
  return created;
}

Result<client::TaskResult> Base::FullEntityTask(const Context& ctx, const kube::Object& obj, Duration interval) {
  const auto& md = obj.GetMetadata();
  const std::string& uid = md.uid;
  const auto hash_at = md.annotations.find(std::string(kAnnotationObjectHash));
  const std::string listed = hash_at == md.annotations.end() ? "" : hash_at->second;
  com::Clock& clock = ctx.clock();
  std::string task;
  com::Clock::TimePoint started;
  {
    std::lock_guard l(handed_mu_);
    auto it = carried_.find(uid);
    // A task started for an older form reads older content.
    if (it != carried_.end() && it->second.listed != listed && !it->second.reading) {
      carried_.erase(it);
      it = carried_.end();
    }
    if (it != carried_.end()) {
      Carried& c = it->second;
      // In use: the list that asks for it keeps it.
      c.seq = ++handed_seq_;
      const auto now = clock.Now();
      if (c.reading || now < c.next_read) {
        // Another call's read says more by the next one.
        const auto due = c.reading ? now + interval.chrono() : c.next_read;
        return Err(watcher::PendingError(due, "the full form's task " + c.task + " is still running"));
      }
      c.reading = true;
      task = c.task;
      started = c.started;
    }
  }
  if (task.empty()) {
    auto begun = rdecli_.StartDefinedEntityBehavior(ctx, uid, std::string(admission::kFullEntityBehavior));
    if (!begun) return Err(begun.error());
    task = *begun;
    started = clock.Now();
    std::lock_guard l(handed_mu_);
    carried_[uid] = Carried{.task = task, .listed = listed, .started = started, .next_read = started,
                            .reading = true, .seq = ++handed_seq_};
  }
  auto read = rdecli_.GetTask(ctx, task);
  const auto now = clock.Now();
  std::lock_guard l(handed_mu_);
  auto it = carried_.find(uid);
  // Forgotten meanwhile (the entity is gone from the lists) or replaced.
  const bool ours = it != carried_.end() && it->second.task == task;
  auto end = [&] {
    if (ours) carried_.erase(it);
  };
  if (!read) {
    // Cut off: read again by the next call; any other failure starts anew.
    if (ctx.Done() && ours) {
      it->second.reading = false;
    } else {
      end();
    }
    return Err(read.error());
  }
  const std::string& status = read->Status;
  if (status == tzlclient::kTaskSuccess) {
    end();
    return read->Result.value_or(client::TaskResult{});
  }
  if (status == tzlclient::kTaskError || status == tzlclient::kTaskAborted || status == tzlclient::kTaskCanceled) {
    end();
    if (read->Error) return Err(tzlclient::ToTaskError(*read->Error));
    return Err("task " + task + " does not succeed, current status: " + status);
  }
  if (now - started >= kFullFormTimeout.chrono()) {
    end();
    return Err("task " + task + " does not succeed in " + kFullFormTimeout.String() + ", current status: " + status);
  }
  if (ours) {
    it->second.reading = false;
    it->second.next_read = now + interval.chrono();
  }
  return Err(watcher::PendingError(now + interval.chrono(), "the full form's task " + task + " is " + status +
                                                                "; read again in " + interval.String()));
}

watcher::DecryptFunc Base::StoredFullForm(FullForm form) {
  return [this, form](const Context& ctx, const kube::Object& obj) -> Result<ObjectPtr> {
    std::unique_ptr<kube::Object> copy = obj.Clone();
    if (!kind_.is_kind(*copy)) return Err("unexpected type of object, expect v1alpha1." + kind_.gvk.kind);
    const std::string uid = copy->GetMetadata().uid;
    if (form.secure_only && !copy->GetMetadata().annotations.contains(std::string(kAnnotationSecure))) {
      return ObjectPtr(std::move(copy));
    }
    auto task = FullEntityTask(ctx, obj, kFullFormInterval);
    if (!task) return Err(task.error());
    nlohmann::json result = nlohmann::json::parse(task->ResultContent, nullptr, false);
    if (result.is_discarded() || !result.is_object()) {
      return Err("failed to unmarshal behavior result: the behavior's result is not a JSON object");
    }
    auto entity = result.find("entity");
    if (entity == result.end() || !entity->is_object()) {
      if (!form.entity_required) return ObjectPtr(std::move(copy));
      return Err("failed to read the full entity: the behavior's result holds no entity object");
    }
    std::unique_ptr<kube::Object> full = obj.Clone();
    full->Reset();
    if (auto r = full->FromValue(*entity); !r) return Err(Wrap(r.error(), "failed to convert entity to object"));
    StripInternal(*full);
    if (form.keep_uid) full->GetMetadata().uid = uid;
    // The stored content may say anything of its owner: the listed form's
    // owner is the platform's record.
    admission::CopyRecordedOwner(obj, *full);
    return ObjectPtr(std::move(full));
  };
}

Result<void> Base::DirectDelete(const Context& ctx, const kube::Object& obj) {
  if (auto r = DeleteEntity(ctx, obj); !r) return r;
  Nudge();
  return {};
}

Result<void> Base::TakeCreated(kube::Object& obj, const DefinedEntity& created, std::string_view ns) {
  obj.Reset();
  if (auto r = created.Entity.has_value() ? obj.FromValue(created.Entity.value()) : Err(Error::New("no content")); !r) {
    logger_.Error(r.error(), "Failed to convert entity to object", "id", created.ID, "name", created.Name);
    return r;
  }
  StripInternal(obj);
  admission::ApplyDefaults(obj, created, ns);
  Nudge();
  return {};
}

Result<void> Base::DeleteEntity(const Context& ctx, const kube::Object& obj) {
  const auto& md = obj.GetMetadata();
  // Read access: the platform answers a missing entity with 403, which this
  // kind reports as NotFound.
  if (auto r = rdecli_.GetDefinedEntity(ctx, md.uid); !r) return Err(TZLError(md.uid, md.name, r.error(), Access::kRead));
  if (auto r = rdecli_.DeleteDefinedEntity(ctx, md.uid); !r) {
    return Err(TZLError(md.uid, md.name, r.error(), Access::kWrite));
  }
  // The end of its deletion flow: what it held is free.
  if (splits_) names_.Released(ctx, md.uid);
  return {};
}

std::optional<Result<void>> Base::DeleteReleased(const Context& ctx, const kube::Object& obj) {
  const auto& md = obj.GetMetadata();
  if (!md.deletion_timestamp || !md.finalizers.empty()) return std::nullopt;
  if (auto r = DeleteEntity(ctx, obj); !r) return r;
  logger_.Info("Deleted entity", "id", md.uid, "name", md.name);
  Push(obj, true);
  return Result<void>{};
}

WorkloadKind::WorkloadKind(Kind kind, client::Client& rdecli, Duration watch_interval, std::string cluster_id,
                           std::string target_namespace)
    : Base(std::move(kind), rdecli, watch_interval),
      cluster_id_(std::move(cluster_id)),
      target_namespace_(std::move(target_namespace)) {
  SplitNamesakes(/*fixed_namespace=*/true);
}

Result<std::unique_ptr<informer::cache::List>> WorkloadKind::ListObjects(const Context& ctx) {
  return ListConverted(ctx, {.scope = ClusterScope(cluster_id_), .ns = target_namespace_});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> WorkloadKind::Watch(const Context& ctx,
                                                                              const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> WorkloadKind::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  return NudgingUpdate(ctx, obj);
}

Result<void> WorkloadKind::Delete(const Context& ctx, const kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  return DirectDelete(ctx, obj);
}

}  // namespace mv::rde::adapter::shape
