// The MVBackupLocation adapter: backup locations as entities of type
// "urn:pellix:type:zorvane:mvBackupLocation:0.1", only ever read. Every
// resolved location the session may see is listed, in the namespace its
// content names, same-named ones split by name. The platform's lists carry
// masked credentials; the informer's list and the watcher replace every
// listed object by its stored full form (the full-entity behavior;
// shape::Base::List). The tenant's content is never written: an update
// only tells the location's refusal, its "ReconcileSucceeded" condition,
// in the entity's status (shape::ConditionWriter), so a location the
// operator refuses says why; create and delete are not supported. Safe for
// concurrent use.
#pragma once

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvbackuplocation {

class Client final : public shape::Base {
 public:
  // `rdecli` must outlive the adapter.
  Client(client::Client& rdecli, Duration watch_interval);

  // adapter::Client
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;
  // Writes the object's "ReconcileSucceeded" condition of reason
  // "Refused" into the entity's content, or removes it when the object
  // holds none; nothing else of the object is stored.
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
};

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval);

// The cluster objects whose controller record seeds who holds a
// location's name (Base::SetNameRecords), all in `ns` (the workloads
// namespace, whatever namespace the location names): its credentials
// Secret and the engine location of each in-cluster driver.
shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns);

}  // namespace mv::rde::adapter::mvbackuplocation
