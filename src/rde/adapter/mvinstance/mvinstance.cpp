#include "rde/adapter/mvinstance/mvinstance.h"

#include <set>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"

namespace mv::rde::adapter::mvinstance {

namespace v1alpha1 = pellix::v1alpha1;

namespace {

// The name of the instance an entity's content is based on; "" when none.
std::string BasedOn(const DefinedEntity& e) {
  if (!e.Entity.has_value()) return "";
  static const nlohmann::json::json_pointer kPath("/spec/resource/spec/basedOn/cluster/name");
  const nlohmann::json& c = e.Entity.value();
  return c.contains(kPath) && c[kPath].is_string() ? c[kPath].get<std::string>() : "";
}

std::string OrgID(const DefinedEntity& e) { return e.Org ? e.Org->ID : ""; }

}  // namespace

Client::Client(std::string cluster_id, std::string cluster_name, client::Client& rdecli, Duration watch_interval,
               std::string target_namespace, InfraIDFunc infra)
    : Base(shape::KindOf<v1alpha1::MVInstance>(v1alpha1::MVInstanceGVK, "mvInstance", "0.1.5"), rdecli,
           watch_interval),
      cluster_id_(std::move(cluster_id)),
      cluster_name_(std::move(cluster_name)),
      target_namespace_(std::move(target_namespace)),
      infra_(std::move(infra)) {}

std::shared_ptr<Client> New(std::string cluster_id, std::string cluster_name, client::Client& rdecli,
                            Duration watch_interval, std::string target_namespace, InfraIDFunc infra) {
  return std::make_shared<Client>(std::move(cluster_id), std::move(cluster_name), rdecli, watch_interval,
                                  std::move(target_namespace), std::move(infra));
}

shape::NamedObjectsFunc NamedObjects(const maravels::core::Registry& drivers, std::string ns) {
  return shape::PerDriver(drivers, std::move(ns),
                          [](const maravels::core::Solution& d, const std::string& in,
                             const std::string& name) -> std::optional<kube::Unstructured> {
                            return shape::NamedObject(d.MainGVK(), in, name);
                          });
}

Result<std::unique_ptr<kube::Object>> Client::convert(const Context& ctx, const DefinedEntity& e, bool with_grants,
                                                      shape::Unread unread, bool* view_failed) {
  const std::string ns = provider() ? meta::OrgNamespace(OrgID(e)) : target_namespace_;
  return Convert(ctx, e, with_grants ? shape::View::kFullControlUsers : shape::View::kNone, ns, unread, view_failed);
}

bool Client::handedOut(const std::string& id) {
  std::lock_guard l(handed_mu_);
  return handed_.contains(id);
}

void Client::handOut(const std::string& id) {
  std::lock_guard l(handed_mu_);
  handed_.insert(id);
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  tzlclient::FilterMap scope;
  if (provider()) {
    const std::string infra_id = infra_();
    if (infra_id.empty()) return MakeList({});
    scope = shape::InfraScope(infra_id);
  } else {
    scope = shape::ClusterScope(cluster_id_);
  }
  auto entities = ListEntities(ctx, std::move(scope));
  if (!entities) return Err(entities.error());
  const std::vector<DefinedEntity> kept = KeepHolders(ctx, std::move(*entities), !provider());

  // Grants are read only for instances that another instance of their
  // organisation is based on: one request each, cached.
  std::set<std::string> based_on;
  for (const auto& e : kept) {
    if (std::string name = BasedOn(e); !name.empty()) based_on.insert(name + OrgID(e));
  }
  // A source whose grants cannot be read is kept if it was handed out
  // before (without full-control users), else left out; an instance based on
  // it that was not handed out yet waits with it, so that a restore is
  // checked against grants that were read, never refused for want of them.
  std::set<std::string> unread_sources;
  std::vector<std::pair<const DefinedEntity*, std::unique_ptr<kube::Object>>> converted;
  converted.reserve(kept.size());
  for (const auto& e : kept) {
    const std::string key = e.Name + OrgID(e);
    bool failed = false;
    auto obj = convert(ctx, e, based_on.contains(key),
                       handedOut(e.ID) ? shape::Unread::kKeep : shape::Unread::kLeaveOut, &failed);
    if (!obj) return Err(obj.error());
    if (failed) unread_sources.insert(key);
    if (*obj) converted.emplace_back(&e, std::move(*obj));
  }
  std::set<std::string> listed;
  for (const auto& e : kept) listed.insert(e.ID);
  std::vector<ObjectPtr> items;
  items.reserve(converted.size());
  std::lock_guard l(handed_mu_);
  std::erase_if(handed_, [&](const std::string& id) { return !listed.contains(id); });
  for (auto& [e, obj] : converted) {
    if (const std::string source = BasedOn(*e);
        !source.empty() && unread_sources.contains(source + OrgID(*e)) && !handed_.contains(e->ID)) {
      logger_.V(1).Info("Holding back an instance until its source's grants are read", "id", e->ID, "name", e->Name,
                        "source", source);
      continue;
    }
    handed_.insert(e->ID);
    items.emplace_back(std::move(obj));
  }
  return MakeList(std::move(items));
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  auto& md = obj.GetMetadata();
  auto owner_it = md.annotations.find(std::string(kAnnotationEntityOwnerID));
  const std::string owner = owner_it == md.annotations.end() ? "" : owner_it->second;
  SetClusterRef(obj, cluster_id_, cluster_name_);
  // Provider lists are scoped by the infrastructure id: without it the new
  // instance would be gone from the next list.
  if (provider()) SetInfraRef(obj, infra_());
  SetMeta(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());

  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  if (auto r = CheckAbsent(obj, **listed); !r) return r;

  auto created = CreateEntity(ctx, md.name, std::move(*content),
                              provider() ? shape::InfraScope(infra_()) : shape::ClusterScope(cluster_id_), owner);
  if (!created) return Err(created.error());
  auto stored = convert(ctx, *created, true);
  if (!stored) {
    logger_.Error(stored.error(), "Failed to convert defined entity to MVInstace");
  } else if (*stored) {
    kind_.assign(obj, **stored);
    handOut(created->ID);
    Push(obj, false);
  }
  return {};
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  if (auto deleted = DeleteReleased(ctx, obj)) return *deleted;
  return HashCheckedUpdate(ctx, obj, [this](const Context& c, const DefinedEntity& e) { return convert(c, e, true); });
}

}  // namespace mv::rde::adapter::mvinstance
