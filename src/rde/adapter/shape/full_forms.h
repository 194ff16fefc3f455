// FullForms tracks the full forms of a kind whose lists mask its secure
// fields: what the informer was handed of each object (so that a fetch that
// fails or is still under way hands over the last full form of the same
// entity instead of the masked copy, which reads as "no secrets", a real
// value), the full-entity tasks carried from one list to the next (so that a
// slow full form is read at last without any list waiting for it), and the
// once-per-entity logging of refused fetches and held-back objects.
//
// Kept apart from the lists and the watch that use it: all of that is
// recorded per entity and must be forgotten as the entity leaves the lists
// (Forget), under one lock of its own. That lock is never held across a
// request, nor while another lock is taken; ConditionWriter reads full forms
// here (Task) without holding its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "com/clock.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "informer/cache/list.h"
#include "rde/adapter/admission/admission.h"
#include "rde/adapter/shape/kind.h"
#include "rde/adapter/watcher/watcher.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::shape {

// How the stored full form is fetched.
inline constexpr Duration kFullFormInterval = Duration::Seconds(30);
inline constexpr Duration kFullFormTimeout = admission::invokeBehaviorTimeout;

// What a kind's full-form fetch (FullForms::Stored) does.
struct FullForm {
  // An object without "tzl-mv-meta/secure" passes unchanged and without a
  // request.
  bool secure_only = false;
  // The listed object's UID is kept over the stored content's.
  bool keep_uid = false;
  // A result without the "entity" object fails the fetch instead of passing
  // the listed copy on: for a kind whose list leaves its secret settings
  // out, that copy reads as "no secret settings", a real value.
  bool entity_required = false;
};

class FullForms {
 public:
  // Borrows `kind` and `rdecli`, which must outlive it.
  FullForms(const Kind& kind, client::Client& rdecli, log::Logger logger);

  // The kind's full-form fetch (admission::DecryptFunc, Stored), for the
  // lists and the watch alike. Set once, in the kind's constructor.
  // `listed_deletions`: the kind's controllers go through a deletion without
  // the secure fields, so one being deleted whose full form was never read
  // is handed over in its listed form, marked kAnnotationListedForm;
  // otherwise it is held back.
  void Set(watcher::DecryptFunc fetch, bool listed_deletions = false) {
    fetch_ = std::move(fetch);
    listed_deletions_ = listed_deletions;
  }
  // Whether the kind has full forms (Set).
  bool enabled() const { return static_cast<bool>(fetch_); }

  // A decrypt function reading the stored full form through the full-entity
  // behavior (Task, read every 30 s): the object becomes the stored content
  // as a whole, metadata included, so the listed object's read-side
  // annotations are gone; the rest as `form` says. Failures are returned
  // (Fetch logs them).
  watcher::DecryptFunc Stored(FullForm form);
  // The full-entity behavior's finished task for `obj`'s entity, without
  // waiting for it: the first call starts the task and reads it at once; a
  // task still running is carried to the next call for the same listed form
  // (its "tzl-mv-meta/object-hash"), which reads it again once `interval`
  // has passed since the last read; until then, and while another call reads
  // it, the answer is watcher::PendingError, without a request. A task that
  // has not ended kFullFormTimeout after it started, or ended otherwise than
  // in success, fails, and the next call starts a new one; so does a call
  // for another listed form. A fetch cut off by `ctx` stays carried. So a
  // slow full form is fetched at last, and no call waits for its task.
  [[nodiscard]] Result<client::TaskResult> Task(const Context& ctx, const kube::Object& obj, Duration interval);
  // Task as admission::DecryptFunc takes it.
  admission::FullEntityTask Tasks() {
    return [this](const Context& ctx, const kube::Object& obj, Duration interval) { return Task(ctx, obj, interval); };
  }

  // The kind's fetch; what it gives is recorded as handed over. A fetch the
  // platform refuses, or whose task fails or passes its limit, is logged
  // once per entity until one works (logged then); one cut off by `ctx` or
  // still under way not at all (a wait). For an object being deleted a fetch
  // that gives no full form now gives DeletionForm when there is one: a
  // deletion needs no secrets, and must reach its controller.
  [[nodiscard]] Result<informer::cache::ObjectPtr> Fetch(const Context& ctx, const kube::Object& listed);
  // The full forms of `listed` for the informer, fetched side by side
  // (watcher::DecryptEach); one whose fetch gives none is the last full form
  // handed over of the same entity, or else held back (logged once per
  // hold). `listed` becomes the listed forms they stand for (the watch's
  // seed); a last full form handed over while the entity's task still runs
  // stands for none, so the watch's polls read that task on and hand over
  // what it holds.
  std::vector<informer::cache::ObjectPtr> HandOver(const Context& ctx, std::vector<informer::cache::ObjectPtr>& listed);

  // A resync (the informer's list) begins: the tasks carried so far are
  // dropped, so its fetches start tasks of their own. A carried task holds
  // the content as of its start, perhaps older than an edit the lists do
  // not show (of secure fields alone); a read of one under way when it is
  // dropped answers watcher::PendingError, never its content.
  void Resync();
  // Where the records stand now; a list that began here passes it to Forget.
  uint64_t Since();
  // Forgets what was recorded by `since` of objects `listed` no longer
  // holds: a fetch meanwhile may be of an object this list is too early to
  // show.
  void Forget(uint64_t since, const std::vector<informer::cache::ObjectPtr>& listed);

 private:
  // What the informer was handed of one object.
  struct Handed {
    informer::cache::ObjectPtr listed;  // the listed form it came from
    informer::cache::ObjectPtr full;
    uint64_t seq = 0;  // when it was recorded
  };
  // A full-entity task under way (Task).
  struct Carried {
    std::string task;    // its id
    std::string listed;  // the object hash of the listed form it is for
    com::Clock::TimePoint started;
    com::Clock::TimePoint next_read;
    bool reading = false;  // a call is reading it now
    uint64_t seq = 0;      // when it was recorded (seq_)
  };

  // The last full form handed over of the same entity (by its id) with the
  // deletion of `listed` (its deletion timestamp, finalizers and object
  // hash: what the deletion is decided on), marked
  // kAnnotationDeletionForm; else, for a kind with listed deletions,
  // `listed` marked kAnnotationListedForm; else none. Of either, only the
  // entity's deletion is ever written (Base's checked write): the one holds
  // older content than the entity may, the other the list's masks.
  informer::cache::ObjectPtr DeletionForm(const kube::Object& listed);

  // Constant after construction (Set: in the kind's constructor).
  const Kind& kind_;
  client::Client& rdecli_;
  const log::Logger logger_;
  watcher::DecryptFunc fetch_;
  bool listed_deletions_ = false;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, Handed> handed_;  // by watcher::ObjectKey
  uint64_t seq_ = 0;
  std::set<std::string> fetch_refused_;  // uids whose last fetch the platform refused
  std::set<std::string> held_back_;      // uids a list held back for want of a full form
  std::map<std::string, Carried> carried_;  // by entity id
};

}  // namespace mv::rde::adapter::shape
