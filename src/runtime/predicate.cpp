/*
 * Implements the event predicates as immutable classes private to this unit, which the factory
 * functions at the end hand out as shared pointers. Each class answers the four event kinds,
 * mostly by passing them to one stored function, predicate or list. A label selector becomes an
 * object filter, and And and Or share one class that differs by a flag. A null predicate inside a
 * combinator means no restriction, whereas a null object in an event fails the object filter.
 */
#include "runtime/predicate.h"

#include <algorithm>

#include "client/labels.h"

namespace mv::runtime {

namespace {

class ObjectFilter final : public Predicate {
 public:
  explicit ObjectFilter(std::function<bool(const kube::Object&)> f) : f_(std::move(f)) {}
  bool Create(const CreateEvent& ev) const override { return Pass(ev.object); }
  bool Update(const UpdateEvent& ev) const override { return Pass(ev.object_new); }
  bool Delete(const DeleteEvent& ev) const override { return Pass(ev.object); }
  bool Generic(const GenericEvent& ev) const override { return Pass(ev.object); }

 private:
  // The null check comes first because the filter takes a reference. The filter itself must be
  // set: calling an empty std::function throws, unlike an unset function in PredicateFuncs, which
  // admits.
  bool Pass(const ObjectPtr& obj) const { return obj && f_(*obj); }
  const std::function<bool(const kube::Object&)> f_;
};

class FuncsPredicate final : public Predicate {
 public:
  explicit FuncsPredicate(PredicateFuncs f) : f_(std::move(f)) {}
  bool Create(const CreateEvent& ev) const override { return f_.Create(ev); }
  bool Update(const UpdateEvent& ev) const override { return f_.Update(ev); }
  bool Delete(const DeleteEvent& ev) const override { return f_.Delete(ev); }
  bool Generic(const GenericEvent& ev) const override { return f_.Generic(ev); }

 private:
  const PredicateFuncs f_;
};

class GenerationChangedPredicate final : public Predicate {
 public:
  bool Create(const CreateEvent&) const override { return true; }
  bool Update(const UpdateEvent& ev) const override {
    // Without both objects there is nothing to compare, and the next line dereferences both.
    if (!ev.object_old || !ev.object_new) return false;
    return ev.object_old->GetMetadata().generation != ev.object_new->GetMetadata().generation;
  }
  bool Delete(const DeleteEvent&) const override { return true; }
  bool Generic(const GenericEvent&) const override { return true; }
};

// Serves both AndOf and OrOf; any_ chooses between them. Evaluation runs in list order and stops
// once the outcome is settled, so a later predicate may not be called for a given event.
class AndPredicate final : public Predicate {
 public:
  AndPredicate(std::vector<PredicatePtr> ps, bool any) : ps_(std::move(ps)), any_(any) {}
  bool Create(const CreateEvent& ev) const override { return Eval([&](const Predicate& p) { return p.Create(ev); }); }
  bool Update(const UpdateEvent& ev) const override { return Eval([&](const Predicate& p) { return p.Update(ev); }); }
  bool Delete(const DeleteEvent& ev) const override { return Eval([&](const Predicate& p) { return p.Delete(ev); }); }
  bool Generic(const GenericEvent& ev) const override {
    return Eval([&](const Predicate& p) { return p.Generic(ev); });
  }

 private:
  template <class F>
  bool Eval(F f) const {
    // A null entry counts as a pass: it changes nothing in an And, but makes an Or admit the
    // event. With an empty list all_of gives true and any_of gives false.
    auto pass = [&](const PredicatePtr& p) { return !p || f(*p); };
    return any_ ? std::any_of(ps_.begin(), ps_.end(), pass) : std::all_of(ps_.begin(), ps_.end(), pass);
  }
  const std::vector<PredicatePtr> ps_;
  const bool any_;
};

// Negates the wrapped predicate. A null p_ is not negated: the inner test is false without a call,
// so the event is admitted.
class NotPredicate final : public Predicate {
 public:
  explicit NotPredicate(PredicatePtr p) : p_(std::move(p)) {}
  bool Create(const CreateEvent& ev) const override { return !(p_ && p_->Create(ev)); }
  bool Update(const UpdateEvent& ev) const override { return !(p_ && p_->Update(ev)); }
  bool Delete(const DeleteEvent& ev) const override { return !(p_ && p_->Delete(ev)); }
  bool Generic(const GenericEvent& ev) const override { return !(p_ && p_->Generic(ev)); }

 private:
  const PredicatePtr p_;
};

}  // namespace

PredicatePtr ToPredicatePtr(PredicateFuncs funcs) {
  return std::make_shared<const FuncsPredicate>(std::move(funcs));
}

PredicatePtr NewPredicateFuncs(std::function<bool(const kube::Object&)> filter) {
  return std::make_shared<const ObjectFilter>(std::move(filter));
}

PredicatePtr GenerationChanged() { return std::make_shared<const GenerationChangedPredicate>(); }

Result<PredicatePtr> LabelSelectorPredicate(const meta::LabelSelector& selector) {
  auto sel = LabelSelectorAsSelector(selector);
  // An invalid selector is reported here, while the predicate is being built, so event filtering
  // has no error path.
  if (!sel) return Err(sel.error());
  // The converted selector moves into the closure, so the conversion is done once and not per
  // event.
  return NewPredicateFuncs([sel = std::move(*sel)](const kube::Object& obj) {
    return sel.Matches(obj.GetMetadata().labels);
  });
}

PredicatePtr AndOf(std::vector<PredicatePtr> predicates) {
  return std::make_shared<const AndPredicate>(std::move(predicates), false);
}

PredicatePtr OrOf(std::vector<PredicatePtr> predicates) {
  return std::make_shared<const AndPredicate>(std::move(predicates), true);
}

PredicatePtr Not(PredicatePtr predicate) { return std::make_shared<const NotPredicate>(std::move(predicate)); }

}  // namespace mv::runtime
