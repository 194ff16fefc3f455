/*
 * Exercises the typed object templates through two small kinds, one tied to a constant group,
 * version and kind and one that reads them from its type metadata, along with a list of each. The
 * JSON macros bind struct members to JSON names, and the tests compare whole JSON strings, so a
 * change in member order or in what is omitted shows up at once. Several tests work through the
 * Object and ObjectList interfaces and then look at the concrete fields behind them.
 */
#include "kube/typed_object.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/json.h"

namespace mv::kube::testkinds {

struct WidgetSpec {
  int32_t size = 0;
  std::vector<std::string> tags;
  bool operator==(const WidgetSpec&) const = default;
};
MV_JSON_DECLARE(WidgetSpec)
MV_JSON_DEFINE(WidgetSpec, json::Field("size", &WidgetSpec::size, json::kOmitEmpty),
               json::Field("tags", &WidgetSpec::tags, json::kOmitEmpty))

struct WidgetStatus {
  std::string phase;
  bool operator==(const WidgetStatus&) const = default;
};
MV_JSON_DECLARE(WidgetStatus)
MV_JSON_DEFINE(WidgetStatus, json::Field("phase", &WidgetStatus::phase, json::kOmitEmpty))

extern const meta::GroupVersionKind WidgetGVK;
// A const at namespace scope has internal linkage unless an earlier declaration says extern, so
// this pair gives the constants external linkage before their addresses become template arguments.
extern const meta::GroupVersionKind WidgetListGVK;
const meta::GroupVersionKind WidgetGVK{"test.example", "v1", "Widget"};
const meta::GroupVersionKind WidgetListGVK{"test.example", "v1", "WidgetList"};

// A kind with a fixed kind, and its list.
class Widget : public TypedObject<Widget, &WidgetGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  WidgetSpec spec;
  WidgetStatus status;
  bool operator==(const Widget&) const = default;
};
MV_JSON_DECLARE(Widget)
MV_JSON_DEFINE_KIND(Widget)

class WidgetList : public TypedList<WidgetList, Widget, &WidgetListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  // The optional keeps "no items" apart from "an empty list": unset is written as null, set but
  // empty as [].
  std::optional<std::vector<Widget>> items;
  bool operator==(const WidgetList&) const = default;
};
MV_JSON_DECLARE(WidgetList)
MV_JSON_DEFINE_KIND_LIST(WidgetList)

// A kind that names itself through its type metadata only.
class Gadget : public TypedObject<Gadget> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  WidgetSpec spec;
  bool operator==(const Gadget&) const = default;
};
MV_JSON_DECLARE(Gadget)
MV_JSON_DEFINE(Gadget, MV_JSON_KIND_ROWS(Gadget),
               json::Field("spec", &Gadget::spec))

class GadgetList : public TypedList<GadgetList, Gadget> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::vector<Gadget> items;
};
MV_JSON_DECLARE(GadgetList)
MV_JSON_DEFINE_KIND_LIST(GadgetList)

