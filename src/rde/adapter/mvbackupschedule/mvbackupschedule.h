// The MVBackupSchedule adapter: backup schedules as entities of type
// "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0", those that carry this
// cluster's id, in the workloads namespace; of same-named ones the holder
// is listed (the name's record decides, shape::NameHolders::KeepHolders) and the
// others are marked "tzl-mv-meta/conflict".
// Objects are stored exactly as given; Update is hash-checked. Delete of a
// schedule that still has finalizers stores it with a deletion timestamp of
// now instead, so its controller finishes the clean-up and deletes it again;
// without finalizers the entity is removed. Every write nudges the watcher;
// Create is not supported. Safe for concurrent use.
#pragma once

#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvbackupschedule {

class Client final : public shape::WorkloadKind {
 public:
  // `rdecli` must outlive the adapter.
  Client(std::string cluster_id, std::string target_namespace, Duration watch_interval, client::Client& rdecli);

  // With finalizers: stores `obj` with a deletion timestamp of now.
  Result<void> Delete(const Context& ctx, const kube::Object& obj) override;
};

std::shared_ptr<Client> New(std::string cluster_id, std::string target_namespace, Duration watch_interval,
                            client::Client& rdecli);

// The cluster objects whose controller record seeds who holds a name of
// this kind (Base::SetNameRecords): the engine schedule of each in-cluster driver,
// in `ns` (the workloads namespace).
shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns);

}  // namespace mv::rde::adapter::mvbackupschedule
