// Scheme builder order and first-error stop, the group-version kinds with and
// without Status, the conversion registry's replacement and unknown pairs,
// and raw documents' null handling.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/json.h"
#include "kube/scheme.h"
#include "packaging/common/conversions.h"
#include "packaging/common/raw_extension.h"
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::common {

// Outside the unnamed namespace: the codec's describer of a record is unused
// here and would warn there.
struct RawExtensionTestHolder {
  RawExtension doc;
};
MV_JSON_DECLARE(RawExtensionTestHolder)
MV_JSON_DEFINE(RawExtensionTestHolder, json::Field("doc", &RawExtensionTestHolder::doc))

namespace {

const meta::GroupVersion kGV{"example.test", "v1"};

TEST(SchemeBuilder, RunsStepsInOrderAndStopsAtTheFirstError) {
  std::vector<int> ran;
  SchemeBuilder b({
      [&](kube::Scheme&) -> Result<void> { ran.push_back(1); return {}; },
      [&](kube::Scheme&) -> Result<void> { ran.push_back(2); return Err("step two failed"); },
      [&](kube::Scheme&) -> Result<void> { ran.push_back(3); return {}; },
  });
  kube::Scheme scheme;
  auto r = b.AddToScheme(scheme);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "step two failed");
  // The third step would have appended 3, so its absence shows that the error ended the run and
  // that the steps before it did run.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(SchemeBuilder, GroupVersionKindsLeaveStatusToItsOwnStep) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToGroupVersion(scheme, kGV).has_value());
  std::map<std::string, bool> want = {{"WatchEvent", false},    {"ListOptions", false},   {"GetOptions", false},
                                      {"DeleteOptions", false}, {"CreateOptions", false}, {"UpdateOptions", false},
                                      {"PatchOptions", false}};
  // Whole-map equality also fails on an extra kind, which is how this proves that Status is not
  // yet registered.
  EXPECT_EQ(scheme.KnownKinds(kGV), want);
  ASSERT_TRUE(AddStatusKind(scheme, kGV).has_value());
  want["Status"] = false;
  EXPECT_EQ(scheme.KnownKinds(kGV), want);
}

struct A {
  int n = 0;
};
struct B {
  int n = 0;
};

Result<void> AToB(const A& a, B& b, ConversionScope*) {
  b.n = a.n;
  return {};
}
// Same signature as AToB but a different result for the same input, so the output tells which of
// the two ran: 7 gives 7 or 14.
Result<void> AToBDoubled(const A& a, B& b, ConversionScope*) {
  b.n = 2 * a.n;
  return {};
}

TEST(Conversions, ConvertsRegisteredPairsOnly) {
  Conversions c;
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma in
  // <A, B>.
  ASSERT_TRUE((c.AddConversionFunc<A, B>(&AToB).has_value()));
  B b;
  ASSERT_TRUE(c.Convert(A{7}, b).has_value());
  EXPECT_EQ(b.n, 7);

  // A later registration of the same pair replaces the first, in place.
  ASSERT_TRUE((c.AddConversionFunc<A, B>(&AToBDoubled).has_value()));
  ASSERT_TRUE(c.Convert(A{7}, b).has_value());
  EXPECT_EQ(b.n, 14);
  // One pair after two registrations: the replacement must not add a second entry to the order
  // list.
  EXPECT_EQ(c.Pairs().size(), 1u);

  // Starts at 3, which is neither the default 0 nor the input 5, so any write to the output would
  // show. Registering A to B does not provide the way back.
  A a{3};
  auto r = c.Convert(B{5}, a);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("unknown conversion"), std::string::npos) << r.error().Message();
  EXPECT_EQ(a.n, 3);

  // Null is refused even though the pair already has a function.
  EXPECT_FALSE((c.AddConversionFunc<A, B>(nullptr).has_value()));
}

TEST(Conversions, FieldLabelsThroughTheKindsFunction) {
  Conversions c;
  const meta::GroupVersionKind gvk = kGV.WithKind("Thing");
  EXPECT_FALSE(c.ConvertFieldLabel(gvk, "metadata.name", "x").has_value());
  // The lambda captures nothing, so it converts to the plain function pointer the registry takes.
  // The added "!" proves that the label went through it.
  ASSERT_TRUE(c.AddFieldLabelConversionFunc(gvk, [](std::string_view l, std::string_view v) -> Result<FieldLabel> {
                 return FieldLabel{std::string(l) + "!", std::string(v)};
               }).has_value());
  auto r = c.ConvertFieldLabel(gvk, "metadata.name", "x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (FieldLabel{"metadata.name!", "x"}));
}


TEST(RawExtension, KeepsTheDocumentAndReadsNullAsAbsent) {
  RawExtensionTestHolder h;
  ASSERT_TRUE(json::Unmarshal(R"({"doc":{"type":"object","properties":{"a":[1,2.5,"x"]}}})", h).has_value());
  // The keys come back sorted, "properties" before "type", so the text kept is a re-encoded form
  // and not the input bytes; array order and 2.5 are preserved.
  EXPECT_EQ(h.doc.raw, R"({"properties":{"a":[1,2.5,"x"]},"type":"object"})");
  // Reuses the filled holder on purpose: null has to clear the earlier document, not just leave an
  // empty one empty.
  ASSERT_TRUE(json::Unmarshal(R"({"doc":null})", h).has_value());
  EXPECT_TRUE(h.doc.raw.empty());
  // An empty document is written as null, not dropped. If Marshal fails, value_or yields "" and
  // the comparison fails.
  EXPECT_EQ(json::Marshal(h).value_or(""), R"({"doc":null})");
}

}  // namespace
}  // namespace mv::packaging::common
