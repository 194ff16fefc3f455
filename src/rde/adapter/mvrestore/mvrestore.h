// The MVRestore adapter: restores as entities of type
// "urn:pellix:type:zorvane:mvRestore:0.1.0", those that carry this cluster's
// id (same-named ones all listed), in the workloads namespace. Objects are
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

}  // namespace mv::rde::adapter::mvrestore
