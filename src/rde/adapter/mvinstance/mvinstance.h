// The MVInstance adapter: instances as entities of type
// "urn:pellix:type:zorvane:mvInstance:0.1.5". Tenant role: the entities that
// carry this cluster's id, in the workloads namespace, duplicates by name
// marked "tzl-mv-meta/conflict" (the holder of a name is the one its record
// names, shape::NameHolders::KeepHolders).
// Provider role (an infrastructure id
// source): those of the current infrastructure, each in its organisation's
// namespace, duplicates per organisation; nothing while the id is unknown.
//
// Create stamps the cluster (and in the provider role the infrastructure)
// reference and hands the entity to the user named by
// "tzl-mv-meta/entity-owner-id"; Update is hash-checked and deletes the
// entity once the object is being deleted and has no finalizers left;
// Delete is not supported. Lists read the grants of instances others are
// based on; one whose grants cannot be read stops no list (Base::ApplyView),
// and an instance based on it waits until they are read unless a list gave
// it already. Such a wait is logged once when it begins and once when it
// ends, and its tenant sees it in the instance's status: the condition
// "ReconcileSucceeded" False, reason "WaitingForSourceGrants", saying since
// when and for which source, written once per wait (the controller replaces
// it once it has the instance). Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "rde/adapter/shape/shape.h"

namespace mv::rde::adapter::mvinstance {

using shape::InfraIDFunc;

using shape::DefinedEntity;
using shape::ObjectPtr;

class Client final : public shape::Base {
 public:
  // `infra` unset: the tenant role. `rdecli` must outlive the adapter.
  Client(std::string cluster_id, std::string cluster_name, client::Client& rdecli, Duration watch_interval,
         std::string target_namespace, InfraIDFunc infra);

  // adapter::Client
  Result<void> Create(const Context& ctx, kube::Object& obj) override;
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 protected:
  // shape::Base: the additional resources its content names (a
  // DatabaseConfig among them), in the instance's namespace.
  std::vector<kube::Unstructured> ContentObjects(const DefinedEntity& e) const override;

 private:
  bool provider() const { return static_cast<bool>(infra_); }
  // One instance entity as an object, with its full-control users when
  // `with_grants`; `unread` and `view_failed` as Base::Convert has them.
  Result<std::unique_ptr<kube::Object>> convert(const Context& ctx, const DefinedEntity& e, bool with_grants,
                                                shape::Unread unread = shape::Unread::kKeep,
                                                bool* view_failed = nullptr);
  // The list's conversion of the entities it kept (ListSteps::convert):
  // each with its full-control users when another instance is based on it,
  // and held back while its source's grants cannot be read.
  Result<std::vector<ObjectPtr>> convertListed(const Context& ctx, const std::vector<DefinedEntity>& kept);
  bool handedOut(const std::string& id);
  void handOut(const std::string& id);
  // `e` is held back for the grants of `source`: logged when the hold
  // begins, and the condition written into its status unless it carries it.
  // A failed write is tried again by the next list.
  void noteHold(const Context& ctx, const DefinedEntity& e, const std::string& source);
  // The holds of entities not in `held` are over: each logged once.
  void endHolds(const std::set<std::string>& held);

  const std::string cluster_id_;
  const std::string cluster_name_;
  const std::string target_namespace_;
  const InfraIDFunc infra_;

  std::mutex handed_mu_;  // guards the fields below
  // The entities this adapter's lists and pushes gave as objects, pruned to
  // those listed. Leaving one of them out of a list would read as its
  // deletion.
  std::set<std::string> handed_;
  // The instances held back now, by entity id.
  struct Hold {
    std::string name;
    std::chrono::steady_clock::time_point since;
    bool noted = false;  // its status says so
  };
  std::map<std::string, Hold> holds_;
};

std::shared_ptr<Client> New(std::string cluster_id, std::string cluster_name, client::Client& rdecli,
                            Duration watch_interval, std::string target_namespace, InfraIDFunc infra = {});

// The cluster objects whose controller record seeds who holds an
// instance's name (Base::SetNameRecords): the main engine resource of each
// driver, in `ns` (the tenant role's workloads namespace), or with `ns`
// empty in the organisation's namespace (the provider role's BXR cluster).
shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns);

}  // namespace mv::rde::adapter::mvinstance
