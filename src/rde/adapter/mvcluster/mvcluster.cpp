#include "rde/adapter/mvcluster/mvcluster.h"

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/cluster.h"

namespace mv::rde::adapter::mvcluster {

namespace v1alpha1 = pellix::v1alpha1;

namespace {

// The content without its object hash, which follows from the rest.
nlohmann::json WithoutHash(nlohmann::json content) {
  if (content.is_object() && content.contains("metadata") && content["metadata"].is_object()) {
    auto& md = content["metadata"];
    if (md.contains("annotations") && md["annotations"].is_object()) {
      md["annotations"].erase(std::string(kAnnotationObjectHash));
    }
  }
  return content;
}

}  // namespace

Client::Client(std::string cluster_id, client::Client& rdecli)
    : Base(shape::KindOf<v1alpha1::MVCluster>(v1alpha1::MVClusterGVK, "mvCluster", "0.1.2"), rdecli, Duration{}),
      cluster_id_(std::move(cluster_id)) {}

std::shared_ptr<Client> New(std::string cluster_id, client::Client& rdecli) {
  return std::make_shared<Client>(std::move(cluster_id), rdecli);
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  return ListConverted(ctx, {.scope = shape::ClusterScope(cluster_id_)});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context&,
                                                                        const informer::cache::ListOptions&) {
  return NewSilentWatch();
}

Result<void> Client::Update(const Context& ctx, kube::Object& obj) {
  if (auto r = TypeGuard(obj); !r) return r;
  SetMeta(obj);
  auto content = Content(obj);
  if (!content) return Err(content.error());
  const auto& md = obj.GetMetadata();
  // The status controller rewrites the object on every pass from a cache
  // that this kind's silent watch never refreshes: only a change is written,
  // and only over the state it was compared with.
  auto latest = rdecli_.GetDefinedEntity(ctx, md.uid);
  if (!latest) return Err(TZLError(md.uid, md.name, latest.error(), Access::kRead));
  if (latest->Entity.has_value() && WithoutHash(latest->Entity.value()) == WithoutHash(*content)) return {};
  client::DefinedEntity rec;
  rec.ID = md.uid;
  rec.Name = md.name;
  rec.EntityType = kind_.write_type;
  rec.Entity = tzlclient::JSONObject(std::move(*content));
  rec.SetETag(latest->ETag());
  if (auto u = rdecli_.UpdateDefinedEntity(ctx, rec); !u) {
    return Err(TZLError(md.uid, md.name, u.error(), Access::kWrite));
  }
  return {};
}

}  // namespace mv::rde::adapter::mvcluster
