/*
 * Binds the MVRestore kind to the shared workload adapter: Client only passes its settings to
 * shape::WorkloadKind, which brings the behaviour, and New wraps it for shared ownership.
 * NamedObjects stands apart from Client and works from the driver registry.
 */
#include "rde/adapter/mvrestore/mvrestore.h"

#include "apis/pellix/v1alpha1/restore.h"
#include "maravels/legacy/solution.h"

namespace mv::rde::adapter::mvrestore {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(std::string cluster_id, std::string target_namespace, Duration watch_interval, client::Client& rdecli)
    : WorkloadKind(shape::KindOf<v1alpha1::MVRestore>(v1alpha1::MVRestoreGVK, "mvRestore", "0.1.0"), rdecli,
                   watch_interval, std::move(cluster_id), std::move(target_namespace)) {}

std::shared_ptr<Client> New(std::string cluster_id, std::string target_namespace, Duration watch_interval,
                            client::Client& rdecli) {
  return std::make_shared<Client>(std::move(cluster_id), std::move(target_namespace), watch_interval, rdecli);
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns) {
  return shape::PerDriver(drivers, std::move(ns),
                          [](const maravels::core::Solution& s, const std::string& in, const std::string& name) {
                            const auto* d = dynamic_cast<const maravels::legacy::Solution*>(&s);
                            // The pointer form of the cast gives null for a solution of another
                            // type, where the reference form would throw; such a driver then names
                            // no object.
                            return d == nullptr ? std::nullopt : d->BuildRestore({in, name}, {});
                          });
}

}  // namespace mv::rde::adapter::mvrestore
