#include "rde/adapter/mvinstance/mvinstance.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/group_version.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "rde/adapter/admission/admission.h"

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

// The reason of the condition that says an instance waits for its source's
// grants.
constexpr std::string_view kReasonWaitingForSourceGrants = "WaitingForSourceGrants";

}  // namespace

Client::Client(std::string cluster_id, std::string cluster_name, client::Client& rdecli, Duration watch_interval,
               std::string target_namespace, InfraIDFunc infra)
    : Base(shape::KindOf<v1alpha1::MVInstance>(v1alpha1::MVInstanceGVK, "mvInstance", "0.1.5"), rdecli,
           watch_interval),
      cluster_id_(std::move(cluster_id)),
      cluster_name_(std::move(cluster_name)),
      target_namespace_(std::move(target_namespace)),
      infra_(std::move(infra)) {
  holders_.SplitNamesakes(/*fixed_namespace=*/!provider());
}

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

std::vector<kube::Unstructured> Client::ContentObjects(const DefinedEntity& e) const {
  std::vector<kube::Unstructured> out;
  static const nlohmann::json::json_pointer kAdditional("/spec/additionalResources");
  if (!e.Entity.has_value() || !e.Entity.value().contains(kAdditional)) return out;
  const nlohmann::json& items = e.Entity.value().at(kAdditional);
  if (!items.is_array()) return out;
  const std::string ns = provider() ? meta::OrgNamespace(OrgID(e)) : target_namespace_;
  const std::string own = admission::NameKey(e, true).second;
  // The content is its tenant's: anything but text reads as absent.
  auto text = [](const nlohmann::json& j, const nlohmann::json::json_pointer& at) {
    return j.contains(at) && j.at(at).is_string() ? j.at(at).get<std::string>() : std::string();
  };
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    const std::string kind = text(item, nlohmann::json::json_pointer("/kind"));
    auto gv = meta::ParseGroupVersion(text(item, nlohmann::json::json_pointer("/apiVersion")));
    if (kind.empty() || !gv) continue;
    const std::string name = text(item, nlohmann::json::json_pointer("/metadata/name"));
    out.push_back(shape::NamedObject({gv->group, gv->version, kind}, ns, name.empty() ? own : name));
  }
  return out;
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
  return ListConverted(ctx, {.scope = std::move(scope),
                             .convert = [this](const Context& c, const std::vector<DefinedEntity>& kept) {
                               return convertListed(c, kept);
                             }});
}

Result<std::vector<ObjectPtr>> Client::convertListed(const Context& ctx, const std::vector<DefinedEntity>& kept) {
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
  std::vector<std::pair<const DefinedEntity*, std::string>> held;
  {
    std::lock_guard l(handed_mu_);
    std::erase_if(handed_, [&](const std::string& id) { return !listed.contains(id); });
    for (auto& [e, obj] : converted) {
      if (const std::string source = BasedOn(*e);
          !source.empty() && unread_sources.contains(source + OrgID(*e)) && !handed_.contains(e->ID)) {
        held.emplace_back(e, source);
        continue;
      }
      handed_.insert(e->ID);
      items.emplace_back(std::move(obj));
    }
  }
  std::set<std::string> holding;
  for (const auto& [e, source] : held) {
    noteHold(ctx, *e, source);
    holding.insert(e->ID);
  }
  endHolds(holding);
  return items;
}

void Client::noteHold(const Context& ctx, const DefinedEntity& e, const std::string& source) {
  bool begun = false;
  {
    std::lock_guard l(handed_mu_);
    auto [it, inserted] = holds_.try_emplace(e.ID, Hold{.name = e.Name, .since = std::chrono::steady_clock::now()});
    begun = inserted;
    if (it->second.noted) return;
  }
  if (begun) {
    logger_.Info("Holding back an instance until its source's grants are read", "id", e.ID, "name", e.Name, "source",
                 source);
  }
  // The condition a controller sets, which it replaces once it has the
  // instance; its transition time says since when. A restart finds it
  // written.
  const auto told = conditions_.Write(
      ctx, e,
      shape::LeftAlone(kReasonWaitingForSourceGrants,
                       "waiting for the access grants of instance " + source + ", which it is based on, to be read"));
  if (told != shape::ConditionWriter::Outcome::kWritten && told != shape::ConditionWriter::Outcome::kPresent) return;
  std::lock_guard l(handed_mu_);
  if (auto it = holds_.find(e.ID); it != holds_.end()) it->second.noted = true;
}

void Client::endHolds(const std::set<std::string>& held) {
  std::vector<std::pair<std::string, Hold>> ended;
  {
    std::lock_guard l(handed_mu_);
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (held.contains(it->first)) {
        ++it;
        continue;
      }
      ended.emplace_back(it->first, std::move(it->second));
      it = holds_.erase(it);
    }
  }
  for (const auto& [id, hold] : ended) {
    logger_.Info("No longer holding back the instance", "id", id, "name", hold.name, "held",
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hold.since));
  }
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

Result<void> Client::Create(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  auto& md = obj.GetMetadata();
  const std::string owner = Annotation(obj, kAnnotationEntityOwnerID);
  SetClusterRef(obj, cluster_id_, cluster_name_);
  // Provider lists are scoped by the infrastructure id: without it the new
  // instance would be gone from the next list.
  if (provider()) SetInfraRef(obj, infra_());
  SetMeta(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());

  // A restore's instance is made for that restore: another restore into
  // the same name is another create.
  const client::CreateKey key =
      CreateKeyFor(md.name, provider() ? shape::InfraScope(infra_()) : shape::ClusterScope(cluster_id_),
                   Annotation(obj, v1alpha1::kAnnotationRestoreID));
  auto listed = ListObjects(ctx);
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities for creation check"));
  if (auto r = CheckAbsent(obj, **listed, &key, owner); !r) return r;

  auto created = CreateEntity(ctx, key, std::move(*content), owner);
  if (!created) return Err(created.error());
  auto stored = convert(ctx, *created, true);
  // The entity exists all the same, and the retry takes it up; a success
  // without its uid would hand the caller an instance it cannot name.
  if (!stored) {
    logger_.Error(stored.error(), "Failed to convert defined entity to MVInstace");
    return Err(stored.error());
  }
  if (!*stored) return Err("failed to convert entity to object: entity " + created->ID);
  kind_.assign(obj, **stored);
  handOut(created->ID);
  Push(obj, false);
  return {};
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  const ConvertFunc converted = [this](const Context& c, const DefinedEntity& e) { return convert(c, e, true); };
  if (auto deleted = DeleteReleased(ctx, obj, &converted)) return *deleted;
  return HashCheckedUpdate(ctx, obj, converted);
}

}  // namespace mv::rde::adapter::mvinstance
