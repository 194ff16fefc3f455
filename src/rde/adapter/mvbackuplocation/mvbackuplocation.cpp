#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"

#include "apis/pellix/v1alpha1/backup_location.h"
#include "maravels/legacy/solution.h"

namespace mv::rde::adapter::mvbackuplocation {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval)
    : Base(shape::KindOf<v1alpha1::MVBackupLocation>(v1alpha1::MVBackupLocationGVK, "mvBackupLocation", ""), rdecli,
           watch_interval) {
  full_forms_.Set(full_forms_.Stored({.secure_only = false, .keep_uid = true}));
  holders_.SplitNamesakes(/*fixed_namespace=*/true);
}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval) {
  return std::make_shared<Client>(rdecli, watch_interval);
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  return ListConverted(ctx, {});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns) {
  shape::NamedObjectsFunc engines =
      shape::PerDriver(drivers, ns, [](const maravels::core::Solution& s, const std::string& in, const std::string& name) {
        const auto* d = dynamic_cast<const maravels::legacy::Solution*>(&s);
        return d == nullptr ? std::nullopt : d->BuildBackupLocation({in, name}, {}, "");
      });
  return [engines = std::move(engines), ns = std::move(ns)](const std::string& name, const std::string& org_id) {
    std::vector<kube::Unstructured> out = engines(name, org_id);
    out.push_back(shape::NamedObject({"", "v1", "Secret"}, ns, name));
    return out;
  };
}

}  // namespace mv::rde::adapter::mvbackuplocation
