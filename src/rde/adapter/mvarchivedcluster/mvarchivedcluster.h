// The MVArchivedCluster adapter: the database clusters the BXR keeps after
// their instance was deleted, as entities of type
// "urn:pellix:type:zorvane:mvArchivedCluster:0.1.0" in the organisation of
// the tenant that owned the instance (shape::OrgKind: the current
// infrastructure's entities only, each in its organisation's namespace with
// its full-control users, duplicates per organisation).
//
// Create needs "tzl-mv-meta/entity-owner-id" and "tzl-mv-meta/org-id" on
// the object: the entity is created in that organisation's tenant context
// and then handed to that owner. Delete marks the object as being deleted
// and writes it: an archive with a finalizer stays stored with its deletion
// time until its controller removes the finalizer; one without loses its
// entity at once and the watch reports it deleted. Safe for concurrent use.
#pragma once

#include "rde/adapter/shape/provider.h"

namespace mv::rde::adapter::mvarchivedcluster {

class Client final : public shape::OrgKind {
 public:
  // `rdecli` must outlive the adapter; `infra` gives the current id.
  Client(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra);

  // adapter::Client
  Result<void> Create(const Context& ctx, kube::Object& obj) override;
  Result<void> Delete(const Context& ctx, const kube::Object& obj) override;
};

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra);

// The cluster objects whose controller record seeds who holds an
// archive's name (Base::SetNameRecords): the BXR's archived cluster of each
// BXR driver, in the organisation's namespace.
shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers);

}  // namespace mv::rde::adapter::mvarchivedcluster
