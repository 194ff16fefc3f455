// Secret export, import and template kinds: byte-for-byte round trips, the
// static namespaces and validation texts, the append-and-write-back the
// configuration controller does, and the group's registration.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/scheme.h"
#include "packaging/common/json_testing.h"
#include "packaging/credmint2/v1alpha1/register.h"
#include "packaging/credmint2/v1alpha1/secret_export.h"
#include "packaging/credmint2/v1alpha1/secret_template.h"
#include "packaging/credmint2/v1alpha1/validation.h"

namespace mv::packaging::credmint2::v1alpha1 {
namespace {

using common::ExpectRoundTrip;
using common::MarshalForTest;
using common::UnmarshalForTest;

// A fragment without enclosing braces: the tests put it after a comma and add the closing "}"
// themselves. It is what a status of default values writes, with "observedSecretResourceVersion"
// missing because that key is left out when empty.
constexpr std::string_view kEmptyStatus = R"("status":{"observedGeneration":0,"conditions":null,"friendlyDescription":""})";

TEST(SecretExport, RoundTripsItsFixtures) {
  auto full = ExpectRoundTrip<SecretExport>(
      R"({"apiVersion":"credmint.lunex.dev/v1alpha1","kind":"SecretExport",)"
      R"("metadata":{"name":"registry-creds","namespace":"tzl-mv-system","resourceVersion":"7","creationTimestamp":"2024-05-01T10:00:00Z"},)"
      R"("spec":{"toNamespace":"c","toNamespaces":["a","b"]},)"
      R"("status":{"observedGeneration":1,"conditions":[{"type":"ReconcileSucceeded","status":"True"}],)"
      R"("friendlyDescription":"Reconcile succeeded","observedSecretResourceVersion":"12"}})");
  // The list comes first and the single "toNamespace" last, although the JSON writes the single
  // key first: "c" with ["a","b"] gives a, b, c.
  EXPECT_EQ(full.StaticToNamespaces(), (std::vector<std::string>{"a", "b", "c"}));

  constexpr std::string_view kEmpty = R"({"metadata":{"creationTimestamp":null},"spec":{},)"
                                      R"("status":{"observedGeneration":0,"conditions":null,"friendlyDescription":""}})";
  ExpectRoundTrip<SecretExport>(kEmpty);
  // Ties the text to the type: a default-constructed export must write exactly kEmpty, so a field
  // that changes from omitted to written shows up here.
  EXPECT_EQ(MarshalForTest(SecretExport{}), kEmpty);
  ExpectRoundTrip<SecretExportList>(R"({"metadata":{},"items":[)" + std::string(kEmpty) + "]}");
  // An absent item list is written as null; it is neither left out nor turned into [].
  ExpectRoundTrip<SecretExportList>(R"({"metadata":{},"items":null})");
}

TEST(SecretExport, AppendedNamespaceIsWrittenBack) {
  // As read from the API server, without "toNamespaces".
  auto exp = UnmarshalForTest<SecretExport>(
      R"({"metadata":{"name":"registry-creds","namespace":"tzl-mv-system"},"spec":{},"status":{}})");
  EXPECT_FALSE(exp.spec.to_namespaces.has_value());
  // A key missing from the JSON decodes to an absent list, not to an empty one. The emplace has to
  // come before push_back, since dereferencing an empty optional is undefined behaviour.
  if (!exp.spec.to_namespaces) exp.spec.to_namespaces.emplace();
  exp.spec.to_namespaces->push_back("mysql-system");
  // Not a round trip: the input's "status":{} comes back with its three always-written keys, and
  // the metadata gains a null creationTimestamp. "toNamespace" is still empty and stays out.
  EXPECT_EQ(MarshalForTest(exp),
            R"({"metadata":{"name":"registry-creds","namespace":"tzl-mv-system","creationTimestamp":null},)"
            R"("spec":{"toNamespaces":["mysql-system"]},)" + std::string(kEmptyStatus) + "}");
}

struct ExportCase {
  std::string name;
  // Kept optional to tell an absent list (std::nullopt) from a present empty one (Names{}); the
  // cases expect the same error for both.
  std::optional<std::vector<std::string>> to_namespaces;
  std::string to_namespace;
  std::vector<std::string> want_static;
  std::string want_error;  // empty: valid
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ExportCase's namespace;
// without it a failing case is printed as raw bytes.
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class SecretExportValidate : public testing::TestWithParam<ExportCase> {};

TEST_P(SecretExportValidate, StaticNamespacesAndErrors) {
  const ExportCase& c = GetParam();
  SecretExport exp;
  exp.spec.to_namespaces = c.to_namespaces;
  exp.spec.to_namespace = c.to_namespace;
  // Checked for invalid cases too: empty list entries are kept in place, as {"", "a"} shows, while
  // an empty single namespace is not appended.
  EXPECT_EQ(exp.StaticToNamespaces(), c.want_static);
  auto r = exp.Validate();
  if (c.want_error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  } else {
    // ASSERT leaves the test here on an unexpected success, before error() is read from a result
    // that has none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want_error);
  }
}

using Names = std::vector<std::string>;

// An empty entry is reported once per occurrence, so {"", ""} gives two identical lines, and a
// valid neighbour such as "a" does not suppress the error. The "at least one" text is expected
// when there are no list entries and no single name; {"", ""} does not add it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecretExportValidate,
    testing::Values(
        ExportCase{"ListThenSingle", Names{"a", "b"}, "c", {"a", "b", "c"}, ""},
        ExportCase{"SingleOnly", std::nullopt, "c", {"c"}, ""},
        ExportCase{"Neither", std::nullopt, "", {},
                   "Validation errors:\n- Expected to have at least one non-empty to namespace"},
        ExportCase{"PresentEmptyList", Names{}, "", {},
                   "Validation errors:\n- Expected to have at least one non-empty to namespace"},
        ExportCase{"OneEmptyEntry", Names{"", "a"}, "", {"", "a"},
                   "Validation errors:\n- Expected to namespace to be non-empty"},
        ExportCase{"TwoEmptyEntries", Names{"", ""}, "", {"", ""},
                   "Validation errors:\n- Expected to namespace to be non-empty\n"
                   "- Expected to namespace to be non-empty"}));

TEST(SecretImport, ValidateAndRoundTrip) {
  SecretImport imp;
  auto r = imp.Validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Validation errors:\n- Validating 'spec.fromNamespace': Expected to be non-empty");

  imp = ExpectRoundTrip<SecretImport>(
      R"({"apiVersion":"credmint.lunex.dev/v1alpha1","kind":"SecretImport",)"
      R"("metadata":{"name":"ca-secret","namespace":"quolm-system","creationTimestamp":null},)"
      R"("spec":{"fromNamespace":"tenant-a"},)" + std::string(kEmptyStatus) + "}");
  EXPECT_TRUE(imp.Validate().has_value());
  // A present empty list must come back as [] rather than null.
  ExpectRoundTrip<SecretImportList>(R"({"metadata":{"continue":"x"},"items":[]})");
}

TEST(CombinedErrs, NoneForNoErrors) {
  EXPECT_TRUE(combinedErrs("Validation errors", {}).has_value());
  auto r = combinedErrs("T", {Error::New("a"), Error::New("b")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "T:\n- a\n- b");
}

TEST(SecretTemplate, RoundTripsItsFixtures) {
  // One piece uses the delimiter x because its text has )" after the JSON paths, which would end a
  // plain raw string early.
  ExpectRoundTrip<SecretTemplate>(
      R"({"apiVersion":"credmint.lunex.dev/v1alpha1","kind":"SecretTemplate",)"
      R"("metadata":{"name":"db-conn","namespace":"ns","creationTimestamp":null},)"
      R"("spec":{"inputResources":[{"name":"creds","ref":{"apiVersion":"v1","kind":"Secret","name":"db"}}],)"
      R"x("template":{"stringData":{"url":"$(.creds.data.url)"},"data":{"pw":"$(.creds.data.pw)"},"type":"Opaque",)x"
      R"("metadata":{"annotations":{"a":"b"},"labels":{"c":"d"}}},"serviceAccountName":"reader"},)"
      R"("status":{"secret":{"name":"db-conn"},"observedGeneration":2,"conditions":[],)"
      R"("friendlyDescription":"ok","observedSecretResourceVersion":"5"}})");
  constexpr std::string_view kEmpty =
      R"({"metadata":{"creationTimestamp":null},"spec":{"inputResources":null},)"
      R"("status":{"secret":{},"observedGeneration":0,"conditions":null,"friendlyDescription":""}})";
  ExpectRoundTrip<SecretTemplate>(kEmpty);
  EXPECT_EQ(MarshalForTest(SecretTemplate{}), kEmpty);
  // An input's name and reference keys are always written.
  EXPECT_EQ(MarshalForTest(InputResource{}), R"({"name":"","ref":{"apiVersion":"","kind":"","name":""}})");
  EXPECT_EQ(MarshalForTest(JSONPathTemplate{}), R"({"metadata":{}})");
  ExpectRoundTrip<SecretTemplateList>(R"({"metadata":{},"items":[)" + std::string(kEmpty) + "]}");
}

TEST(AddToScheme, RegistersExportImportTemplateStatusAndGroupVersionKinds) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // The six kinds of this group map to true and the eight general ones to false, 14 in all, which
  // is the number the last check counts.
  const std::map<std::string, bool> want = {
      {"SecretExport", true},   {"SecretExportList", true}, {"SecretImport", true},     {"SecretImportList", true},
      {"SecretTemplate", true}, {"SecretTemplateList", true}, {"Status", false},        {"WatchEvent", false},
      {"ListOptions", false},   {"GetOptions", false},      {"DeleteOptions", false},   {"CreateOptions", false},
      {"UpdateOptions", false}, {"PatchOptions", false}};
  EXPECT_EQ(scheme.KnownKinds(SchemeGroupVersion), want);
  // Only this group: the generator group is not registered with it.
  EXPECT_EQ(scheme.AllKnownKinds().size(), want.size());
}

}  // namespace
}  // namespace mv::packaging::credmint2::v1alpha1
