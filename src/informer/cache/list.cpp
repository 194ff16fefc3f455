/*
 * Builds a list object from a kind and a set of items, and writes it out as JSON. Encoding works
 * from the stored kind and never changes the list, while decoding always returns an error.
 */
#include "informer/cache/list.h"

#include "com/json.h"

namespace mv::informer::cache {

void List::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (const std::string api_version = gvk_.APIVersion(); !api_version.empty()) {
    w.Key("apiVersion");
    w.String(api_version);
  }
  if (!gvk_.kind.empty()) {
    w.Key("kind");
    w.String(gvk_.kind);
  }
  w.Key("metadata");
  EncodeJSON(w, metadata);
  w.Key("items");
  w.BeginArray();
  for (const ObjectPtr& item : Items) {
    if (item) {
      item->WriteJSON(w);
    } else {
      // A null item still takes its place in the array, so the output has as many entries as
      // Items.
      w.Null();
    }
  }
  w.EndArray();
  w.EndObject();
}

Result<void> List::ReadJSON(const json::Node&) {
  return Err("cannot decode a generic list: its items have no type to decode into");
}

std::unique_ptr<kube::RuntimeObject> List::DeepCopyObject() const { return std::make_unique<List>(*this); }

std::unique_ptr<List> NewList(const meta::GroupVersionKind& kind, std::vector<ObjectPtr> items) {
  auto list = std::make_unique<List>();
  meta::GroupVersionKind gvk = kind;
  // "MVBackup" becomes "MVBackupList", while "MVBackupList" stays as it is.
  if (!gvk.kind.ends_with("List")) gvk.kind += "List";
  list->SetGroupVersionKind(gvk);
  list->Items = std::move(items);
  return list;
}

}  // namespace mv::informer::cache
