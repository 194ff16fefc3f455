// The two shapes of the provider role's kinds, both scoped by the
// infrastructure id (nothing is listed or found while it is unknown):
//
// - OrgKind: kinds that live in tenants' organisations (archived clusters,
//   log bundles, metrics targets). Same-named entities of one organisation
//   are duplicates; each object is placed in its organisation's namespace.
//   Update is hash-checked and pushes the stored state; once the object is
//   being deleted and has no finalizers left, it deletes the entity and
//   pushes the deletion.
// - Mirror: the provider's mirrors of BXR objects (infrastructure policies,
//   storage locations), kept by the infrastructure syncer. No duplicate
//   handling, no namespace; every list reads each entity's grants afresh and
//   publishes the organisations that hold a read-only grant (a refused read:
//   those last read; never read: the mirror is left out). Create stamps
//   the infrastructure, Update stores the object as given (last write wins,
//   a deletion timestamp is stored, not acted on), Delete removes the entity
//   whatever its finalizers; each write ends with a nudge of the watcher.
//
// Both are safe for concurrent use (Base's rules).
#pragma once

#include <memory>
#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::shape {

class OrgKind : public Base {
 public:
  // adapter::Client
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 protected:
  // `view`: the read-side view of the entity's grants (through the cache);
  // `decrypt`: the watcher reads objects marked "tzl-mv-meta/secure" in full.
  OrgKind(Kind kind, client::Client& rdecli, Duration watch_interval, InfraIDFunc infra, View view, bool decrypt);

  // One entity as its object in its organisation's namespace; `unread`: for
  // a list kLeaveOut, for a pushed object kKeep; `view_failed` as
  // Base::Convert has it.
  Result<std::unique_ptr<kube::Object>> ConvertOne(const Context& ctx, const DefinedEntity& e, Unread unread,
                                                   bool* view_failed = nullptr);

  const InfraIDFunc infra_;
  const View view_;
  const bool decrypt_;
};

class Mirror : public Base {
 public:
  // adapter::Client
  Result<void> Create(const Context& ctx, kube::Object& obj) override;
  Result<void> Delete(const Context& ctx, const kube::Object& obj) override;
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 protected:
  Mirror(Kind kind, client::Client& rdecli, Duration watch_interval, InfraIDFunc infra);

  const InfraIDFunc infra_;
};

}  // namespace mv::rde::adapter::shape
