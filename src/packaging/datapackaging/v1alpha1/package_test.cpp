// Packages and package metadata: byte-for-byte round trips (including the
// package the configuration controller builds), the always-written spec
// members, conversions to the internal version and back, field labels, and
// registration of both versions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/scheme.h"
#include "packaging/common/conversions.h"
#include "packaging/common/json_testing.h"
#include "packaging/datapackaging/package.h"
#include "packaging/datapackaging/v1alpha1/conversion.h"
#include "packaging/datapackaging/v1alpha1/package.h"
#include "packaging/datapackaging/v1alpha1/register.h"

namespace mv::packaging::datapackaging::v1alpha1 {
namespace {

using common::ExpectRoundTrip;
using common::MarshalForTest;
using common::UnmarshalForTest;

// What the configuration controller writes for one chart version.
constexpr std::string_view kBuiltPackage =
    R"({"apiVersion":"data.packaging.lunex.dev/v1alpha1","kind":"Package",)"
    R"("metadata":{"name":"mysql-operator.tzl.dev.1.4.2","namespace":"tzl-mv-system","creationTimestamp":null,)"
    R"("labels":{"app.kubernetes.io/created-by":"tzl-mv"},"annotations":{"tzl-mv-meta/mvconfig-ref":"mysql"}},)"
    R"("spec":{"refName":"mysql-operator.tzl.dev","version":"1.4.2","releasedAt":null,)"
    R"("template":{"spec":{"fetch":[{"helmChart":{"name":"mysql-operator","version":"1.4.2",)"
    R"("repository":{"url":"https://charts.example/mysql"}}}],)"
    R"("template":[{"helmTemplate":{}},{"qtl":{"ignoreUnknownComments":true,"paths":["-"]}}],)"
    R"("deploy":[{"plim":{}}]}},"valuesSchema":{"openAPIv3":null}}})";

// Sets every member of PackageSpec, with keys in the order they are written, since the round trip
// compares bytes. The second `includedSoftware` entry has just a version and so covers left-out
// members inside a list.
constexpr std::string_view kFullPackage =
    R"({"apiVersion":"data.packaging.lunex.dev/v1alpha1","kind":"Package",)"
    R"("metadata":{"name":"p.1.0.0","namespace":"ns","resourceVersion":"11","creationTimestamp":"2024-05-01T10:00:00Z"},)"
    R"("spec":{"refName":"p","version":"1.0.0","licenses":["Apache-2.0","MIT"],"releasedAt":"2024-04-30T08:00:00Z",)"
    R"("capacityRequirementsDescription":"2 CPUs","releaseNotes":"first",)"
    R"("template":{"spec":{"serviceAccountName":"sa","syncPeriod":"30s"}},)"
    R"("valuesSchema":{"openAPIv3":{"properties":{"replicas":{"default":1,"type":"integer"}},"type":"object"}},)"
    R"("includedSoftware":[{"displayName":"MySQL","version":"8.0.36","description":"server"},{"version":"1"}]}})";

// The least a package can be written as. The type metadata keys are missing because they are
// empty, while `creationTimestamp` stays as null.
constexpr std::string_view kEmptyPackage =
    R"({"metadata":{"creationTimestamp":null},)"
    R"("spec":{"releasedAt":null,"template":{"spec":null},"valuesSchema":{"openAPIv3":null}}})";

// The second maintainer is `{}`, an entry with an empty name, which must survive as an entry.
constexpr std::string_view kFullMetadata =
    R"({"apiVersion":"data.packaging.lunex.dev/v1alpha1","kind":"PackageMetadata",)"
    R"("metadata":{"name":"p","namespace":"ns","creationTimestamp":null},)"
    R"("spec":{"displayName":"P","longDescription":"long","shortDescription":"short","iconSVGBase64":"PHN2Zz4=",)"
    R"("providerName":"tzl","maintainers":[{"name":"a"},{}],"categories":["db"],"supportDescription":"none"}})";

// The spec is `{}` here, unlike in the empty package, because PackageMetadataSpec has no member
// that is written when empty.
constexpr std::string_view kEmptyMetadata = R"({"metadata":{"creationTimestamp":null},"spec":{}})";

TEST(Package, RoundTripsItsFixtures) {
  Package built = ExpectRoundTrip<Package>(kBuiltPackage);
  // Both optionals are checked with ASSERT, which leaves the test on failure, because the next
  // line dereferences them and doing so on an empty optional is undefined.
  ASSERT_TRUE(built.spec.template_.spec && built.spec.template_.spec->fetch);
  EXPECT_EQ((*built.spec.template_.spec->fetch)[0].helm_chart->version, "1.4.2");
  // The null in the fixture has to be read as the unset time, not as an error.
  EXPECT_TRUE(built.spec.released_at.IsZero());

  Package full = ExpectRoundTrip<Package>(kFullPackage);
  EXPECT_EQ(full.spec.capactiy_requirements_description, "2 CPUs");
  // The fixture's 2024-04-30T08:00:00Z is 19843 days and 8 hours after the epoch: 19843 * 86400 +
  // 28800 = 1714464000.
  EXPECT_EQ(full.spec.released_at, Time::FromUnix(1714464000));

  ExpectRoundTrip<Package>(kEmptyPackage);
  // Nothing set: "releasedAt", "template" and "valuesSchema" are still there.
  EXPECT_EQ(MarshalForTest(Package{}), kEmptyPackage);
  // The spec by itself shows that the three keys come from PackageSpec and do not depend on the
  // package around it.
  EXPECT_EQ(MarshalForTest(PackageSpec{}),
            R"({"releasedAt":null,"template":{"spec":null},"valuesSchema":{"openAPIv3":null}})");

  // Unset list metadata is written as `{}`, without the null `creationTimestamp` that object
  // metadata has.
  ExpectRoundTrip<PackageList>(R"({"metadata":{},"items":null})");
  auto list = ExpectRoundTrip<PackageList>(R"({"apiVersion":"data.packaging.lunex.dev/v1alpha1","kind":"PackageList",)"
                                           R"("metadata":{"resourceVersion":"12"},"items":[)" +
                                           std::string(kFullPackage) + "," + std::string(kBuiltPackage) + "]}");
  EXPECT_EQ(list.Len(), 2u);
}

TEST(PackageMetadata, RoundTripsItsFixtures) {
  ExpectRoundTrip<PackageMetadata>(kFullMetadata);
  ExpectRoundTrip<PackageMetadata>(kEmptyMetadata);
  ExpectRoundTrip<PackageMetadataList>(R"({"metadata":{},"items":[)" + std::string(kEmptyMetadata) + "]}");
  // The counterpart of the `null` list of packages above: `[]` is read as filled but empty and
  // must not be written back as null.
  ExpectRoundTrip<PackageMetadataList>(R"({"metadata":{},"items":[]})");
}

TEST(Package, TheInternalVersionHasTheSameJSON) {
  // The conversion test below compares specs of the two versions by their JSON, which proves
  // something only as long as both write the same bytes for the same content.
  for (auto fixture : {kFullPackage, kBuiltPackage, kEmptyPackage}) {
    ExpectRoundTrip<datapackaging::Package>(fixture);
  }
  ExpectRoundTrip<datapackaging::PackageMetadata>(kFullMetadata);
}

TEST(Conversion, PackageToInternalAndBackKeepsEverythingButTypeMetadata) {
  const Package src = UnmarshalForTest<Package>(kFullPackage);
  datapackaging::Package internal;
  // A marker value: with a fresh target, a conversion that wrongly cleared the kind would go
  // unnoticed.
  internal.type_meta.kind = "Untouched";
  ASSERT_TRUE(Convert_v1alpha1_Package_To_datapackaging_Package(src, internal, nullptr).has_value());
  EXPECT_EQ(internal.type_meta.kind, "Untouched");  // type metadata is the scheme's to set
  EXPECT_EQ(internal.metadata, src.metadata);
  // The two specs are different C++ types, so they are compared through their JSON. That cannot
  // tell an absent list from an empty one; the comparison of `back` with `want` below can.
  EXPECT_EQ(MarshalForTest(internal.spec), MarshalForTest(src.spec));

  Package back;
  ASSERT_TRUE(Convert_datapackaging_Package_To_v1alpha1_Package(internal, back, nullptr).has_value());
  // The marker set on the internal package must not reach the way back either.
  EXPECT_TRUE(back.type_meta.api_version.empty() && back.type_meta.kind.empty());
  Package want = src;
  want.type_meta = {};
  EXPECT_EQ(back, want);

  // The target owns its copy: changing it leaves the source as it was.
  internal.spec.licenses->push_back("GPL");
  // Goes one level deeper than the licenses: the nested application spec has to be a copy of its
  // own too.
  internal.spec.template_.spec->service_account_name = "other";
  EXPECT_EQ(src.spec.licenses->size(), 2u);
  EXPECT_EQ(src.spec.template_.spec->service_account_name, "sa");
}

TEST(Conversion, ListsKeepOrderItemsAndListMetadata) {
  // Full, built and empty package in one list, so the nested records are converted both filled and
  // absent.
  const auto src = UnmarshalForTest<PackageList>(
      R"({"metadata":{"resourceVersion":"12","continue":"next"},"items":[)" + std::string(kFullPackage) + "," +
      std::string(kBuiltPackage) + "," + std::string(kEmptyPackage) + "]}");
  datapackaging::PackageList internal;
  ASSERT_TRUE(Convert_v1alpha1_PackageList_To_datapackaging_PackageList(src, internal, nullptr).has_value());
  EXPECT_EQ(internal.metadata, src.metadata);
  ASSERT_EQ(internal.Len(), 3u);
  EXPECT_EQ(internal.Items()[0].metadata.name, "p.1.0.0");
  EXPECT_EQ(internal.Items()[1].metadata.name, "mysql-operator.tzl.dev.1.4.2");
  PackageList back;
  ASSERT_TRUE(Convert_datapackaging_PackageList_To_v1alpha1_PackageList(internal, back, nullptr).has_value());
  // Nothing has to be cleared first, unlike for a single package: the source JSON gives the list
  // itself no type metadata, so both sides are empty there.
  EXPECT_EQ(back, src);  // items are handed over whole, type metadata included

  // An unfilled list stays unfilled, a filled empty one filled.
  PackageList unfilled;
  datapackaging::PackageList out;
  // The target starts out filled on purpose. With a fresh one the check would also pass if an
  // absent list were simply skipped.
  out.items.emplace();
  ASSERT_TRUE(Convert_v1alpha1_PackageList_To_datapackaging_PackageList(unfilled, out, nullptr).has_value());
  EXPECT_FALSE(out.items.has_value());
  PackageList filled;
  filled.items.emplace();
  // Reuses `out`, which the step before left unfilled, so a present list can only come from this
  // call.
  ASSERT_TRUE(Convert_v1alpha1_PackageList_To_datapackaging_PackageList(filled, out, nullptr).has_value());
  ASSERT_TRUE(out.items.has_value());
  EXPECT_TRUE(out.items->empty());

  const auto meta_src = UnmarshalForTest<PackageMetadataList>(R"({"metadata":{"resourceVersion":"3"},"items":[)" +
                                                               std::string(kFullMetadata) + "]}");
  datapackaging::PackageMetadataList meta_internal;
  ASSERT_TRUE(Convert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList(meta_src, meta_internal,
                                                                                        nullptr)
                  .has_value());
  PackageMetadataList meta_back;
  ASSERT_TRUE(Convert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList(meta_internal, meta_back,
                                                                                        nullptr)
                  .has_value());
  EXPECT_EQ(meta_back, meta_src);
}

TEST(Conversion, RegisteredPairByPairInRecordOrder) {
  common::Conversions c;
  ASSERT_TRUE(RegisterConversions(c).has_value());
  using P = std::pair<std::type_index, std::type_index>;
  // Gives the two pairs of one record in the expected order: to the internal version first, then
  // back.
  auto both = [](std::type_index v1, std::type_index internal) { return std::vector<P>{{v1, internal}, {internal, v1}}; };
  std::vector<P> want;
  for (auto pairs : {both(typeid(AppTemplateSpec), typeid(datapackaging::AppTemplateSpec)),
                     both(typeid(IncludedSoftware), typeid(datapackaging::IncludedSoftware)),
                     both(typeid(Maintainer), typeid(datapackaging::Maintainer)),
                     both(typeid(Package), typeid(datapackaging::Package)),
                     both(typeid(PackageList), typeid(datapackaging::PackageList)),
                     both(typeid(PackageMetadata), typeid(datapackaging::PackageMetadata)),
                     both(typeid(PackageMetadataList), typeid(datapackaging::PackageMetadataList)),
                     both(typeid(PackageMetadataSpec), typeid(datapackaging::PackageMetadataSpec)),
                     both(typeid(PackageSpec), typeid(datapackaging::PackageSpec)),
                     both(typeid(ValuesSchema), typeid(datapackaging::ValuesSchema))}) {
    want.insert(want.end(), pairs.begin(), pairs.end());
  }
  // Ten records with two pairs each make 20 entries. Comparing vectors checks the order as well,
  // so registering the same functions in another sequence fails here.
  EXPECT_EQ(c.Pairs(), want);

  // Through the registry, for the registered pair only.
  datapackaging::Package internal;
  ASSERT_TRUE(c.Convert(UnmarshalForTest<Package>(kFullPackage), internal).has_value());
  EXPECT_EQ(internal.spec.version, "1.0.0");
  datapackaging::PackageList wrong_target;
  // Both types are registered, but not with each other, so the registry has to answer with an
  // error.
  EXPECT_FALSE(c.Convert(Package{}, wrong_target).has_value());
}

struct LabelCase {
  std::string label;
  std::string want_error;  // empty: accepted unchanged
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// The quotes keep the case with the empty label visible.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << '"' << c.label << '"'; }

class PackageFieldLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(PackageFieldLabel, AcceptsThreeLabelsOnly) {
  const LabelCase& c = GetParam();
  auto r = ConvertPackageFieldLabel(c.label, "some value");
  if (c.want_error.empty()) {
    // The message is built only when the assertion fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, (common::FieldLabel{c.label, "some value"}));
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want_error);
  }
}

// `spec.version` is refused although the spec has such a member: being a field does not make it a
// label. In the last case the label holds a real quote and newline, while the expected raw string
// holds backslash sequences, so the message must escape them.
INSTANTIATE_TEST_SUITE_P(
    Labels, PackageFieldLabel,
    testing::Values(LabelCase{"spec.refName", ""}, LabelCase{"metadata.name", ""},
                    LabelCase{"metadata.namespace", ""},
                    LabelCase{"spec.version", R"(field label "spec.version" not supported for Package)"},
                    LabelCase{"", R"(field label "" not supported for Package)"},
                    LabelCase{"spec.\"x\"\n", R"(field label "spec.\"x\"\n" not supported for Package)"}));

// The four package kinds map to true and the seven watch and option kinds to false, 11 in all.
// Both the flags and the names are compared.
const std::map<std::string, bool> kV1alpha1Kinds = {
    {"PackageMetadata", true},  {"PackageMetadataList", true}, {"Package", true},          {"PackageList", true},
    {"WatchEvent", false},      {"ListOptions", false},        {"GetOptions", false},      {"DeleteOptions", false},
    {"CreateOptions", false},   {"UpdateOptions", false},      {"PatchOptions", false}};

TEST(AddToScheme, RegistersTheKindsWithoutStatusAndTheConversionsBeside) {
  kube::Scheme scheme;
  common::Conversions conversions;
  ASSERT_TRUE(AddToScheme(scheme, conversions).has_value());
  EXPECT_EQ(scheme.KnownKinds(SchemeGroupVersion), kV1alpha1Kinds);
  // The total over all group versions equals the 11 kinds of this one, so a kind registered
  // anywhere else would raise it.
  EXPECT_EQ(scheme.AllKnownKinds().size(), kV1alpha1Kinds.size());  // nothing of "__internal"
  EXPECT_EQ(conversions.Pairs().size(), 20u);
  auto label = conversions.ConvertFieldLabel(SchemeGroupVersion.WithKind("Package"), "spec.refName", "p");
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->value, "p");

  // An internal package is unknown to such a scheme.
  auto kind = scheme.ObjectKind(datapackaging::Package{});
  // The C++ type alone decides this: the internal Package has the same name and layout, yet is not
  // found.
  ASSERT_FALSE(kind.has_value());
  EXPECT_TRUE(kube::IsNotRegisteredError(kind.error()));

  kube::Scheme kinds_only;
  // The overload without a conversions registry must register the same kinds as the other one.
  ASSERT_TRUE(AddToScheme(kinds_only).has_value());
  EXPECT_EQ(kinds_only.KnownKinds(SchemeGroupVersion), kV1alpha1Kinds);
}

TEST(AddToScheme, TheInternalVersionRegistersItsFourKindsOnly) {
  kube::Scheme scheme;
  ASSERT_TRUE(datapackaging::AddToScheme(scheme).has_value());
  const std::map<std::string, bool> want = {
      {"PackageMetadata", true}, {"PackageMetadataList", true}, {"Package", true}, {"PackageList", true}};
  EXPECT_EQ(scheme.KnownKinds(datapackaging::SchemeGroupVersion), want);
  // Four in total, so the internal version brings none of the watch and option kinds that v1alpha1
  // adds.
  EXPECT_EQ(scheme.AllKnownKinds().size(), want.size());
}

}  // namespace
}  // namespace mv::packaging::datapackaging::v1alpha1
