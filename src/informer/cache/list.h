// List is the generic list object that lister/watchers return: list metadata,
// its own kind, and the items as immutable snapshots. Handing the snapshots
// on to an informer's store copies nothing.
//
//   auto list = cache::NewList(MVBackupGVK, std::move(items));   // kind MVBackupList
//
// Not thread-safe; a List is built by one lister and read by one informer.
#pragma once

#include <memory>
#include <vector>

#include "apis/meta/group_version.h"
#include "apis/meta/object_meta.h"
#include "informer/cache/lister_watcher.h"
#include "kube/object.h"

namespace mv::informer::cache {

class List final : public kube::RuntimeObject {
 public:
  meta::ListMeta metadata;
  std::vector<ObjectPtr> Items;

  // ObjectKind
  meta::GroupVersionKind GroupVersionKind() const override { return gvk_; }
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) override { gvk_ = gvk; }

  // RuntimeObject. The JSON form is apiVersion, kind, metadata and items.
  // Reading fails: the items carry no type of their own to decode into.
  void WriteJSON(json::Writer& w) const override;
  [[nodiscard]] Result<void> ReadJSON(const json::Node& n) override;
  // Same metadata and kind; a new item sequence that refers to the same
  // (immutable) item objects.
  std::unique_ptr<kube::RuntimeObject> DeepCopyObject() const override;
  void Reset() override { *this = List(); }

 private:
  meta::GroupVersionKind gvk_;
};

// A List of `kind`'s group and version whose kind is kind's name with "List"
// appended (unless it already ends with "List"), holding `items`.
std::unique_ptr<List> NewList(const meta::GroupVersionKind& kind, std::vector<ObjectPtr> items);

}  // namespace mv::informer::cache
