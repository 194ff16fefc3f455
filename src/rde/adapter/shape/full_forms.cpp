#include "rde/adapter/shape/full_forms.h"

#include <nlohmann/json.hpp>

#include "rde/adapter/shape/name_holders.h"
#include "rde/adapter/steps.h"
#include "tzlclient/error.h"

namespace mv::rde::adapter::shape {

using informer::cache::ObjectPtr;

FullForms::FullForms(const Kind& kind, client::Client& rdecli, log::Logger logger)
    : kind_(kind), rdecli_(rdecli), logger_(std::move(logger)) {}

Result<client::TaskResult> FullForms::Task(const Context& ctx, const kube::Object& obj, Duration interval) {
  const auto& md = obj.GetMetadata();
  const std::string& uid = md.uid;
  const std::string listed = kube::Annotation(obj, kAnnotationObjectHash);
  com::Clock& clock = ctx.clock();
  std::string task;
  com::Clock::TimePoint started;
  {
    std::lock_guard l(mu_);
    auto it = carried_.find(uid);
    // A task started for an older form reads older content.
    if (it != carried_.end() && it->second.listed != listed && !it->second.reading) {
      carried_.erase(it);
      it = carried_.end();
    }
    if (it != carried_.end()) {
      Carried& c = it->second;
      // In use: the list that asks for it keeps it.
      c.seq = ++seq_;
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
    std::lock_guard l(mu_);
    carried_[uid] = Carried{.task = task, .listed = listed, .started = started, .next_read = started,
                            .reading = true, .seq = ++seq_};
  }
  auto read = rdecli_.GetTask(ctx, task);
  const auto now = clock.Now();
  std::lock_guard l(mu_);
  auto it = carried_.find(uid);
  // Forgotten meanwhile (the entity is gone from the lists) or replaced.
  const bool ours = it != carried_.end() && it->second.task == task;
  if (!ours && read) {
    // Dropped by a resync since this read began: its content may be older
    // than what the resync hands over, so the task that replaced it answers.
    return Err(watcher::PendingError(now, "the full form's task " + task + " was dropped by a resync"));
  }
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

watcher::DecryptFunc FullForms::Stored(FullForm form) {
  return [this, form](const Context& ctx, const kube::Object& obj) -> Result<ObjectPtr> {
    std::unique_ptr<kube::Object> copy = obj.Clone();
    if (!kind_.is_kind(*copy)) return Err("unexpected type of object, expect v1alpha1." + kind_.gvk.kind);
    const std::string uid = copy->GetMetadata().uid;
    if (form.secure_only && !kube::HasAnnotation(*copy, kAnnotationSecure)) {
      return ObjectPtr(std::move(copy));
    }
    auto task = Task(ctx, obj, kFullFormInterval);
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
    // Handed out, it holds what it wants (Base::Decode).
    DropNotes(*entity);
    if (auto r = full->FromValue(*entity); !r) return Err(Wrap(r.error(), "failed to convert entity to object"));
    StripInternal(*full);
    if (form.keep_uid) full->GetMetadata().uid = uid;
    // The stored content may say anything of its owner: the listed form's
    // owner is the platform's record.
    admission::CopyRecordedOwner(obj, *full);
    return ObjectPtr(std::move(full));
  };
}

Result<ObjectPtr> FullForms::Fetch(const Context& ctx, const kube::Object& listed) {
  const auto& md = listed.GetMetadata();
  auto full = fetch_(ctx, listed);
  if (full) {
    bool again = false;
    {
      std::lock_guard l(mu_);
      handed_[watcher::ObjectKey(listed)] = Handed{listed.Clone(), *full, ++seq_};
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
    std::lock_guard l(mu_);
    first = fetch_refused_.insert(md.uid).second;
  }
  if (first) {
    logger_.ErrorWithoutStack(full.error(), "Failed to invoke behavior", "entityID", md.uid, "behaviorID",
                              admission::kFullEntityBehavior, "name", md.name);
  }
  return full;
}

ObjectPtr FullForms::DeletionForm(const kube::Object& listed) {
  const auto& md = listed.GetMetadata();
  {
    std::lock_guard l(mu_);
    if (auto it = handed_.find(watcher::ObjectKey(listed));
        it != handed_.end() && !md.uid.empty() && it->second.listed->GetMetadata().uid == md.uid) {
      std::unique_ptr<kube::Object> out = it->second.full->Clone();
      auto& m = out->GetMetadata();
      m.deletion_timestamp = md.deletion_timestamp;
      m.finalizers = md.finalizers;
      m.annotations[std::string(kAnnotationDeletionForm)] = "true";
      // Its deletion is decided on the listed content, whose hash guards
      // the entity's deletion (no other write of it is stored).
      if (meta::HasAnnotation(md, kAnnotationObjectHash)) {
        m.annotations[std::string(kAnnotationObjectHash)] = meta::Annotation(md, kAnnotationObjectHash);
      } else {
        m.annotations.erase(std::string(kAnnotationObjectHash));
      }
      return out;
    }
  }
  if (!listed_deletions_) return nullptr;
  std::unique_ptr<kube::Object> out = listed.Clone();
  out->GetMetadata().annotations[std::string(kAnnotationListedForm)] = "true";
  return out;
}

void FullForms::Resync() {
  std::lock_guard l(mu_);
  carried_.clear();
}

uint64_t FullForms::Since() {
  std::lock_guard l(mu_);
  return seq_;
}

void FullForms::Forget(uint64_t since, const std::vector<ObjectPtr>& listed) {
  std::set<std::string> keys;
  for (const ObjectPtr& obj : listed) {
    if (obj) keys.insert(watcher::ObjectKey(*obj));
  }
  std::set<std::string> uids;
  for (const ObjectPtr& obj : listed) {
    if (obj) uids.insert(obj->GetMetadata().uid);
  }
  std::lock_guard l(mu_);
  // Only what was recorded before this list began: a fetch meanwhile may be
  // of an object this list is too early to show.
  std::erase_if(handed_, [&](const auto& h) { return h.second.seq <= since && !keys.contains(h.first); });
  std::erase_if(carried_, [&](const auto& c) { return c.second.seq <= since && !uids.contains(c.first); });
}

std::vector<ObjectPtr> FullForms::HandOver(const Context& ctx, std::vector<ObjectPtr>& listed) {
  std::erase(listed, nullptr);
  std::vector<const kube::Object*> objects;
  objects.reserve(listed.size());
  for (const ObjectPtr& obj : listed) objects.push_back(obj.get());
  auto fetched = watcher::DecryptEach(
      ctx, [this](const Context& c, const kube::Object& obj) { return Fetch(c, obj); }, objects);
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
      std::lock_guard l(mu_);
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

}  // namespace mv::rde::adapter::shape
