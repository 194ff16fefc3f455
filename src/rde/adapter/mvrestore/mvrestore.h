// The MVRestore adapter: restores as entities of type
// "urn:pellix:type:zorvane:mvRestore:0.1.0", those that carry this cluster's
// id, in the workloads namespace; of same-named ones the holder is listed
// (the name's record decides, shape::NameHolders::KeepHolders) and the others are
// marked "tzl-mv-meta/conflict". Objects are
// stored exactly as given; Update is hash-checked; Delete removes the
// entity whatever its finalizers; every write nudges the watcher. Create is
// not supported. Safe for concurrent use.
#pragma once

#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvrestore {

class Client final : public shape::WorkloadKind {
 public:
  // `rdecli` must outlive the adapter.
  Client(std::string cluster_id, std::string target_namespace, Duration watch_interval, client::Client& rdecli);
};

std::shared_ptr<Client> New(std::string cluster_id, std::string target_namespace, Duration watch_interval,
                            client::Client& rdecli);

// The cluster objects whose controller record seeds who holds a name of
// this kind (Base::SetNameRecords): the engine restore of each in-cluster driver,
// in `ns` (the workloads namespace).
shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns);

}  // namespace mv::rde::adapter::mvrestore
