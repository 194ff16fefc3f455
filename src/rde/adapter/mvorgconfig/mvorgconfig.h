// The MVOrgConfig adapter: organisation configurations as entities of type
// "urn:pellix:type:zorvane:mvOrgConfig:0.1.3". Tenant role (no
// infrastructure id source): the entities without "tzl-mv-meta/infra-id",
// in the namespace their content names, same-named ones split by name; the
// informer's list and the watcher hand over the stored full form of those
// marked "tzl-mv-meta/secure" (shape::Base::List). A configuration steers
// objects its organisation's instances of its maravel type share, so one
// holds each (organisation, maravel type) (shape::Holdings, table
// "mvorgconfig-types"); another of the same is left out and told so.
// Provider role: those of the current infrastructure (nothing while it is
// unknown) that the platform records as the session user's (the operator
// writes them; another owner's entity of the type is none), split per
// organisation; an entity of the organisation "System" is placed in the
// system namespace with its published organisations, any other in its
// organisation's namespace.
//
// Create chooses the tenant context and the organisation given read access
// from the object's namespace (the system namespace:
// "tzl-mv-meta-internal/tenant-org-id", no context; any other:
// "tzl-mv-meta/org-id" for both). Update grants read access to
// "tzl-mv-meta-internal/tenant-org-id" when set, then writes hash-checked
// under the read's ETag, so writers sharing a configuration meet a Conflict
// instead of overwriting each other. Delete is not supported. Safe for
// concurrent use.
#pragma once

#include <string>

#include "apis/meta/annotations.h"
#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvorgconfig {

using shape::DefinedEntity;

// The annotation asking Create and Update for a tenant's read grant.
using meta::kAnnotationTenantOrgID;
// The platform's filter on the owner an entity's record names.
inline constexpr std::string_view kFilterOwner = "owner.id";

class Client final : public shape::Base {
 public:
  // `infra` unset: the tenant role. `rdecli` must outlive the adapter.
  // `cluster_id`: stamped on what the provider role writes, so that the
  // stale-entity clean-up can tell this cluster's configurations (empty:
  // none stamped).
  Client(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra, std::string system_namespace,
         std::string cluster_id = "");

  // Lets the objects a configuration steers seed who holds the
  // organisation's settings of a maravel type that several configurations
  // want and nobody holds yet (records lost, or a cluster that ran before
  // them): `objects` gives those of a type (its name), `records` reads the
  // controller records the configuration controller wrote on them. Only the
  // tenant role holds types. Set once, before the first list.
  void SetTypeRecords(std::shared_ptr<const shape::ClusterRecords> records, shape::NamedObjectsFunc objects);

  // adapter::Client
  Result<void> Create(const Context& ctx, kube::Object& obj) override;
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 private:
  bool provider() const { return static_cast<bool>(infra_); }
  Result<std::unique_ptr<kube::Object>> convert(const Context& ctx, const DefinedEntity& e);
  // A read-only membership grant of `org` on entity `id`. With `once`, none
  // when `org` holds it already: a writer of a stale copy asks again.
  [[nodiscard]] Result<void> grantRead(const Context& ctx, const std::string& id, const std::string& name,
                                       const std::string& org, bool once = false);

  // The provider role's list and create scope: infrastructure `infra_id`'s
  // configurations of the session's user.
  tzlclient::FilterMap providerScope(const std::string& infra_id) const;
  // The provider role's references on a configuration about to be written.
  void stampProvider(kube::Object& obj) const;

  const shape::InfraIDFunc infra_;
  const std::string system_namespace_;
  const std::string cluster_id_;
  shape::Holdings* types_ = nullptr;  // the tenant role's; set in the constructor
};

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra,
                            std::string system_namespace, std::string cluster_id = "");

}  // namespace mv::rde::adapter::mvorgconfig
