// The MVCluster adapter: the cluster's one registration entity, of type
// "urn:pellix:type:zorvane:mvCluster:0.1.2", which the cluster registration
// creates and the cluster-status controller keeps. Lists hold the resolved
// entities that carry this cluster's id (every one of them: the registration
// refuses to go on with two); the watch never emits, so changes made on the
// platform reach the cache at its resync. Update writes the whole object
// when its content differs from the stored one, under the read's ETag (a
// change in between is a Conflict); create and delete are not supported.
// Safe for concurrent use.
#pragma once

#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvcluster {

class Client final : public shape::Base {
 public:
  // `rdecli` must outlive the adapter.
  Client(std::string cluster_id, client::Client& rdecli);

  // adapter::Client
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 private:
  const std::string cluster_id_;
};

std::shared_ptr<Client> New(std::string cluster_id, client::Client& rdecli);

}  // namespace mv::rde::adapter::mvcluster
