// The MVBackup adapter: backups as entities of type
// "urn:pellix:type:zorvane:mvBackup:0.1.0", those that carry this cluster's
// id, in the workloads namespace; of same-named ones the holder is listed
// (the name's record decides, shape::NameHolders::KeepHolders) and the others are
// marked "tzl-mv-meta/conflict" (or deleted once being deleted).
// Objects are stored exactly as given. Create stamps the cluster reference,
// refuses a name already listed and hands the entity to the user named by
// "tzl-mv-meta/entity-owner-id"; Update is hash-checked; Delete removes the
// entity whatever its finalizers. Every write nudges the watcher. Safe for
// concurrent use.
#pragma once

#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvbackup {

class Client final : public shape::WorkloadKind {
 public:
  // `rdecli` must outlive the adapter.
  Client(std::string cluster_id, std::string cluster_name, std::string target_namespace, Duration watch_interval,
         client::Client& rdecli);

  Result<void> Create(const Context& ctx, kube::Object& obj) override;

 private:
  const std::string cluster_name_;
};

std::shared_ptr<Client> New(std::string cluster_id, std::string cluster_name, std::string target_namespace,
                            Duration watch_interval, client::Client& rdecli);

// The cluster objects whose controller record seeds who holds a name of
// this kind (Base::SetNameRecords): the engine backup of each in-cluster driver,
// in `ns` (the workloads namespace).
shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns);

}  // namespace mv::rde::adapter::mvbackup
