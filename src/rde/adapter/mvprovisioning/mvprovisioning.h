// The MVProvisioning adapter: provisionings as entities of type
// "urn:pellix:type:zorvane:mvProvisioning:0.1.2", scoped by this cluster's
// id in both roles, every one in the system namespace. Only the operator's
// own are taken, by the platform's record: the session user's, in the
// provider role also the organisation "System"'s, and one of the session's
// organisation that the operator's record of its name holds, whoever of the
// organisation created it (a session user changed); another user's is told
// so in its status. Of those one holds a name (shape::NameHolders::KeepHolders).
// The platform's lists carry the entities' masked secure values; the
// informer's list and the watcher fetch the full form of those marked
// "tzl-mv-meta/secure" (shape::Base::List).
//
// Create stamps the cluster id (no name) and gives the tenant organisation
// read access; Update is hash-checked and never deletes; Delete removes the
// entity whatever its finalizers. Safe for concurrent use.
#pragma once

#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvprovisioning {

using shape::DefinedEntity;
using shape::ObjectPtr;

class Client final : public shape::Base {
 public:
  // `tenant_org_id` empty: the provider role (no grants). `rdecli` must
  // outlive the adapter.
  Client(std::string cluster_id, std::string tenant_org_id, client::Client& rdecli, Duration watch_interval,
         std::string target_namespace);

  // adapter::Client
  Result<void> Create(const Context& ctx, kube::Object& obj) override;
  Result<void> Delete(const Context& ctx, const kube::Object& obj) override;
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 private:
  // The tenant organisation's read grant on entity `id`, made when missing.
  [[nodiscard]] Result<void> ensureGrant(const Context& ctx, const std::string& id, const std::string& name);
  Result<std::unique_ptr<kube::Object>> convert(const Context& ctx, const DefinedEntity& e) {
    return Convert(ctx, e, shape::View::kNone, target_namespace_);
  }

  const std::string cluster_id_;
  const std::string tenant_org_id_;
  const std::string target_namespace_;
};

std::shared_ptr<Client> New(std::string cluster_id, std::string tenant_org_id, client::Client& rdecli,
                            Duration watch_interval, std::string target_namespace);

}  // namespace mv::rde::adapter::mvprovisioning
