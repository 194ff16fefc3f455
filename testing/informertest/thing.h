// Thing is a small typed kind for the informer library's tests: metadata and
// one spec value, with a fixed kind, and its list.
//
//   auto a = informertest::MakeThing("ns", "a", "v1");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/type_meta.h"
#include "kube/typed_object.h"

namespace mv::informertest {

extern const meta::GroupVersionKind ThingGVK;
extern const meta::GroupVersionKind ThingListGVK;

struct ThingSpec {
  std::string value;
  bool operator==(const ThingSpec&) const = default;
};
MV_JSON_DECLARE(ThingSpec)

class Thing : public kube::TypedObject<Thing, &ThingGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  ThingSpec spec;
  bool operator==(const Thing&) const = default;
};
MV_JSON_DECLARE(Thing)

class ThingList : public kube::TypedList<ThingList, Thing, &ThingListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Thing>> items;
  bool operator==(const ThingList&) const = default;
};
MV_JSON_DECLARE(ThingList)

// An immutable snapshot of a Thing with these fields and labels.
std::shared_ptr<const Thing> MakeThing(std::string ns, std::string name, std::string value,
                                       std::map<std::string, std::string> labels = {});

// The spec value of a Thing snapshot; "<not a Thing>" for anything else.
std::string ValueOf(const kube::Object* obj);

}  // namespace mv::informertest
