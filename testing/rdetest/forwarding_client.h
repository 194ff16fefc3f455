// An entity client that hands every call to another one, for tests that
// change or observe a few (override them and call the base).
#pragma once

#include "rde/client/client.h"

namespace mv::rdetest {

// Each override passes its arguments to the wrapped client unchanged and returns that client's
// result, errors included, so a subclass overrides just the calls its test cares about. Dispatch
// goes one way: when the wrapped client calls one of its own methods internally, that call does
// not come back through this object, and a subclass's override does not see it.
class ForwardingClient : public rde::client::Client {
 public:
  // Keeps a reference and takes no ownership, so `to` must outlive this object.
  explicit ForwardingClient(rde::client::Client& to) : to_(to) {}

  Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& type,
                                          const rde::client::DefinedEntity& de) override {
    return to_.CreateDefinedEntity(ctx, type, de);
  }
  // Forwarded separately from CreateDefinedEntity, so a test that counts or fails creations has to
  // override both.
  Result<std::string> CreateDefinedEntityWithTenantContext(const Context& ctx, const std::string& type,
                                                           const rde::client::DefinedEntity& de,
                                                           const std::string& org_id) override {
    return to_.CreateDefinedEntityWithTenantContext(ctx, type, de, org_id);
  }
  // The four arguments after the context are all strings, so the compiler cannot catch a swap; an
  // override that calls the base must keep the order id, grant type, access level, member.
  Result<rde::client::AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                                    const std::string& grant_type,
                                                                    const std::string& access_level_id,
                                                                    const std::string& member_id) override {
    return to_.CreateEntityAccessControlGrant(ctx, id, grant_type, access_level_id, member_id);
  }
  Result<void> DeleteDefinedEntity(const Context& ctx, const std::string& id) override {
    return to_.DeleteDefinedEntity(ctx, id);
  }
  Result<std::string> GetUXTPID(const Context& ctx) override { return to_.GetUXTPID(ctx); }
  Result<rde::client::DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
    return to_.GetDefinedEntity(ctx, id);
  }
  Result<std::vector<rde::client::AccessControl>> GetEntityAccessControlGrants(const Context& ctx,
                                                                               const std::string& id) override {
    return to_.GetEntityAccessControlGrants(ctx, id);
  }
  // Not built from StartDefinedEntityBehavior and GetTask here, so overriding those two leaves
  // this call untouched. `interval` comes before `timeout` and both are a Duration, so swapped
  // arguments would still compile.
  Result<rde::client::TaskResult> InvokeDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                              const std::string& behavior, Duration interval,
                                                              Duration timeout) override {
    return to_.InvokeDefinedEntityBehavior(ctx, id, behavior, interval, timeout);
  }
  Result<std::string> StartDefinedEntityBehavior(const Context& ctx, const std::string& id,
                                                 const std::string& behavior) override {
    return to_.StartDefinedEntityBehavior(ctx, id, behavior);
  }
  Result<rde::client::Task> GetTask(const Context& ctx, const std::string& id) override { return to_.GetTask(ctx, id); }
  Result<std::vector<rde::client::DefinedEntity>> ListDefinedEntities(const Context& ctx, const std::string& type,
                                                                      const tzlclient::FilterMap& filters) override {
    return to_.ListDefinedEntities(ctx, type, filters);
  }
  Result<std::vector<tzlclient::OrgVDC>> ListVDCs(const Context& ctx, const tzlclient::FilterMap& filters) override {
    return to_.ListVDCs(ctx, filters);
  }
  // Asked of the wrapped client at each call, not copied at construction, so this object holds no
  // value that could go stale.
  rde::client::Reference Org() const override { return to_.Org(); }
  Result<rde::client::DefinedEntity> ResolveDefinedEntity(const Context& ctx, const std::string& id) override {
    return to_.ResolveDefinedEntity(ctx, id);
  }
  rde::client::Reference Site() const override { return to_.Site(); }
  std::string TenantContext() const override { return to_.TenantContext(); }
  Result<rde::client::DefinedEntity> UpdateDefinedEntity(const Context& ctx,
                                                         const rde::client::DefinedEntity& de) override {
    return to_.UpdateDefinedEntity(ctx, de);
  }
  rde::client::Reference User() const override { return to_.User(); }
  // Reports the wrapped client's limit; time that an override spends waiting is not reflected in
  // it.
  Duration Timeout() const override { return to_.Timeout(); }

 private:
  rde::client::Client& to_;
};

}  // namespace mv::rdetest
