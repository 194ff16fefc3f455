#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"

#include "apis/pellix/v1alpha1/backup_location.h"

namespace mv::rde::adapter::mvbackuplocation {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval)
    : Base(shape::KindOf<v1alpha1::MVBackupLocation>(v1alpha1::MVBackupLocationGVK, "mvBackupLocation", ""), rdecli,
           watch_interval) {
  SetFullForm(StoredFullForm({.secure_only = false, .keep_uid = true}));
}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval) {
  return std::make_shared<Client>(rdecli, watch_interval);
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  return ListConverted(ctx, {.dedup = true});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

}  // namespace mv::rde::adapter::mvbackuplocation
