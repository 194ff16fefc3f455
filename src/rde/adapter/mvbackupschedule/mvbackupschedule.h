// The MVBackupSchedule adapter: backup schedules as entities of type
// "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0", those that carry this
// cluster's id (same-named ones all listed), in the workloads namespace.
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

}  // namespace mv::rde::adapter::mvbackupschedule