namespace {

TEST(TypedObject, FixedKindIgnoresTypeMetadata) {
  Widget w;
  EXPECT_EQ(w.GetObjectKind().GroupVersionKind(), WidgetGVK);
  WidgetList l;
  EXPECT_EQ(l.GetObjectKind().GroupVersionKind(), WidgetListGVK);

  // Setting the kind changes the type metadata, and so the JSON, while GroupVersionKind() goes on
  // answering the constant from the template argument.
  w.SetGroupVersionKind({"other.example", "v2", "Thing"});
  EXPECT_EQ(w.GroupVersionKind(), WidgetGVK);
  EXPECT_EQ(*w.MarshalJSON(),
            R"({"apiVersion":"other.example/v2","kind":"Thing","metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
}

TEST(TypedObject, PlainKindReadsTypeMetadata) {
  Gadget g;
  EXPECT_TRUE(g.GroupVersionKind().Empty());
  g.SetGroupVersionKind({"test.example", "v1", "Gadget"});
  EXPECT_EQ(g.GroupVersionKind(), (meta::GroupVersionKind{"test.example", "v1", "Gadget"}));
}

TEST(TypedObject, JsonThroughTheInterface) {
  const std::string fixture =
      R"({"apiVersion":"test.example/v1","kind":"Widget","metadata":{"name":"w","namespace":"ns",)"
      R"("creationTimestamp":null},"spec":{"size":3,"tags":["a"]},"status":{"phase":"Ready"}})";
  Widget w;
  Object& obj = w;
  ASSERT_TRUE(obj.UnmarshalJSON(fixture));
  EXPECT_EQ(w.spec.size, 3);
  EXPECT_EQ(NamespacedName(obj), "ns/w");
  // The fixture must follow the order the codec writes, with creationTimestamp as null after the
  // namespace, because the comparison is byte for byte.
  EXPECT_EQ(*obj.MarshalJSON(), fixture);

  auto tree = obj.ToValue();
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["spec"]["size"], 3);
  Widget back;
  ASSERT_TRUE(back.FromValue(*tree));
  EXPECT_EQ(back, w);

  // The message has to give the dotted path of the JSON field, which shows that the path is
  // carried down into the nested struct.
  auto err = obj.UnmarshalJSON(R"({"spec":{"size":"big"}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "json: cannot unmarshal string into field spec.size of type int32");
}

TEST(TypedObject, CloneIsDeep) {
  Widget w;
  w.metadata.name = "w";
  w.metadata.labels["a"] = "1";
  w.spec.tags = {"x"};
  std::unique_ptr<Object> c = w.Clone();
  auto* cw = dynamic_cast<Widget*>(c.get());
  ASSERT_NE(cw, nullptr);
  EXPECT_EQ(*cw, w);
  // One map and one vector are changed in the clone; the label must still read "1" in the source
  // and its tags must still count one.
  cw->metadata.labels["a"] = "2";
  cw->spec.tags.push_back("y");
  EXPECT_EQ(w.metadata.labels["a"], "1");
  EXPECT_EQ(w.spec.tags.size(), 1u);
  // The temporary owner lives to the end of the full expression, so the raw pointer can be
  // compared with null but not kept.
  EXPECT_NE(dynamic_cast<Widget*>(w.DeepCopyObject().get()), nullptr);
}

TEST(TypedList, ItemsNullUntilFilled) {
  WidgetList l;
  EXPECT_EQ(*l.MarshalJSON(), R"({"metadata":{},"items":null})");
  l.ClearItems();
  EXPECT_EQ(*l.MarshalJSON(), R"({"metadata":{},"items":[]})");

  ObjectList& list = l;
  Widget w;
  w.metadata.name = "a";
  ASSERT_TRUE(list.Append(w));
  EXPECT_EQ(list.Len(), 1u);
  EXPECT_EQ(list.At(0).GetName(), "a");
  Gadget g;
  // An item of another kind is refused with an error, and the length stays 1.
  auto bad = list.Append(g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(list.Len(), 1u);

  auto item = list.NewItem();
  EXPECT_NE(dynamic_cast<Widget*>(item.get()), nullptr);

  auto copy = list.Clone();
  copy->At(0).GetMetadata().name = "b";
  EXPECT_EQ(l.Items()[0].metadata.name, "a");

  // The three forms of items, null, empty and filled, must each survive a decode and encode
  // unchanged.
  for (std::string_view fixture : {R"({"metadata":{},"items":null})", R"({"metadata":{},"items":[]})",
                                   R"({"kind":"WidgetList","metadata":{"resourceVersion":"5"},"items":[{"metadata":{"name":"x","creationTimestamp":null},"spec":{},"status":{}}]})"}) {
    WidgetList d;
    ASSERT_TRUE(d.UnmarshalJSON(fixture));
    EXPECT_EQ(*d.MarshalJSON(), fixture);
  }

  // A plain vector of items: empty is null.
  GadgetList gl;
  gl.ClearItems();
  EXPECT_EQ(*gl.MarshalJSON(), R"({"metadata":{},"items":null})");
}

}  // namespace
}  // namespace mv::kube::testkinds
