// EnqueueRequestForOwner turns an event of an owned object into reconcile
// requests of its owners, as recorded in the object's
// "tzl-mv-meta/owner-references" annotation (owner_references.h). Every
// controller that watches objects it created registers one for them:
//
//   auto h = std::make_shared<EnqueueRequestForOwner>(EnqueueRequestForOwner::Options{
//       .owner_type = std::make_unique<v1alpha1::MVInstance>(), .is_controller = true, .namespaced = true});
//
// A reference counts when its kind and the API group of its apiVersion equal
// the owner type's (the version is ignored); with is_controller only the
// controller reference is looked at. The request is the reference's name, in
// the owned object's namespace when namespaced. Each distinct request of one
// event is added once with the queue's plain Add, in no particular order; an
// update looks at the old and the new object.
//
// The owner type's group and kind are resolved when the watch is registered
// (InjectScheme), before any event; an owner type the scheme does not know,
// or knows under several kinds, fails that registration. Events are handled
// on the source's delivery thread; the handler reads only what was set before
// the watch started.
#pragma once

#include <memory>

#include "apis/meta/group_version.h"
#include "runtime/handler.h"

namespace mv::controllers::eventhandler {

class EnqueueRequestForOwner final : public runtime::EventHandler,
                                     public runtime::SchemeInjectable,
                                     public runtime::MapperInjectable {
 public:
  struct Options {
    // An empty object of the owner's kind (an empty MVInstance). Required.
    std::unique_ptr<kube::Object> owner_type;
    // Only the controller reference counts when true; every reference when false.
    bool is_controller = false;
    // Requests carry the owned object's namespace when true, none when false.
    bool namespaced = false;
  };
  explicit EnqueueRequestForOwner(Options opts);

  // runtime::EventHandler
  void Create(const Context& ctx, const runtime::CreateEvent& ev, runtime::Queue& queue) override;
  void Delete(const Context& ctx, const runtime::DeleteEvent& ev, runtime::Queue& queue) override;
  void Generic(const Context& ctx, const runtime::GenericEvent& ev, runtime::Queue& queue) override;
  void Update(const Context& ctx, const runtime::UpdateEvent& ev, runtime::Queue& queue) override;

  // runtime::SchemeInjectable: keeps the scheme (which must outlive the
  // handler) and resolves the owner type's group and kind. Errors: the
  // scheme's own for an unknown type; "expected exactly 1 kind for OwnerType
  // %T, but found %s kinds" otherwise.
  Result<void> InjectScheme(const kube::Scheme& scheme) override;
  // runtime::MapperInjectable: kept, not used. Never fails.
  Result<void> InjectMapper(runtime::RESTMapper& mapper) override;

  // The owner group and kind, once injected.
  const meta::GroupKind& group_kind() const { return group_kind_; }

 private:
  void Enqueue(std::initializer_list<const runtime::ObjectPtr*> objects, runtime::Queue& queue) const;

  const std::unique_ptr<kube::Object> owner_type_;  // constant after construction
  const bool is_controller_;
  const bool namespaced_;
  // Set by the injections, before any event.
  meta::GroupKind group_kind_;
  runtime::RESTMapper* mapper_ = nullptr;
  const kube::Scheme* scheme_ = nullptr;
};

}  // namespace mv::controllers::eventhandler
