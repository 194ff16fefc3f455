/*
 * Supplies the shared behaviour of the object model on top of the few operations each kind
 * implements. Text and tree conversions all lead to the kind's own WriteJSON and ReadJSON, and the
 * optional fast paths decline by default.
 */
#include "kube/object.h"

#include <nlohmann/json.hpp>

#include "com/json.h"
#include "com/json_value.h"
#include "kube/typed_object.h"

namespace mv::kube {

Result<std::string> RuntimeObject::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  return std::move(w).Finish();
}

Result<void> RuntimeObject::UnmarshalJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Err(doc.error());
  // The nodes are read while the parsed document is still alive in this scope.
  return ReadJSON(doc->root());
}

// Goes through the text on purpose: the tree then matches MarshalJSON exactly, at the cost of one
// write and one parse.
Result<nlohmann::json> RuntimeObject::ToValue() const {
  auto text = MarshalJSON();
  if (!text) return Err(text.error());
  return json::ParseToValue(*text);
}

Result<void> RuntimeObject::FromValue(const nlohmann::json& value) { return ReadJSON(json::Node(value)); }

// Returning false without touching anything sends the caller to the general path, so a kind
// overrides these only to be faster.
bool RuntimeObject::ReplaceFromJSON(std::string_view) { return false; }
bool RuntimeObject::MoveInto(RuntimeObject&) { return false; }
bool ObjectList::AppendPageFromJSON(std::string_view) { return false; }
void ObjectList::Reserve(size_t) {}

void ObjectList::TakeItems(std::vector<std::shared_ptr<const Object>>& out) {
  out.reserve(out.size() + Len());
  // Items are cloned before the list is cleared, so the snapshots do not depend on the list's
  // storage. Entries already in the output stay in front.
  for (size_t i = 0; i < Len(); ++i) out.push_back(At(i).Clone());
  ClearItems();
}

std::string NamespacedName(const Object& obj) {
  const auto& m = obj.GetMetadata();
  if (m.namespace_.empty()) return m.name;
  return m.namespace_ + "/" + m.name;
}

namespace detail {
Error WrongItemType(const Object& item, const ObjectList& list) {
  return Error::New("cannot add an object of kind " + item.GroupVersionKind().String() + " to a list of kind " +
                    list.GroupVersionKind().String());
}
}  // namespace detail

}  // namespace mv::kube
