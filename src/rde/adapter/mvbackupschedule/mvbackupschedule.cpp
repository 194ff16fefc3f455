/*
 * Adapts backup schedules to entities of one cluster, leaving all but deletion to WorkloadKind.
 * Delete either removes the entity directly or, while finalizers remain, stores a deletion time
 * through a nudging update, so that whoever holds a finalizer can finish first. NamedObjects
 * builds the per-driver lookup of engine schedules.
 */
#include "rde/adapter/mvbackupschedule/mvbackupschedule.h"

#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "maravels/legacy/solution.h"

namespace mv::rde::adapter::mvbackupschedule {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(std::string cluster_id, std::string target_namespace, Duration watch_interval, client::Client& rdecli)
    : WorkloadKind(shape::KindOf<v1alpha1::MVBackupSchedule>(v1alpha1::MVBackupScheduleGVK, "mvBackupSchedule",
                                                             "0.1.0"),
                   rdecli, watch_interval, std::move(cluster_id), std::move(target_namespace)) {}

std::shared_ptr<Client> New(std::string cluster_id, std::string target_namespace, Duration watch_interval,
                            client::Client& rdecli) {
  return std::make_shared<Client>(std::move(cluster_id), std::move(target_namespace), watch_interval, rdecli);
}

Result<void> Client::Delete(const Context& ctx, const kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  // With no finalizers nobody is left to wait for, so marking would only leave an entity behind.
  // With one left, say {"x"}, the entity stays and gets a deletion time instead.
  if (obj.GetMetadata().finalizers.empty()) return DirectDelete(ctx, obj);
  // The caller's object is left as given (Delete takes it read-only); the
  // nudged watcher brings the marked state.
  std::unique_ptr<kube::Object> marked = obj.Clone();
  marked->GetMetadata().deletion_timestamp = Time::Now();
  // Goes through the update path, so a failed write comes back as Delete's own error and the
  // schedule stays unmarked.
  return NudgingUpdate(ctx, *marked);
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns) {
  return shape::PerDriver(drivers, std::move(ns),
                          [](const maravels::core::Solution& s, const std::string& in, const std::string& name) {
                            // Drivers other than legacy solutions give nullopt and so name no
                            // schedule.
                            const auto* d = dynamic_cast<const maravels::legacy::Solution*>(&s);
                            return d == nullptr ? std::nullopt : d->BuildBackupSchedule({in, name}, {});
                          });
}

}  // namespace mv::rde::adapter::mvbackupschedule
