#include "rde/adapter/shape/holders.h"

#include <utility>

#include "apis/meta/annotations.h"
#include "apis/meta/owner_annotation.h"
#include "client/errors.h"

namespace mv::rde::adapter::shape {

Result<std::set<std::string>> ClusterRecords::Controllers(const Context& ctx, const meta::GroupKind& owner,
                                                          const std::vector<kube::Unstructured>& objects) const {
  runtime::Reader* reader = reader_.load();
  if (reader == nullptr) return Err("the cluster objects cannot be read yet");
  std::set<std::string> uids;
  for (const kube::Unstructured& want : objects) {
    kube::Unstructured got(want.GroupVersionKind());
    const auto& md = want.GetMetadata();
    if (auto r = reader->Get(ctx, {md.namespace_, md.name}, got); !r) {
      if (IsNotFound(r.error()) || runtime::IsNoMatchError(r.error())) continue;
      return Err(Wrap(r.error(), "failed to read " + want.GroupVersionKind().kind + " " + md.namespace_ + "/" + md.name));
    }
    const std::optional<meta::OwnerReference> ref = meta::AnnotatedController(got.GetMetadata());
    if (!ref || ref->uid.empty() || ref->kind != owner.kind) continue;
    auto gv = meta::ParseGroupVersion(ref->api_version);
    if (!gv || gv->group != owner.group) continue;
    uids.insert(ref->uid);
  }
  return uids;
}

kube::Unstructured NamedObject(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  kube::Unstructured u(gvk);
  u.GetMetadata().namespace_ = ns;
  u.GetMetadata().name = name;
  return u;
}

NamedObjectsFunc PerDriver(const maravels::core::Registry& drivers, std::string ns, DriverObjectFunc one) {
  return [&drivers, ns = std::move(ns), one = std::move(one)](const std::string& name, const std::string& org_id) {
    const std::string in = ns.empty() ? meta::OrgNamespace(org_id) : ns;
    std::vector<kube::Unstructured> out;
    for (const maravels::core::Solution* d : drivers.List()) {
      if (d == nullptr) continue;
      std::optional<kube::Unstructured> obj = one(*d, in, name);
      if (obj && !obj->GroupVersionKind().kind.empty()) out.push_back(std::move(*obj));
    }
    return out;
  };
}

}  // namespace mv::rde::adapter::shape
