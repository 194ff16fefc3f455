/*
 * Turns the changes one informer reports for a kind into calls on a handler, which is given the
 * queue to fill. Start fetches the informer from the cache and registers an adapter with it; from
 * then on each change passes through the predicates and, unless one rejects it, reaches the
 * handler. Inject belongs before Start, because the adapter shares the very handler and predicates
 * that Inject sets up. The informer pointer, guarded by a mutex, also serves as the started mark
 * that Start and WaitForSync check.
 */
#include "runtime/source.h"

#include <mutex>

#include "client/cache.h"
#include "client/informer.h"
#include "com/retry.h"

namespace mv::runtime {

namespace {

// How often WaitForSync looks at the informer.
constexpr std::chrono::milliseconds kSyncPoll{100};

// The group is left out when empty: Widget in example.com at v1 gives "Widget.example.com/v1",
// while a core ConfigMap gives "ConfigMap/v1".
std::string KindString(const meta::GroupVersionKind& gvk) {
  std::string s = gvk.kind;
  if (!gvk.group.empty()) s += "." + gvk.group;
  return s + "/" + gvk.version;
}

// Predicates are joined by AND and the first refusal ends the loop, so later ones may not see the
// event. Null entries are skipped, and an empty list admits everything.
template <class Ev, class Pred>
bool Admit(const std::vector<PredicatePtr>& predicates, const Ev& ev, Pred pass) {
  for (const auto& p : predicates) {
    if (p && !pass(*p, ev)) return false;
  }
  return true;
}

// Carries the informer's changes into typed events; lives as long as the
// informer, so it holds what it needs itself.
class EventAdapter final : public ResourceEventHandler {
 public:
  EventAdapter(Context ctx, std::shared_ptr<Queue> queue, EventHandlerPtr handler,
               std::vector<PredicatePtr> predicates)
      : ctx_(std::move(ctx)), queue_(std::move(queue)), handler_(std::move(handler)),
        predicates_(std::move(predicates)) {}

  void OnAdd(const ObjectPtr& obj) override {
    // The informer keeps this adapter after the source's context has ended, so the check here,
    // repeated in the other callbacks, is what stops late changes from reaching the queue.
    if (ctx_.Done()) return;
    CreateEvent ev{obj};
    if (!Admit(predicates_, ev, [](const Predicate& p, const CreateEvent& e) { return p.Create(e); })) return;
    handler_->Create(ctx_, ev, *queue_);
  }
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override {
    if (ctx_.Done()) return;
    UpdateEvent ev{old_obj, new_obj};
    if (!Admit(predicates_, ev, [](const Predicate& p, const UpdateEvent& e) { return p.Update(e); })) return;
    handler_->Update(ctx_, ev, *queue_);
  }
  void OnDelete(const ObjectPtr& obj) override {
    if (ctx_.Done()) return;
    DeleteEvent ev{obj, false};
    if (!Admit(predicates_, ev, [](const Predicate& p, const DeleteEvent& e) { return p.Delete(e); })) return;
    handler_->Delete(ctx_, ev, *queue_);
  }

 private:
  const Context ctx_;
  const std::shared_ptr<Queue> queue_;
  const EventHandlerPtr handler_;
  const std::vector<PredicatePtr> predicates_;
};

class KindSource final : public Source {
 public:
  KindSource(Cache& cache, std::unique_ptr<kube::Object> type, EventHandlerPtr handler,
             std::vector<PredicatePtr> predicates)
      : cache_(cache), type_(std::move(type)), handler_(std::move(handler)), predicates_(std::move(predicates)) {}

  Result<void> Inject(const kube::Scheme* scheme, RESTMapper* mapper) override {
    // The target may be a null handler or predicate: dynamic_cast of a null pointer yields null,
    // so nothing is injected and no error arises. A null handler is reported later, by Start.
    auto inject = [&](auto* target) -> Result<void> {
      if (scheme != nullptr) {
        if (auto* s = dynamic_cast<SchemeInjectable*>(target)) {
          if (auto r = s->InjectScheme(*scheme); !r) return r;
        }
      }
      if (mapper != nullptr) {
        if (auto* m = dynamic_cast<MapperInjectable*>(target)) {
          if (auto r = m->InjectMapper(*mapper); !r) return r;
        }
      }
      return {};
    };
    if (auto r = inject(handler_.get()); !r) return r;
    for (const auto& p : predicates_) {
      // Predicates are shared immutably; one that wants injection does its
      // own locking.
      if (auto r = inject(const_cast<Predicate*>(p.get())); !r) return r;
    }
    return {};
  }

  Result<void> Start(const Context& ctx, std::shared_ptr<Queue> queue) override {
    if (!type_) return Err("must create Kind with a non-nil object");
    if (!handler_) return Err("must create Kind with a non-nil handler");
    std::lock_guard l(mu_);
    // The mark stays set even after ctx ends, so a source starts successfully once at most. A
    // failed informer lookup leaves it null, and Start can then be tried again.
    if (informer_ != nullptr) return Err("cannot start an already started Kind source");
    auto inf = cache_.GetInformer(ctx, *type_);
    if (!inf) return Err(Wrap(inf.error(), "failed to get informer from cache"));
    if (*inf == nullptr) return Err("failed to get informer from cache: no informer");
    (*inf)->AddEventHandler(std::make_unique<EventAdapter>(ctx, std::move(queue), handler_, predicates_));
    informer_ = *inf;
    return {};
  }

  Result<void> WaitForSync(const Context& ctx) override {
    Informer* inf;
    {
      // Only the pointer is copied under the lock; polling while holding it would block a
      // concurrent Start for as long as the sync takes.
      std::lock_guard l(mu_);
      inf = informer_;
    }
    if (inf == nullptr) return Err(String() + " was not started");
    auto r = com::PollImmediateUntil(ctx, kSyncPoll, [&]() -> Result<bool> { return inf->HasSynced(); });
    if (!r) return Err(Wrap(r.error(), "timed out waiting for cache to be synced for " + String()));
    return {};
  }

  std::string String() const override {
    return "kind source: " + (type_ ? KindString(type_->GroupVersionKind()) : std::string("unknown"));
  }

 private:
  Cache& cache_;                              // borrowed; outlives Start
  const std::unique_ptr<kube::Object> type_;  // constant after construction
  const EventHandlerPtr handler_;
  const std::vector<PredicatePtr> predicates_;
  std::mutex mu_;                                   // guards informer_
  Informer* informer_ = nullptr;   // owned by the cache
};

}  // namespace

SourcePtr Kind(Cache& cache, std::unique_ptr<kube::Object> type, EventHandlerPtr handler,
               std::vector<PredicatePtr> predicates) {
  return std::make_shared<KindSource>(cache, std::move(type), std::move(handler), std::move(predicates));
}

}  // namespace mv::runtime
