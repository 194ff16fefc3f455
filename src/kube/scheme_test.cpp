/*
 * Exercises the scheme with small typed kinds and a few schemaless ones. The fixture registers
 * Foo, its list, the meta kinds and two core kinds, while Bar stays unregistered to drive the
 * failure cases. The tests cover registration clashes, then lookups in both directions with their
 * exact error texts, then a round trip between typed and unstructured form. In the last test the
 * steps build on each other, as the same tree is edited and converted again.
 */
#include "kube/scheme.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/json.h"
#include "kube/typed_object.h"
#include "kube/unstructured.h"

namespace mv::kube::schemetest {

// Empty members are omitted from the JSON, so the expected text further down shows replicas but no
// mode.
struct FooSpec {
  int32_t replicas = 0;
  std::string mode;
  bool operator==(const FooSpec&) const = default;
};
MV_JSON_DECLARE(FooSpec)
MV_JSON_DEFINE(FooSpec, json::Field("replicas", &FooSpec::replicas, json::kOmitEmpty),
               json::Field("mode", &FooSpec::mode, json::kOmitEmpty))

extern const meta::GroupVersionKind FooGVK;
// The extern declaration before it gives this constant external linkage; Foo's base takes its
// address as a template argument.
const meta::GroupVersionKind FooGVK{"test.example", "v1", "Foo"};

// With a fixed kind, GroupVersionKind() returns FooGVK even when type_meta is empty. The JSON is
// still written from type_meta, so ToUnstructured has to fill the kind in.
class Foo : public TypedObject<Foo, &FooGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  FooSpec spec;
  bool operator==(const Foo&) const = default;
};
MV_JSON_DECLARE(Foo)
MV_JSON_DEFINE(Foo, MV_JSON_KIND_ROWS(Foo),
               json::Field("spec", &Foo::spec))

class FooList : public TypedList<FooList, Foo> {
 public:
  // No fixed kind is passed to the base, so GroupVersionKind() reads this member and is empty on a
  // new list. The scheme finds the kind by C++ type instead.
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  // Stays null until MutableItems() is first called.
  std::optional<std::vector<Foo>> items;
};
MV_JSON_DECLARE(FooList)
MV_JSON_DEFINE_KIND_LIST(FooList)

class Bar : public TypedObject<Bar> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
};
MV_JSON_DECLARE(Bar)
MV_JSON_DEFINE(Bar, MV_JSON_KIND_ROWS(Bar))

namespace {

const meta::GroupVersion kGV{"test.example", "v1"};
const meta::GroupVersionKind kService{"", "v1", "Service"};

class SchemeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a half-filled scheme.
  void SetUp() override {
    ASSERT_TRUE(scheme_.AddKnownType<Foo>(FooGVK));
    ASSERT_TRUE(scheme_.AddKnownType<FooList>(kGV.WithKind("FooList")));
    ASSERT_TRUE(scheme_.AddMetaTypes(kGV));
    ASSERT_TRUE(scheme_.AddUnstructuredKind(kService));
    ASSERT_TRUE(scheme_.AddUnstructuredKind({"", "v1", "ServiceList"}));
  }
  // Built anew for each test, so the registrations one test attempts do not reach another. The
  // name shows up in the expected error texts.
  Scheme scheme_{"test"};
};

TEST_F(SchemeTest, Registration) {
  // Same type again is fine; another type, or schemaless, under a taken kind is not.
  EXPECT_TRUE(scheme_.AddKnownType<Foo>(FooGVK));
  EXPECT_FALSE(scheme_.AddKnownType<Bar>(FooGVK));
  EXPECT_FALSE(scheme_.AddUnstructuredKind(FooGVK));
  // The reverse clash: a typed registration over a schemaless entry.
  EXPECT_FALSE(scheme_.AddKnownType<Bar>(kService));
  // Rejected for its empty version before any table is looked at.
  EXPECT_FALSE(scheme_.AddKnownType<Bar>({"g", "", "Bar"}));

  auto kinds = scheme_.KnownKinds(kGV);
  // at() throws on a missing key, so these lines check that the kind is listed as well as whether
  // it is typed.
  EXPECT_TRUE(kinds.at("Foo"));
  EXPECT_TRUE(kinds.at("FooList"));
  EXPECT_FALSE(kinds.at("ListOptions"));
  EXPECT_FALSE(kinds.at("Status"));
  EXPECT_FALSE(kinds.at("WatchEvent"));
  EXPECT_TRUE(scheme_.Recognizes(kService));
  EXPECT_TRUE(scheme_.IsUnstructuredKind(kService));
  EXPECT_FALSE(scheme_.IsUnstructuredKind(FooGVK));
}

