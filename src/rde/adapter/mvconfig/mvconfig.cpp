#include "rde/adapter/mvconfig/mvconfig.h"

#include "apis/pellix/v1alpha1/config.h"

namespace mv::rde::adapter::mvconfig {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval)
    : Base(shape::KindOf<v1alpha1::MVConfig>(v1alpha1::MVConfigGVK, "mvConfig", ""), rdecli, watch_interval) {}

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

}  // namespace mv::rde::adapter::mvconfig
