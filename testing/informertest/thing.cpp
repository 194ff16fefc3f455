/*
 * Defines the Thing test kind: its identifiers, its JSON mapping, and helpers to build a Thing and
 * read its value.
 */
#include "informertest/thing.h"

#include "com/json.h"

namespace mv::informertest {

const meta::GroupVersionKind ThingGVK{"test.maravels.io", "v1", "Thing"};
const meta::GroupVersionKind ThingListGVK{"test.maravels.io", "v1", "ThingList"};

MV_JSON_DEFINE(ThingSpec, json::Field("value", &ThingSpec::value, json::kOmitEmpty))
MV_JSON_DEFINE(Thing, MV_JSON_KIND_ROWS(Thing),
               json::Field("spec", &Thing::spec))
MV_JSON_DEFINE_KIND_LIST(ThingList)

std::shared_ptr<const Thing> MakeThing(std::string ns, std::string name, std::string value,
                                       std::map<std::string, std::string> labels) {
  auto t = std::make_shared<Thing>();
  t->metadata.namespace_ = std::move(ns);
  t->metadata.name = std::move(name);
  t->metadata.labels = std::move(labels);
  t->spec.value = std::move(value);
  // Filled while still mutable; the return type makes it const for the holders that share it.
  return t;
}

std::string ValueOf(const kube::Object* obj) {
  // The cast gives null for a null obj as well as for another type, so both yield the placeholder
  // text.
  const auto* t = dynamic_cast<const Thing*>(obj);
  return t ? t->spec.value : "<not a Thing>";
}

}  // namespace mv::informertest
