// The MVMetricsTarget adapter: organisations' metrics targets as entities of type
// "urn:pellix:type:zorvane:mvMetricsTarget:0.1.0" in tenants' organisations
// (shape::OrgKind: the current infrastructure's entities only, each in its
// organisation's namespace, duplicates per organisation; Update hash-checked,
// deleting the entity once the object is being deleted without finalizers).
// Tenants create them: Create and Delete are not supported.
// The informer's list and the watcher hand over a target marked
// "tzl-mv-meta/secure" in full form (password and private key in clear).
// Safe for concurrent use.
#pragma once

#include "rde/adapter/shape/provider.h"

namespace mv::rde::adapter::mvmetricstarget {

class Client final : public shape::OrgKind {
 public:
  // `rdecli` must outlive the adapter; `infra` gives the current id.
  Client(shape::InfraIDFunc infra, Duration watch_interval, client::Client& rdecli);
};

std::shared_ptr<Client> New(shape::InfraIDFunc infra, Duration watch_interval, client::Client& rdecli);

// The cluster objects whose controller record seeds who holds a metrics
// target's name (Base::SetNameRecords): the BXR's MetricsTarget of the name,
// in the organisation's namespace.
shape::NamedObjectsFunc NamedObjects();

}  // namespace mv::rde::adapter::mvmetricstarget