TEST_F(SchemeTest, NewAndKindLookups) {
  auto foo = scheme_.NewObject(FooGVK);
  ASSERT_TRUE(foo);
  EXPECT_NE(dynamic_cast<Foo*>(foo->get()), nullptr);
  auto list = scheme_.NewList(kGV.WithKind("FooList"));
  ASSERT_TRUE(list);
  EXPECT_NE(dynamic_cast<Foo*>((*list)->NewItem().get()), nullptr);
  // Foo is registered, but its instance is not an ObjectList, so the cast in NewList fails.
  EXPECT_FALSE(scheme_.NewList(FooGVK));

  auto svc = scheme_.NewObject(kService);
  ASSERT_TRUE(svc);
  // The kind comes from the factory, which captured it at registration.
  EXPECT_EQ((*svc)->GroupVersionKind(), kService);
  auto svcs = scheme_.NewList({"", "v1", "ServiceList"});
  ASSERT_TRUE(svcs);
  EXPECT_NE(dynamic_cast<UnstructuredList*>(svcs->get()), nullptr);

  auto missing = scheme_.New({"test.example", "v1", "Nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(no kind "Nope" is registered for version "test.example/v1" in scheme "test")");
  EXPECT_TRUE(IsNotRegisteredError(missing.error()));
  Scheme unnamed;
  // An empty group leaves just "v1" as the version, and an empty scheme name ends the text after
  // "scheme".
  EXPECT_EQ(unnamed.New({"", "v1", "Pod"}).error().Message(), R"(no kind "Pod" is registered for version "v1" in scheme)");

  // A typed object is found by its type, whatever its type metadata says.
  Foo f;
  // Deliberately wrong metadata: the lookup has to ignore it and still give FooGVK.
  f.type_meta = {"other/v9", "Other"};
  EXPECT_EQ(*scheme_.ObjectKind(f), FooGVK);
  FooList fl;
  EXPECT_EQ(*scheme_.ObjectKind(fl), kGV.WithKind("FooList"));
  Bar b;
  auto unknown = scheme_.ObjectKind(b);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(no kind is registered for the type mv::kube::schemetest::Bar in scheme "test")");
  EXPECT_TRUE(IsNotRegisteredError(unknown.error()));

  // An unstructured object names its own kind, registered or not.
  Unstructured u(meta::GroupVersionKind{"x.example", "v3", "Thing"});
  EXPECT_EQ(*scheme_.ObjectKind(u), (meta::GroupVersionKind{"x.example", "v3", "Thing"}));
  Unstructured nokind;
  // Kind and version are both missing here; the kind is checked first, so its message is the one
  // returned.
  EXPECT_EQ(scheme_.ObjectKind(nokind).error().Message(),
            "Object 'Kind' is missing in 'unstructured object has no kind'");
}

TEST_F(SchemeTest, TypedAndUnstructuredConversions) {
  Foo f;
  f.metadata.name = "f";
  f.spec.replicas = 2;
  auto u = scheme_.ToUnstructured(f);
  ASSERT_TRUE(u);
  // Type metadata filled from the scheme since the object left it empty.
  EXPECT_EQ(*u->MarshalJSON(),
            R"({"apiVersion":"test.example/v1","kind":"Foo","metadata":{"creationTimestamp":null,"name":"f"},)"
            R"("spec":{"replicas":2}})");

  // Back to typed: fields absent from the tree are left empty, unknown ones ignored.
  ASSERT_TRUE(SetNestedString(*u, "fast", {"spec", "mode"}));
  ASSERT_TRUE(SetNestedString(*u, "?", {"spec", "unknown"}));
  // With replicas gone from the tree, the 7 set below can disappear only through the reset before
  // decoding.
  RemoveNestedField(*u, {"spec", "replicas"});
  Foo back;
  back.spec.replicas = 7;
  ASSERT_TRUE(scheme_.FromUnstructured(*u, back));
  EXPECT_EQ(back.spec.replicas, 0);
  EXPECT_EQ(back.spec.mode, "fast");
  // `back` never had its kind set; the value comes from the tree, where ToUnstructured put it.
  EXPECT_EQ(back.type_meta.kind, "Foo");

  auto typed = scheme_.ConvertToTyped(*u);
  ASSERT_TRUE(typed);
  ASSERT_NE(dynamic_cast<Foo*>(typed->get()), nullptr);
  EXPECT_EQ(dynamic_cast<Foo&>(**typed).spec.mode, "fast");

  // Schemaless kinds stay schemaless; unknown kinds fail.
  Unstructured svc(kService);
  auto same = scheme_.ConvertToTyped(svc);
  ASSERT_TRUE(same);
  EXPECT_NE(dynamic_cast<Unstructured*>(same->get()), nullptr);
  // The kind is in no table, so NewObject fails before any content is decoded.
  EXPECT_FALSE(scheme_.ConvertToTyped(Unstructured(meta::GroupVersionKind{"x", "v1", "Nope"})));

  // Kinds must agree; a wrong-typed member is an error.
  EXPECT_FALSE(scheme_.FromUnstructured(svc, back));
  // The kinds still agree after this edit, so the failure comes from decoding a string into an
  // integer field.
  ASSERT_TRUE(SetNestedString(*u, "two", {"spec", "replicas"}));
  EXPECT_FALSE(scheme_.FromUnstructured(*u, back));

  // Lists: items get the list's item kind.
  FooList fl;
  // `f` itself still has empty type metadata, and the edits made to `u` did not touch it.
  fl.MutableItems().push_back(f);
  auto ul = scheme_.ToUnstructuredList(fl);
  ASSERT_TRUE(ul);
  ASSERT_EQ(ul->Len(), 1u);
  EXPECT_EQ(ul->items[0].GetKind(), "Foo");
  FooList fl2;
  ASSERT_TRUE(scheme_.FromUnstructuredList(*ul, fl2));
  ASSERT_EQ(fl2.Len(), 1u);
  // The 2 set on `f` at the start has gone from typed list to unstructured list and back.
  EXPECT_EQ(fl2.Items()[0].spec.replicas, 2);
}

}  // namespace
}  // namespace mv::kube::schemetest
