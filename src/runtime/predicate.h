// Predicate filters events before they reach a watch's handler: an event
// passes when the predicate returns true. Predicates are immutable values
// shared by shared_ptr<const Predicate>, so one may serve several watches and
// threads at once.
//
//   auto p = And(GenerationChanged(), PredicateFuncs{.on_delete = [](const DeleteEvent&) { return false; }});
//   // PredicateFuncs{} alone admits every event.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "apis/meta/label_selector.h"
#include "com/error.h"
#include "runtime/event.h"

namespace mv::runtime {

class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool Create(const CreateEvent& ev) const = 0;
  virtual bool Update(const UpdateEvent& ev) const = 0;
  virtual bool Delete(const DeleteEvent& ev) const = 0;
  virtual bool Generic(const GenericEvent& ev) const = 0;
};

using PredicatePtr = std::shared_ptr<const Predicate>;

// A predicate made of functions; an unset function admits its event. A
// plain aggregate (so it takes designated initialisers); ToPredicatePtr and
// And/Or turn it into a Predicate.
struct PredicateFuncs {
  std::function<bool(const CreateEvent&)> on_create;
  std::function<bool(const UpdateEvent&)> on_update;
  std::function<bool(const DeleteEvent&)> on_delete;
  std::function<bool(const GenericEvent&)> on_generic;

  bool Create(const CreateEvent& ev) const { return !on_create || on_create(ev); }
  bool Update(const UpdateEvent& ev) const { return !on_update || on_update(ev); }
  bool Delete(const DeleteEvent& ev) const { return !on_delete || on_delete(ev); }
  bool Generic(const GenericEvent& ev) const { return !on_generic || on_generic(ev); }
};

// Every event whose object passes `filter` (for an update, the new object);
// an event without an object does not pass.
PredicatePtr NewPredicateFuncs(std::function<bool(const kube::Object&)> filter);

// Updates pass only when metadata.generation changed (so status-only writes
// are skipped); an update missing either object does not pass. Every other
// event passes.
PredicatePtr GenerationChanged();

// Events whose object's labels the selector matches (for an update, the new
// object). An invalid selector is an error.
[[nodiscard]] Result<PredicatePtr> LabelSelectorPredicate(const meta::LabelSelector& selector);

// All of them pass (none given: pass); any passes (none given: fail);
// the negation.
PredicatePtr AndOf(std::vector<PredicatePtr> predicates);
PredicatePtr OrOf(std::vector<PredicatePtr> predicates);
PredicatePtr Not(PredicatePtr predicate);

inline PredicatePtr ToPredicatePtr(PredicatePtr p) { return p; }
PredicatePtr ToPredicatePtr(PredicateFuncs funcs);
template <class P>
  requires std::derived_from<std::remove_cvref_t<P>, Predicate>
PredicatePtr ToPredicatePtr(P&& p) {
  return std::make_shared<const std::remove_cvref_t<P>>(std::forward<P>(p));
}

// And(a, b, ...) and Or(a, b, ...) over predicate pointers or values.
template <class... P>
PredicatePtr And(P&&... ps) {
  return AndOf({ToPredicatePtr(std::forward<P>(ps))...});
}
template <class... P>
PredicatePtr Or(P&&... ps) {
  return OrOf({ToPredicatePtr(std::forward<P>(ps))...});
}

}  // namespace mv::runtime
