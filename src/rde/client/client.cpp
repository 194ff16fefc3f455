#include "rde/client/client.h"

#include "com/log/log.h"
#include "tzlclient/session.h"

namespace mv::rde::client {

namespace {

class SessionClient final : public Client {
 public:
  explicit SessionClient(tzlclient::Session& s) : s_(s) {}

  // Client
  Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& type,
                                          const DefinedEntity& de) override {
    return s_.CreateDefinedEntity(ctx, type, de);
  }
  Result<std::string> CreateDefinedEntityWithTenantContext(const Context& ctx, const std::string& type,
                                                           const DefinedEntity& de,
                                                           const std::string& org_id) override {
    return s_.CreateDefinedEntityWithTenantContext(ctx, type, de, org_id);
  }
  Result<AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                       const std::string& grant_type,
                                                       const std::string& access_level_id,
                                                       const std::string& member_id) override {
    return s_.CreateEntityAccessControlGrant(ctx, id, grant_type, access_level_id, member_id);
  }
  Result<void> DeleteDefinedEntity(const Context& ctx, const std::string& id) override {
    return s_.DeleteDefinedEntity(ctx, id);
  }
  Result<std::string> GetUXTPID(const Context& ctx) override { return s_.GetUXTPID(ctx); }
  Result<DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
    return s_.GetDefinedEntity(ctx, id);
  }
  Result<std::vector<AccessControl>> GetEntityAccessControlGrants(const Context& ctx,
                                                                  const std::string& id) override {
    return s_.GetEntityAccessControlGrants(ctx, id);
  }
  Result<TaskResult> InvokeDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                 const std::string& behavior, Duration interval,
                                                 Duration timeout) override {
    auto r = s_.InvokeDefinedEntityBehavior(ctx, id, behavior, interval, timeout);
    if (!r) return Err(r.error());
    return r->value_or(TaskResult{});
  }
  Result<std::vector<DefinedEntity>> ListDefinedEntities(const Context& ctx, const std::string& type,
                                                         const tzlclient::FilterMap& filters) override {
    return s_.ListDefinedEntities(ctx, type, filters);
  }
  Result<std::vector<tzlclient::OrgVDC>> ListVDCs(const Context& ctx, const tzlclient::FilterMap& filters) override {
    return s_.ListVDCs(ctx, filters);
  }
  Reference Org() const override { return s_.Org(); }
  Result<DefinedEntity> ResolveDefinedEntity(const Context& ctx, const std::string& id) override {
    return s_.ResolveDefinedEntity(ctx, id);
  }
  Reference Site() const override { return s_.Site(); }
  std::string TenantContext() const override { return s_.TenantContext(); }
  Result<DefinedEntity> UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de) override {
    return s_.UpdateDefinedEntity(ctx, de);
  }
  Reference User() const override { return s_.User(); }

 private:
  tzlclient::Session& s_;
};

Result<DefinedEntity> createAndResolve(const Context& ctx, Client& cli, const std::string& type,
                                       const DefinedEntity& de, const std::string& org_id,
                                       DefinedEntity* rejected) {
  auto id = org_id.empty() ? cli.CreateDefinedEntity(ctx, type, de)
                           : cli.CreateDefinedEntityWithTenantContext(ctx, type, de, org_id);
  if (!id) return Err(Wrap(id.error(), "failed to create entity"));
  auto resolved = cli.ResolveDefinedEntity(ctx, *id);
  if (!resolved) return Err(Wrap(resolved.error(), "failed to resolve entity"));
  DefinedEntity out = std::move(*resolved);
  out.Name = de.Name;
  const Reference user = cli.User();
  out.Owner = Reference{user.ID, user.Name};
  if (!org_id.empty()) {
    out.Org = Reference{org_id, ""};
  } else if (const std::string tenant = cli.TenantContext(); !tenant.empty()) {
    out.Org = Reference{tenant, ""};
  } else {
    const Reference org = cli.Org();
    out.Org = Reference{org.ID, org.Name};
  }
  out.EntityType = type;
  if (out.EntityState == tzlclient::kEntityStateResolved) return out;

  // An entity whose content the type's schema refuses is of no use; left in
  // place, every retry of the create would leave another one behind.
  if (auto r = cli.DeleteDefinedEntity(ctx, out.ID); !r) {
    log::Log.WithName("rdeclient").Error(r.error(), "Failed to delete unresolved entity", "id", out.ID, "name",
                                         out.Name);
  }
  Error err = Error::New("failed to resolve entity, invalid schema: " + out.Message);
  if (rejected != nullptr) *rejected = std::move(out);
  return Err(std::move(err));
}

}  // namespace

std::unique_ptr<Client> NewSessionClient(tzlclient::Session& session) {
  return std::make_unique<SessionClient>(session);
}

Result<DefinedEntity> CreateAndResolveDefinedEntity(const Context& ctx, Client& cli, const std::string& type,
                                                   const DefinedEntity& de, DefinedEntity* rejected) {
  return createAndResolve(ctx, cli, type, de, "", rejected);
}

Result<DefinedEntity> CreateAndResolveDefinedEntityWithTenantContext(const Context& ctx, Client& cli,
                                                                     const std::string& type,
                                                                     const DefinedEntity& de,
                                                                     const std::string& org_id,
                                                                     DefinedEntity* rejected) {
  return createAndResolve(ctx, cli, type, de, org_id, rejected);
}

}  // namespace mv::rde::client
