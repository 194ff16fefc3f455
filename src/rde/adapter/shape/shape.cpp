#include "rde/adapter/shape/shape.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/conditions.h"
#include "com/log/log.h"
#include "com/log/shown.h"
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

// The content faults told per sweep (two requests each): a tenant's many
// faulty entities are told over time, each once per content.
constexpr size_t kTellsPerSweep = 4;

// The marks of an object handed over for its deletion only: ours to set
// (StripInternal removes them from every content read), never the
// content's.
constexpr std::string_view kHandOverMarks[] = {kAnnotationListedForm, kAnnotationDeletionForm};

bool HandedOverForDeletion(const meta::ObjectMeta& md) {
  return std::ranges::any_of(kHandOverMarks, [&](std::string_view m) { return meta::HasAnnotation(md, m); });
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
      holders_(std::string(tables::NamesOf(kind_.gvk.kind)), kind_.gvk.GroupKind(), rdecli, logger_, conditions_,
               [this](const DefinedEntity& e) { return ContentObjects(e); },
               [this](const Context& ctx, const DefinedEntity& e, const Error& why, std::string_view msg) {
                 Refuse(ctx, e, why, msg, kReasonInvalidContent);
               }) {
  // A slow full form never holds a list up: the condition waits for the
  // task the lists carry.
  conditions_.SetFullContent([this](const Context& ctx, const DefinedEntity& e) -> Result<nlohmann::json> {
    kube::Unstructured key(kind_.gvk);
    key.GetMetadata().uid = e.ID;
    key.GetMetadata().annotations[std::string(kAnnotationObjectHash)] =
        ComputeObjectHash(e.Entity.has_value() ? e.Entity.value() : nlohmann::json());
    auto done = full_forms_.Task(ctx, key, admission::invokeBehaviorInterval);
    if (!done) return Err(done.error());
    return admission::EntityOfResult(done->ResultContent, e.ID);
  });
}

void Base::SetLeftoverIntervalForTest(Duration every) {
  leftovers_.SetInterval(every.chrono());
  holders_.SetCheckInterval(every.chrono());
}

meta::Condition NotOursNote(const std::string& kind) {
  return LeftAlone(kReasonNotOurs,
                   "only the operator creates " + kind + " entities; this one, another user's, is left alone");
}

bool OfTheProvider(const DefinedEntity& e) { return e.Org && e.Org->Name == "System"; }

Result<void> Base::TypeGuard(const kube::Object& obj) const {
  if (kind_.is_kind(obj)) return {};
  return Err("unexpected type of object, expect v1alpha1." + kind_.gvk.kind);
}

Result<std::vector<DefinedEntity>> Base::ListEntities(const Context& ctx, tzlclient::FilterMap scope) {
  tzlclient::FilterMap filters = scope;
  filters["entityState"] = std::string(tzlclient::kEntityStateResolved);
  auto listed = rdecli_.ListDefinedEntities(ctx, kind_.list_type, filters);
  if (!listed) return Err(Wrap(TZLError("", "", listed.error(), Access::kList), "failed to list entities"));
  {
    std::lock_guard l(scope_mu_);
    scope_ = scope;
  }
  leftovers_.Offer(std::move(scope), *listed);
  return listed;
}

void Base::DropDeleted(const Context& ctx, std::vector<DefinedEntity>& served) {
  std::erase_if(served, [&](const DefinedEntity& e) { return DeleteMarked(ctx, e); });
}

bool Base::DeleteMarked(const Context& ctx, const DefinedEntity& e) {
  if (!e.Entity.has_value() || !e.Entity.value().is_object()) return false;
  const nlohmann::json& md = e.Entity.value().value("metadata", nlohmann::json::object());
  if (!md.is_object()) return false;
  const auto mark = md.find("deletionTimestamp");
  if (mark == md.end() || mark->is_null()) return false;
  const auto finalizers = md.find("finalizers");
  if (finalizers != md.end() && !finalizers->is_null() && !finalizers->empty()) return false;
  // Gone for the lists as for the API server; a standby writes nothing, the
  // leader's list deletes it.
  if (!Leads(leadership_)) return true;
  if (auto r = rdecli_.DeleteDefinedEntity(ctx, e.ID); !r) {
    Error err = TZLError(e.ID, e.Name, r.error(), Access::kWrite);
    if (!IsNotFound(err)) {
      undeleted_.Failed(logger_, e.ID, mark->dump(), err, "Failed to delete entity marked deleted", "id", e.ID,
                        "name", log::Shown(e.Name));
      return false;
    }
  }
  undeleted_.Forget(e.ID);
  holders_.Released(ctx, e.ID);
  logger_.Info("Deleted entity", "id", e.ID, "name", log::Shown(e.Name));
  return true;
}

namespace {

// Whether `e` is within `scope` as a list filters it: its annotations as
// the annotation filters name them (the others are the list's own).
bool WithinScope(const DefinedEntity& e, const tzlclient::FilterMap& scope) {
  constexpr std::string_view kAnnotations = "entity.metadata.annotations.";
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& content = e.Entity.has_value() && e.Entity.value().is_object() ? e.Entity.value() : none;
  const nlohmann::json* md = content.contains("metadata") && content["metadata"].is_object() ? &content["metadata"] : &none;
  const nlohmann::json* ann = md->contains("annotations") && (*md)["annotations"].is_object() ? &(*md)["annotations"] : &none;
  for (const auto& [filter, value] : scope) {
    if (!filter.starts_with(kAnnotations)) continue;
    auto it = ann->find(filter.substr(kAnnotations.size()));
    const bool present = it != ann->end() && !it->is_null();
    if (value == tzlclient::kFilterNotExist) {
      if (present) return false;
    } else if (!present || !it->is_string() || it->get<std::string>() != value) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Base::SetLeadership(std::shared_ptr<const Leadership> leadership) {
  conditions_.SetLeadership(leadership);
  holders_.SetLeadership(leadership);
  leadership_ = std::move(leadership);
}

void Base::Sweep(const Context& ctx) {
  conditions_.TellQueued(ctx, kTellsPerSweep);
  leftovers_.Look(ctx);
  holders_.MoveEarlierForm(ctx);
  std::optional<tzlclient::FilterMap> scope;
  {
    std::lock_guard l(scope_mu_);
    scope = scope_;
  }
  if (!scope) return;
  // An entity of another version of the type is left out of the lists, so
  // it holds no name: a record made for it before (by an earlier version)
  // is released as one out of scope.
  holders_.CheckGone(ctx, [&](const DefinedEntity& e) { return WithinScope(e, *scope) && !OfOtherType(e); });
}

void Base::SetHolders(std::shared_ptr<HolderStore> store) { holders_.SetStore(store); }

void Base::SetNameRecords(std::shared_ptr<const ClusterRecords> records, NamedObjectsFunc objects) {
  holders_.SetSeed(std::move(records), std::move(objects));
}

void Base::Refuse(const Context& ctx, const DefinedEntity& e, const Error& err, std::string_view msg,
                  std::string_view reason) const {
  bad_.Bad(e, err, msg);
  // Told off the list: a poll of many such entities sends nothing for them.
  // Marked as the adapter's, so that it alone goes once the entity is served.
  conditions_.Queue(e,
                    meta::Condition{.type = std::string(pellix::v1alpha1::kConditionReconcileSucceeded),
                                    .status = std::string(meta::kConditionFalse),
                                    .reason = std::string(reason),
                                    .message = err.Message()},
                    kAnnotationRefused);
}

bool Base::Told(const DefinedEntity& e, std::string_view reason) {
  return e.Entity.has_value() && ConditionWriter::Marked(e.Entity.value(), kAnnotationRefused, reason);
}

bool Base::OfOtherType(const DefinedEntity& e) const {
  return !kind_.write_type.empty() && !e.EntityType.empty() && e.EntityType != kind_.write_type;
}

bool Base::RefusedType(const Context& ctx, const DefinedEntity& e) const {
  // Lists take every version under the major one; the platform refuses a
  // write that changes an entity's type, so each write of the operator's
  // (a finalizer, a status) would fail, and its controller retry for ever.
  if (!OfOtherType(e)) return false;
  Refuse(ctx, e,
         Error::New("entity type " + e.EntityType + " is not " + kind_.write_type +
                    ", the one the operator writes: post it under that type"),
         "Entity of another version of its type left out", kReasonUnsupportedEntityType);
  return true;
}

std::unique_ptr<kube::Object> Base::Decode(const Context& ctx, const DefinedEntity& e) const {
  auto refuse = [&](const Error& err, std::string_view msg, std::string_view reason) {
    Refuse(ctx, e, err, msg, reason);
    return nullptr;
  };
  if (RefusedType(ctx, e)) return nullptr;
  // A content that does not convert and was told so (its mark) is known by
  // its hash: every poll lists it again, and none copies or decodes it.
  const size_t hash = client::ContentHash(e);
  if (unconverted_.Holds(e.ID, hash)) return nullptr;
  std::unique_ptr<kube::Object> obj = kind_.new_object();
  Result<void> r = Err(Error::New("entity has no content"));
  if (e.Entity.has_value()) {
    // Given out, it holds what it wants: a note that it is left alone is
    // no longer true, neither in what its controller gets nor, after one
    // write, in its content. The object's hash stays the stored content's,
    // so the controller's own write replaces it too.
    // Only a content given out loses them: one refused still keeps its
    // refusal.
    nlohmann::json content = e.Entity.value();
    const bool noted = DropNotes(content);
    r = obj->FromValue(noted ? content : e.Entity.value());
    if (r && noted) {
      conditions_.Remove(ctx, e, LeftAloneReasons(), [](nlohmann::json& c) { DropNotes(c); },
                         "Failed to remove a note from the entity");
    }
  }
  if (!r) {
    if (Told(e, kReasonInvalidContent)) unconverted_.Remember(e.ID, hash);
    return refuse(Wrap(r.error(), "the content does not convert into " + kind_.gvk.kind), "Failed to convert entity to object",
                  kReasonInvalidContent);
  }
  unconverted_.Forget(e.ID);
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
                              what, "id", e.ID, "name", log::Shown(e.Name));
  } else if (read->turned) {
    logger_.Info("Entity acls read again", "id", e.ID, "name", log::Shown(e.Name));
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
    conditions_.TellOne(ctx, others);
  }
  // Left out before the holders are decided: one the operator never serves
  // holds no name and no thing, so a namesake it writes is never refused.
  std::vector<DefinedEntity> other_type;
  std::erase_if(*entities, [&](DefinedEntity& e) {
    if (!OfOtherType(e)) return false;
    other_type.push_back(std::move(e));
    return true;
  });
  DropDeleted(ctx, other_type);
  for (const DefinedEntity& e : other_type) RefusedType(ctx, e);
  if (holders_.splits()) {
    auto kept = holders_.KeepHolders(ctx, std::move(*entities));
    if (!kept) return Err(kept.error());
    *entities = std::move(*kept);
  }
  DropDeleted(ctx, *entities);
  if (auto held = holders_.HoldThings(ctx, std::move(*entities), steps.things); !held) {
    return Err(held.error());
  } else {
    *entities = std::move(*held);
  }
  if (!steps.convert) {
    steps.convert = Each([&](const Context& c, const DefinedEntity& e) { return Convert(c, e, View::kNone, steps.ns); });
  }
  auto items = steps.convert(ctx, *entities);
  if (!items) return Err(items.error());
  return MakeList(std::move(*items));
}

ListSteps::ConvertAll Base::Each(ConvertFunc one) {
  return [one = std::move(one)](const Context& ctx,
                                const std::vector<DefinedEntity>& entities) -> Result<std::vector<ObjectPtr>> {
    std::vector<ObjectPtr> items;
    items.reserve(entities.size());
    for (const auto& e : entities) {
      auto obj = one(ctx, e);
      if (!obj) return Err(obj.error());
      if (*obj) items.emplace_back(std::move(*obj));
    }
    return items;
  };
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Base::StartWatch(const Context& ctx) {
  watch_.Stop();
  auto w = watcher::Watcher::New([this](const Context& c) { return ListAndForget(c); }, ctx, watch_interval_);
  if (!w) return Err(w.error());
  if (full_forms_.enabled()) {
    // Each poll tries a fetch once: one still under way is read again at a
    // later poll, so no tenant's slow full forms hold another's changes.
    (*w)->SetDecrypt([this](const Context& c, const kube::Object& obj) { return full_forms_.Fetch(c, obj); },
                     {.await_tasks = false});
  }
  (*w)->SetEqual(kind_.equal);
  if (auto r = watch_.Start(*w); !r) return Err(r.error());
  return (*w)->Handle();
}

Result<std::unique_ptr<informer::cache::List>> Base::List(const Context& ctx, const informer::cache::ListOptions&) {
  // The informer's list (its start, and each resync): its full forms are
  // read afresh, so the last edit of secure fields alone, which no poll
  // sees, arrives here.
  if (full_forms_.enabled()) full_forms_.Resync();
  auto listed = ListAndForget(ctx);
  if (!listed || !*listed) return listed;
  std::vector<ObjectPtr> seed = (*listed)->Items;
  if (full_forms_.enabled()) (*listed)->Items = full_forms_.HandOver(ctx, seed);
  watch_.Seed(std::move(seed));
  return listed;
}

Result<std::unique_ptr<informer::cache::List>> Base::ListAndForget(const Context& ctx) {
  const bool full = full_forms_.enabled();
  const uint64_t since = full ? full_forms_.Since() : 0;
  auto listed = ListObjects(ctx);
  if (!full || !listed || !*listed) return listed;
  full_forms_.Forget(since, (*listed)->Items);
  return listed;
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
    if (handing_over && kube::HasAnnotation(*o, client::kAnnotationCreateKey) &&
        kube::Annotation(*o, client::kAnnotationCreateKey) == key->token && kube::HasAnnotation(*o, kAnnotationEntityOwnerID) &&
        kube::Annotation(*o, kAnnotationEntityOwnerID) == user) {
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
  auto notice = [&](const DefinedEntity& e) { Notice(ctx, e, convert); };
  if (HandedOverForDeletion(md)) {
    // Handed over for its deletion without its form now (FullForms): its
    // secure fields hold the list's masks, or its content is older than the
    // stored one; written back, either would replace what the tenant
    // stored. Only the entity's deletion is written, once no finalizer is left.
    if (auto deleted = DeleteReleased(ctx, obj, convert)) return *deleted;
    return Err(runtime::WaitError(kind_.gvk.kind + " " + watcher::ObjectKey(obj) +
                                  ": its full form is not read yet, only its deletion is written"));
  }
  auto latest = rdecli_.GetDefinedEntity(ctx, md.uid);
  if (!latest) return Err(TZLError(md.uid, md.name, latest.error(), Access::kRead));
  if (auto r = AsRead(obj, *latest); !r) {
    notice(*latest);
    return r;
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
  const std::string qualified = kind_.gvk.kind + "." + kind_.gvk.group;
  // The name is claimed under the create's key before the platform has the
  // entity: a namesake posted while the create is under way finds it held.
  const HolderKey name = holders_.NameKeyFor(key.name, org_id.empty() ? rdecli_.Org().ID : org_id);
  if (holders_.splits()) {
    if (std::string why = ObjectNameProblem(name.name); !why.empty()) {
      return Err(NewInvalid(kind_.gvk.kind, key.name, {{"FieldValueInvalid", why, "metadata.name"}}));
    }
    auto ours = holders_.ClaimForCreate(ctx, name, key.token);
    if (!ours) return Err(Wrap(ours.error(), "failed to record the holder of " + key.name));
    if (!*ours) return Err(NewAlreadyExists(qualified, key.name));
  }
  DefinedEntity de;
  de.Name = key.name;
  de.Entity = tzlclient::JSONObject(std::move(content));
  // Claimed, the name is this create's: a namesake posted since is a
  // duplicate the lists mark, not a refusal of the create.
  auto created =
      client::CreateOnceAndResolveDefinedEntity(ctx, rdecli_, kind_.write_type, de, org_id, key, holders_.Records());
  if (!created) {
    Error err = IsAlreadyExists(created.error()) ? NewAlreadyExists(qualified, key.name)
                                                 : TZLError("", key.name, created.error(), Access::kWrite);
    // A refusal made no entity; a failure that may have made one (a lost
    // reply, an outage) keeps the claim for the retry that finds it.
    const bool for_good = IsAlreadyExists(err) || IsInvalid(err) || IsBadRequest(err);
    if (auto r = holders_.CreateEnded(ctx, name, key.token, nullptr, for_good); !r && !ctx.Done()) {
      logger_.Info("Failed to release the name a failed create claimed, it goes once no create of it is under way",
                   "name", key.name, "error", r.error().Message());
    }
    return Err(std::move(err));
  }
  // Given out only as the holder of its name, bound to it now.
  auto holds = holders_.CreateEnded(ctx, name, key.token, &*created, false);
  if (!holds) return Err(Wrap(holds.error(), "failed to record the holder of " + key.name));
  if (!*holds) return Err(NewAlreadyExists(qualified, key.name));
  return created;
}

Result<DefinedEntity> Base::CreateEntity(const Context& ctx, const client::CreateKey& key, nlohmann::json content,
                                         const std::string& owner) {
  auto created = CreateOnce(ctx, key, std::move(content));
  if (!created) return created;
  if (HandsOver(owner)) {
    created->Owner = tzlclient::Reference{owner, ""};
    if (auto u = rdecli_.UpdateDefinedEntity(ctx, *created); !u) {
      // The entity is made and the session's by the platform's record: the
      // retry takes it up and hands it over. A wait from the first refusal,
      // though the caller's cache may not show the try yet.
      return Err(runtime::WaitError(TZLError(created->ID, key.name, u.error(), Access::kWrite).Message()));
    }
  }
  return created;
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

Result<void> Base::AsRead(const kube::Object& obj, const DefinedEntity& latest) const {
  const auto& md = obj.GetMetadata();
  const std::string latest_hash = latest.Entity.has_value() ? ComputeObjectHash(latest.Entity.value()) : "";
  const std::string ours = kube::Annotation(obj, kAnnotationObjectHash);
  if (!latest_hash.empty() && latest_hash != ours) {
    return Err(NewConflict(kind_.gvk.kind + "." + kind_.gvk.group, md.name,
                           "the latest entity (" + latest_hash + ") does not match the one (" + ours +
                               ") in updating. The entity might have been modified"));
  }
  // The owner the object was read with is the platform's record of then: a
  // hand-over since makes what was decided on it another owner's.
  const std::string read_owner = kube::Annotation(obj, kAnnotationEntityOwnerID);
  if (!read_owner.empty() && latest.Owner && !latest.Owner->ID.empty() && latest.Owner->ID != read_owner) {
    return Err(NewConflict(kind_.gvk.kind + "." + kind_.gvk.group, md.name,
                           "the latest entity is owned by " + latest.Owner->ID + ", not " + read_owner +
                               " as when it was read. The entity might have been handed over"));
  }
  return {};
}

void Base::Notice(const Context& ctx, const DefinedEntity& e, const ConvertFunc* convert) {
  if (convert == nullptr) return Nudge();
  auto converted = (*convert)(ctx, e);
  if (!converted) {
    logger_.Error(converted.error(), "Failed to convert defined entity to " + kind_.gvk.kind);
  } else if (*converted) {
    Push(**converted, false);
  }
}

Result<void> Base::DeleteEntity(const Context& ctx, const kube::Object& obj, const ConvertFunc* const* as_read) {
  const auto& md = obj.GetMetadata();
  // Read access: the platform answers a missing entity with 403, which this
  // kind reports as NotFound.
  auto latest = rdecli_.GetDefinedEntity(ctx, md.uid);
  if (!latest) return Err(TZLError(md.uid, md.name, latest.error(), Access::kRead));
  if (as_read != nullptr) {
    if (auto r = AsRead(obj, *latest); !r) {
      Notice(ctx, *latest, *as_read);
      return r;
    }
  }
  if (auto r = rdecli_.DeleteDefinedEntity(ctx, md.uid); !r) {
    return Err(TZLError(md.uid, md.name, r.error(), Access::kWrite));
  }
  // The end of its deletion flow: what it held is free.
  holders_.Released(ctx, md.uid);
  return {};
}

std::optional<Result<void>> Base::DeleteReleased(const Context& ctx, const kube::Object& obj,
                                                 const ConvertFunc* convert) {
  const auto& md = obj.GetMetadata();
  if (!md.deletion_timestamp || !md.finalizers.empty()) return std::nullopt;
  // Decided on the object as read: a later edit of the tenant's (a
  // finalizer of its own) is read and decided again.
  if (auto r = DeleteEntity(ctx, obj, &convert); !r) return r;
  logger_.Info("Deleted entity", "id", md.uid, "name", md.name);
  Push(obj, true);
  return Result<void>{};
}

WorkloadKind::WorkloadKind(Kind kind, client::Client& rdecli, Duration watch_interval, std::string cluster_id,
                           std::string target_namespace)
    : Base(std::move(kind), rdecli, watch_interval),
      cluster_id_(std::move(cluster_id)),
      target_namespace_(std::move(target_namespace)) {
  holders_.SplitNamesakes(/*fixed_namespace=*/true);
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
