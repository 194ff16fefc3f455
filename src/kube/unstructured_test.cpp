#include "kube/unstructured.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace mv::kube {
namespace {

using nlohmann::json;

Unstructured MustParse(std::string_view text) {
  auto u = Unstructured::Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? std::move(*u) : Unstructured{};
}

TEST(Unstructured, RoundTripsWithSortedKeysAndNumberKinds) {
  // Keys come back sorted; 1 stays an integer, 1.0 a double; big unsigned
  // and negative integers keep their values.
  auto u = MustParse(
      R"({"kind":"Widget","apiVersion":"test.example/v1","spec":{"b":1,"a":1.5,"c":[1,2.0,"x",null],)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"html":"<a>"},"metadata":{"name":"w"}})");
  EXPECT_EQ(*u.MarshalJSON(),
            R"({"apiVersion":"test.example/v1","kind":"Widget","metadata":{"name":"w"},)"
            R"("spec":{"a":1.5,"b":1,"big":18446744073709551615,"c":[1,2,"x",null],"html":"\u003ca\u003e",)"
            R"("neg":-9223372036854775808}})");
  EXPECT_TRUE(u.Content()["spec"]["c"][1].is_number_float());
  EXPECT_EQ(u.GroupVersionKind(), (meta::GroupVersionKind{"test.example", "v1", "Widget"}));

  EXPECT_FALSE(Unstructured::Parse("[1]"));
  EXPECT_FALSE(Unstructured::FromTree(json("x")));
}

TEST(Unstructured, MetadataViewWritesBackOnlyWhatChanged) {
  auto u = MustParse(R"({"kind":"W","metadata":{"name":"w","labels":{},"zz-unknown":1}})");
  EXPECT_EQ(u.GetName(), "w");
  // Reading through the view changes nothing.
  EXPECT_EQ(*u.MarshalJSON(), R"({"kind":"W","metadata":{"labels":{},"name":"w","zz-unknown":1}})");

  auto& m = u.GetMetadata();
  m.namespace_ = "ns";
  m.annotations["a"] = "1";
  m.finalizers.push_back("f");
  EXPECT_EQ(*u.MarshalJSON(),
            R"({"kind":"W","metadata":{"annotations":{"a":"1"},"finalizers":["f"],"labels":{},"name":"w",)"
            R"("namespace":"ns","zz-unknown":1}})");

  // Clearing removes the member; a zero creation time is removed too.
  u.GetMetadata().creation_timestamp = Time::FromUnix(1);
  ASSERT_TRUE(u.MarshalJSON());
  u.GetMetadata().creation_timestamp = Time{};
  u.GetMetadata().annotations.clear();
  EXPECT_EQ(*u.MarshalJSON(),
            R"({"kind":"W","metadata":{"finalizers":["f"],"labels":{},"name":"w","namespace":"ns","zz-unknown":1}})");

  // Tree edits are seen by the next view.
  ASSERT_TRUE(SetNestedString(u, "renamed", {"metadata", "name"}));
  EXPECT_EQ(u.GetName(), "renamed");
  EXPECT_EQ(NamespacedName(u), "ns/renamed");
}

TEST(Unstructured, CopiesAreDeepAndConstReadsAreSafe) {
  auto u = MustParse(R"({"kind":"W","metadata":{"name":"w"},"spec":{"x":1}})");
  u.GetMetadata().labels["a"] = "1";  // the view is ahead of the tree
  Unstructured c = u;
  c.GetMetadata().labels["a"] = "2";
  ASSERT_TRUE(SetNestedInt64(c, 2, {"spec", "x"}));
  EXPECT_EQ(u.GetMetadata().labels.at("a"), "1");
  EXPECT_EQ(*NestedInt64(u, {"spec", "x"}), 1);
  EXPECT_EQ(*NestedString(c, {"metadata", "labels", "a"}), "2");

  std::unique_ptr<Object> clone = u.Clone();
  EXPECT_EQ(*dynamic_cast<Unstructured*>(clone.get()), u);

  // Concurrent const readers of an object whose view was ahead.
  u.GetMetadata().labels["b"] = "2";
  const Unstructured& shared = u;
  std::vector<std::thread> readers;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] { seen[i] = shared.MarshalJSON().value_or("") + shared.GetName(); });
  }
  for (auto& t : readers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(Unstructured, NestedGettersTellAbsentFromWrongType) {
  const json obj = json::parse(R"({"spec":{"s":"x","i":5,"f":1.5,"b":true,"n":null,"m":{"k":"v","o":2},)"
                               R"("l":["a",3],"sl":["a","b"],"sm":{"a":"1"}},"top":5})");
  struct Case {
    std::string name;
    Result<bool> (*get)(const json&, const FieldPath&);  // found?
    FieldPath path;
    bool found;
    std::string error;  // empty: no error
  };
  auto str = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedString(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto i64 = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedInt64(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto f64 = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedFloat64(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto boolean = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedBool(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto map = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedMap(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto slice = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedSlice(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto sslice = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedStringSlice(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto smap = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedStringMap(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  const Case cases[] = {
      {"string", str, {"spec", "s"}, true, ""},
      {"string absent", str, {"spec", "missing"}, false, ""},
      {"string under absent map", str, {"nope", "x", "y"}, false, ""},
      {"string under null", str, {"spec", "n", "x"}, false, ""},
      {"string of int", str, {"spec", "i"}, false, ".spec.i accessor error: 5 is of the type int64, expected string"},
      {"string of null", str, {"spec", "n"}, false, ".spec.n accessor error: <nil> is of the type <nil>, expected string"},
      {"through a scalar", str, {"top", "x"}, false,
       ".top.x accessor error: 5 is of the type int64, expected map[string]interface{}"},
      {"int64", i64, {"spec", "i"}, true, ""},
      {"int64 of float", i64, {"spec", "f"}, false,
       ".spec.f accessor error: 1.5 is of the type float64, expected int64"},
      {"float64", f64, {"spec", "f"}, true, ""},
      {"float64 of int", f64, {"spec", "i"}, false, ".spec.i accessor error: 5 is of the type int64, expected float64"},
      {"bool", boolean, {"spec", "b"}, true, ""},
      {"bool of string", boolean, {"spec", "s"}, false, ".spec.s accessor error: x is of the type string, expected bool"},
      {"map", map, {"spec", "m"}, true, ""},
      {"map of slice", map, {"spec", "l"}, false,
       ".spec.l accessor error: [a 3] is of the type []interface {}, expected map[string]interface{}"},
      {"slice", slice, {"spec", "l"}, true, ""},
      {"slice of map", slice, {"spec", "sm"}, false,
       ".spec.sm accessor error: map[a:1] is of the type map[string]interface {}, expected []interface{}"},
      {"string slice", sslice, {"spec", "sl"}, true, ""},
      {"string slice with int", sslice, {"spec", "l"}, false,
       ".spec.l accessor error: contains non-string key in the slice: 3 is of the type int64, expected string"},
      {"string map", smap, {"spec", "sm"}, true, ""},
      {"string map with int", smap, {"spec", "m"}, false,
       ".spec.m accessor error: contains non-string value in the map under key \"o\": 2 is of the type int64, "
       "expected string"},
  };
  for (const auto& c : cases) {
    auto r = c.get(obj, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.found) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(**NestedString(obj, {"spec", "s"}), "x");
  EXPECT_EQ(**NestedStringMap(obj, {"spec", "sm"}), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(Unstructured, NestedSettersAndRemove) {
  json obj = json::parse(R"({"spec":{"x":1},"top":"s"})");
  ASSERT_TRUE(SetNestedString(obj, "v", {"spec", "deep", "er", "k"}));
  ASSERT_TRUE(SetNestedStringMap(obj, {{"a", "1"}}, {"spec", "labels"}));
  ASSERT_TRUE(SetNestedStringSlice(obj, {"a"}, {"spec", "list"}));
  ASSERT_TRUE(SetNestedBool(obj, true, {"new", "flag"}));
  auto bad = SetNestedInt64(obj, 1, {"top", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "value cannot be set because .top is not a map[string]interface{}");
  EXPECT_FALSE(SetNestedInt64(obj, 1, FieldPath(std::vector<std::string>{})));
  EXPECT_EQ(obj.dump(),
            R"({"new":{"flag":true},"spec":{"deep":{"er":{"k":"v"}},"labels":{"a":"1"},"list":["a"],"x":1},"top":"s"})");

  RemoveNestedField(obj, {"spec", "deep", "er"});
  RemoveNestedField(obj, {"spec", "absent", "x"});  // nothing to do
  RemoveNestedField(obj, {"top", "x"});             // not a map: nothing to do
  EXPECT_EQ(obj.dump(), R"({"new":{"flag":true},"spec":{"deep":{},"labels":{"a":"1"},"list":["a"],"x":1},"top":"s"})");
}

TEST(UnstructuredList, ItemsTakeTheListKindAndAlwaysWriteAnArray) {
  UnstructuredList l;
  ASSERT_TRUE(l.UnmarshalJSON(
      R"({"apiVersion":"v1","kind":"SecretList","metadata":{"resourceVersion":"9","continue":"c"},)"
      R"("items":[{"metadata":{"name":"a"}},{"apiVersion":"v2","kind":"Other","metadata":{"name":"b"}}]})"));
  ASSERT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.items[0].GroupVersionKind(), (meta::GroupVersionKind{"", "v1", "Secret"}));
  EXPECT_EQ(l.items[1].GetKind(), "Other");
  EXPECT_EQ(l.GetListMeta().resource_version, "9");
  EXPECT_EQ(l.GetListMeta().continue_, "c");
  EXPECT_EQ(l.At(0).GetName(), "a");

  auto item = l.NewItem();
  EXPECT_EQ(item->GroupVersionKind(), (meta::GroupVersionKind{"", "v1", "Secret"}));

  UnstructuredList empty(meta::GroupVersionKind{"", "v1", "PodList"});
  EXPECT_EQ(*empty.MarshalJSON(), R"({"apiVersion":"v1","items":[],"kind":"PodList"})");
  EXPECT_FALSE(l.UnmarshalJSON(R"({"items":{}})"));
  EXPECT_FALSE(l.UnmarshalJSON(R"({"items":[1]})"));
}

}  // namespace
}  // namespace mv::kube
