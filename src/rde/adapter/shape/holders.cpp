/*
 * Collects the UIDs that cluster objects record as their controller, and builds the bare objects
 * that say where to look. PerDriver returns a function that asks each registered driver for such
 * an object; NamedObject sets a name and PrefixedObjects a generateName, and Controllers chooses
 * between Get and List by which is set. Bind has to store a reader first, or Controllers returns
 * an error.
 */
#include "rde/adapter/shape/holders.h"

#include <utility>

#include "apis/meta/annotations.h"
#include "apis/meta/owner_annotation.h"
#include "client/errors.h"

namespace mv::rde::adapter::shape {

Result<std::set<std::string>> ClusterRecords::Controllers(const Context& ctx, const meta::GroupKind& owner,
                                                          const std::vector<kube::Unstructured>& objects) const {
  // Loaded once, so the null check holds for every read of this call.
  runtime::Reader* reader = reader_.load();
  if (reader == nullptr) return Err("the cluster objects cannot be read yet");
  std::set<std::string> uids;
  auto record = [&](const meta::ObjectMeta& md) {
    const std::optional<meta::OwnerReference> ref = meta::AnnotatedController(md);
    if (!ref || ref->uid.empty() || ref->kind != owner.kind) return;
    // Only the group is compared, so a record written under another API version of the owner's
    // group still counts.
    auto gv = meta::ParseGroupVersion(ref->api_version);
    if (gv && gv->group == owner.group) uids.insert(ref->uid);
  };
  for (const kube::Unstructured& want : objects) {
    const meta::GroupVersionKind gvk = want.GroupVersionKind();
    const auto& md = want.GetMetadata();
    if (md.name.empty() && !md.generate_name.empty()) {
      kube::UnstructuredList got(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
      if (auto r = reader->List(ctx, got, {.namespace_ = md.namespace_}); !r) {
        if (runtime::IsNoMatchError(r.error())) continue;
        return Err(Wrap(r.error(), "failed to list " + gvk.kind + " " + md.namespace_ + "/" + md.generate_name + "*"));
      }
      for (const kube::Unstructured& item : got.items) {
        // The list covers the whole namespace, so the prefix is matched here: "pkg.a." takes
        // "pkg.a.1" but not "pkg.ab.1".
        if (item.GetMetadata().name.starts_with(md.generate_name)) record(item.GetMetadata());
      }
      continue;
    }
    kube::Unstructured got(gvk);
    if (auto r = reader->Get(ctx, {md.namespace_, md.name}, got); !r) {
      if (IsNotFound(r.error()) || runtime::IsNoMatchError(r.error())) continue;
      return Err(Wrap(r.error(), "failed to read " + gvk.kind + " " + md.namespace_ + "/" + md.name));
    }
    record(got.GetMetadata());
  }
  return uids;
}

kube::Unstructured NamedObject(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  kube::Unstructured u(gvk);
  u.GetMetadata().namespace_ = ns;
  u.GetMetadata().name = name;
  return u;
}

kube::Unstructured PrefixedObjects(const meta::GroupVersionKind& gvk, const std::string& ns, const std::string& prefix) {
  kube::Unstructured u(gvk);
  u.GetMetadata().namespace_ = ns;
  // The name stays empty, which is what sends Controllers to its List branch.
  u.GetMetadata().generate_name = prefix;
  return u;
}

NamedObjectsFunc PerDriver(const maravels::core::Registry& drivers, std::string ns, DriverObjectFunc one) {
  return [&drivers, ns = std::move(ns), one = std::move(one)](const std::string& name, const std::string& org_id) {
    const std::string in = ns.empty() ? meta::OrgNamespace(org_id) : ns;
    std::vector<kube::Unstructured> out;
    for (const maravels::core::Solution* d : drivers.List()) {
      if (d == nullptr) continue;
      std::optional<kube::Unstructured> obj = one(*d, in, name);
      // An object with an empty kind could not be looked up, so it is dropped like nullopt.
      if (obj && !obj->GroupVersionKind().kind.empty()) out.push_back(std::move(*obj));
    }
    return out;
  };
}

}  // namespace mv::rde::adapter::shape
