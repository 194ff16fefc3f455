// JSON forms of package installs and package repositories (byte-for-byte
// round trips, the always-written status and fetch), the install state read
// from conditions, and registration of the group.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/json_value.h"
#include "com/yaml.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "packaging/common/json_testing.h"
#include "packaging/packaging/v1alpha1/install_state.h"
#include "packaging/packaging/v1alpha1/package_install.h"
#include "packaging/packaging/v1alpha1/package_repository.h"
#include "packaging/packaging/v1alpha1/register.h"

namespace mv::packaging::packaging::v1alpha1 {
namespace {

using common::ExpectRoundTrip;
using common::MarshalForTest;
using common::UnmarshalForTest;

// Sets every member of the install's own spec and status to a non-empty value, so a Field missing
// from a table shows up as lost text. The members stand in table order because the text is
// compared as it is. The two versions differ, 1.4.2 installed and 1.4.3 attempted, so that mixing
// them up is noticed.
constexpr std::string_view kFullInstall =
    R"({"apiVersion":"packaging.lunex.dev/v1alpha1","kind":"PackageInstall",)"
    R"("metadata":{"name":"tzl-mv-mysql-install","namespace":"tzl-mv-system","generation":3,)"
    R"("creationTimestamp":"2024-05-01T10:00:00Z","labels":{"app.kubernetes.io/created-by":"tzl-mv"},)"
    R"("annotations":{"ext.packaging.lunex.dev/helm-template-namespace":"mysql-system",)"
    R"("ext.packaging.lunex.dev/qtl-paths-from-secret-name.0":"tzl-mv-mysql-install-overlay",)"
    R"("packaging.lunex.dev/downgradable":"","tzl-mv-meta/mvprovisioning-ref":"tzl-mv-system/tzl-mv-mysql"}},)"
    R"("spec":{"serviceAccountName":"tzl-mv-pkgi-sa",)"
    R"("cluster":{"namespace":"remote","kubeconfigSecretRef":{"name":"kc","key":"value.yaml"}},)"
    R"("packageRef":{"refName":"mysql-operator.tzl.dev","versionSelection":{"constraints":"1.4.2","prereleases":{"identifiers":["rc"]}}},)"
    R"("values":[{"secretRef":{"name":"tzl-mv-mysql-install-values","key":"values.yml"}}],)"
    R"("paused":true,"canceled":true,"syncPeriod":"1h0m0s","noopDelete":true},)"
    R"("status":{"observedGeneration":3,"conditions":[{"type":"Reconciling","status":"False"},)"
    R"({"type":"ReconcileSucceeded","status":"True","reason":"Done","message":"ok"}],)"
    R"("friendlyDescription":"Reconcile succeeded","usefulErrorMessage":"boom","version":"1.4.2","lastAttemptedVersion":"1.4.3"}})";

// Serves both as input for a round trip and as the expected text of a default-constructed install.
// Type metadata disappears when empty, whereas the creation time is written as null.
constexpr std::string_view kEmptyInstall =
    R"({"metadata":{"creationTimestamp":null},"spec":{},)"
    R"("status":{"observedGeneration":0,"conditions":null,"friendlyDescription":""}})";

// Unlike an install's status, this one has the generic members after its own. The two counters are
// non-zero, since zero would be left out, and differ (5 and 2) so that a swap is visible. An exit
// code of 0 and a null "startedAt" are still written.
constexpr std::string_view kFullRepository =
    R"({"apiVersion":"packaging.lunex.dev/v1alpha1","kind":"PackageRepository",)"
    R"("metadata":{"name":"tzl-mv-repo","namespace":"tzl-mv-system","creationTimestamp":"2024-05-01T10:00:00Z",)"
    R"("labels":{"app.kubernetes.io/created-by":"tzl-mv"},"annotations":{"tzl-mv-meta/mvconfig-ref":"mysql"}},)"
    R"("spec":{"paused":true,"syncPeriod":"5m0s","fetch":{"image":{"url":"reg/repo","subPath":"p"},)"
    R"("http":{"url":"https://h","sha256":"d"},"git":{"url":"https://g","ref":"v1","lfsSkipSmudge":true},)"
    R"("qimbundBundle":{"image":"reg/pkgs:1.0.0"},"inline":{"paths":{"p":"c"}}}},)"
    R"("status":{"fetch":{"exitCode":0,"startedAt":"2024-05-01T10:00:01Z","updatedAt":"2024-05-01T10:00:02Z"},)"
    R"("template":{"exitCode":0,"updatedAt":"2024-05-01T10:00:03Z"},)"
    R"("deploy":{"finished":true,"exitCode":0,"startedAt":null,"updatedAt":"2024-05-01T10:00:04Z"},)"
    R"("consecutiveReconcileSuccesses":5,"consecutiveReconcileFailures":2,"observedGeneration":1,)"
    R"("conditions":[{"type":"ReconcileFailed","status":"True","reason":"Err","message":"fetch failed"}],)"
    R"("friendlyDescription":"Reconcile failed","usefulErrorMessage":"fetch failed"}})";

// Differs from the empty install only in the spec, where the null "fetch" appears because its
// Field has no kOmitEmpty.
constexpr std::string_view kEmptyRepository =
    R"({"metadata":{"creationTimestamp":null},"spec":{"fetch":null},)"
    R"("status":{"observedGeneration":0,"conditions":null,"friendlyDescription":""}})";

TEST(PackageInstall, RoundTripsItsFixtures) {
  PackageInstall full = ExpectRoundTrip<PackageInstall>(kFullInstall);
  // Ends the test here when either optional is empty, before the lines below dereference them.
  ASSERT_TRUE(full.spec.package_ref && full.spec.package_ref->version_selection);
  EXPECT_EQ(full.spec.package_ref->version_selection->constraints, "1.4.2");
  EXPECT_EQ(full.metadata.annotations.at(std::string(kDowngradableAnnotation)), "");
  EXPECT_EQ(full.status.version, "1.4.2");

  // No values: "values" left out; the status is written all the same.
  ExpectRoundTrip<PackageInstall>(kEmptyInstall);
  // A round trip starts from text and can't tell what a fresh object yields, so that is compared
  // on its own.
  EXPECT_EQ(MarshalForTest(PackageInstall{}), kEmptyInstall);

  // Null items have to stay null and not turn into an empty list; the optional around the vector
  // keeps the two apart.
  ExpectRoundTrip<PackageInstallList>(R"({"metadata":{},"items":null})");
  // Reuses the object fixtures as elements, so a full and an empty install are also checked inside
  // a list. The adjacent raw literals are joined before the first plus applies.
  auto list = ExpectRoundTrip<PackageInstallList>(R"({"apiVersion":"packaging.lunex.dev/v1alpha1",)"
                                                  R"("kind":"PackageInstallList","metadata":{"resourceVersion":"42"},)"
                                                  R"("items":[)" + std::string(kFullInstall) + "," +
                                                  std::string(kEmptyInstall) + "]}");
  EXPECT_EQ(list.Len(), 2u);
}

TEST(PackageRepository, RoundTripsItsFixtures) {
  // The fixture sets all five sources at once, which exercises every row of the fetch table in one
  // pass.
  PackageRepository full = ExpectRoundTrip<PackageRepository>(kFullRepository);
  ASSERT_TRUE(full.spec.fetch && full.spec.fetch->qimbund_bundle);
  EXPECT_EQ(full.spec.fetch->qimbund_bundle->image, "reg/pkgs:1.0.0");

  // Without a source "fetch" is written as null inside "spec".
  ExpectRoundTrip<PackageRepository>(kEmptyRepository);
  EXPECT_EQ(MarshalForTest(PackageRepository{}), kEmptyRepository);
  // A present source with nothing set is an empty object.
  EXPECT_EQ(MarshalForTest(PackageRepositorySpec{.fetch = PackageRepositoryFetch{}}), R"({"fetch":{}})");

  ExpectRoundTrip<PackageRepositoryList>(R"({"metadata":{},"items":[)" + std::string(kEmptyRepository) + "]}");
  // The counterpart of the null case in the install list test: a present but empty list stays
  // "[]".
  ExpectRoundTrip<PackageRepositoryList>(R"({"metadata":{},"items":[]})");
}

// Follows one install from typed to unstructured and back, with the scheme alone linking the C++
// type to its kind.
TEST(PackageInstall, SchemalessAndBackThroughTheScheme) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  PackageInstall in = UnmarshalForTest<PackageInstall>(kFullInstall);
  // With the fixture's own kind and version cleared, the check on GroupVersionKind below can only
  // pass through the registration.
  in.type_meta = {};  // the scheme fills the kind in
  auto u = scheme.ToUnstructured(in);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->GroupVersionKind(), SchemeGroupVersion.WithKind("PackageInstall"));
  auto typed = scheme.ConvertToTyped(*u);
  ASSERT_TRUE(typed.has_value()) << typed.error().Message();
  // The pointer form of dynamic_cast gives null for a wrong type instead of throwing, so the next
  // line can report it. The object still belongs to "typed", and "out" is valid only as long as
  // that lives.
  auto* out = dynamic_cast<PackageInstall*>(typed->get());
  ASSERT_NE(out, nullptr);
  // Spec and status are compared separately because whole-object equality would include the type
  // metadata, which was cleared in "in".
  EXPECT_EQ(out->spec, in.spec);
  EXPECT_EQ(out->status, in.status);
}

TEST(PackageInstall, ReadsTheTemplatesYAML) {
  // The shape every installation template renders, keys as the YAML has them.
  constexpr std::string_view kYaml = R"(apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageInstall
metadata:
  name: tzl-mv-postgres-install
  namespace: tzl-mv-system
  annotations:
    packaging.lunex.dev/downgradable: ""
    ext.packaging.lunex.dev/qtl-paths-from-secret-name.0: tzl-mv-postgres-install-overlay
    ext.packaging.lunex.dev/helm-template-namespace: postgres-system
spec:
  serviceAccountName: tzl-mv-pkgi-sa
  packageRef:
    refName: postgres-operator.tzl.dev
    versionSelection:
      constraints: 1.10.0
  values:
  - secretRef:
      name: tzl-mv-postgres-install-values
)";
  // The YAML becomes a value tree first, then FromValue reads that tree through the same tables as
  // JSON, so the YAML keys must match the JSON names exactly.
  auto tree = com::ParseYaml(kYaml);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  PackageInstall pkgi;
  ASSERT_TRUE(json::FromValue(*tree, pkgi).has_value());
  ASSERT_TRUE(pkgi.spec.package_ref && pkgi.spec.package_ref->version_selection);
  EXPECT_EQ(pkgi.spec.package_ref->ref_name, "postgres-operator.tzl.dev");
  // Unquoted in the YAML, 1.10.0 is still text because its two dots keep it from being a number. A
  // bare 1.10 would count as a number in YAML's usual schema.
  EXPECT_EQ(pkgi.spec.package_ref->version_selection->constraints, "1.10.0");
  ASSERT_TRUE(pkgi.spec.values.has_value());
  EXPECT_EQ((*pkgi.spec.values)[0].secret_ref->name, "tzl-mv-postgres-install-values");
  // The annotation keys contain dots and slashes; the count shows that each remains a single
  // entry.
  EXPECT_EQ(pkgi.metadata.annotations.size(), 3u);
}

// Takes the status as text, so cases can pass values such as "Unknown" or a lower-case "true".
// Members not named here keep their defaults.
plimctrl::Condition C(std::string_view type, std::string_view status, std::string_view message = "") {
  return {.type = std::string(type), .status = std::string(status), .message = std::string(message)};
}

// The cases below fill this by position, so the order of the members matters; the same goes for
// the phase, failure text and version inside "want".
struct StateCase {
  std::string name;
  // Optional, so that a missing condition list and an empty one can be separate cases.
  std::optional<std::vector<plimctrl::Condition>> conditions;
  std::string useful_error_message;
  InstallState want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StateCase. Without it a failing case would be shown as raw bytes rather than by its name.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ReadInstallStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(ReadInstallStateTest, FromConditions) {
  const StateCase& c = GetParam();
  PackageInstallStatus status;
  status.generic_status.conditions = c.conditions;
  status.generic_status.useful_error_message = c.useful_error_message;
  // Set in every case, whatever the phase, so an empty version in "want" proves that
  // ReadInstallState held it back.
  status.version = "1.2.3";
  // The defaulted comparison covers phase, failure text and version together.
  EXPECT_EQ(ReadInstallState(status), c.want);
}

using enum InstallPhase;
using Conds = std::vector<plimctrl::Condition>;

// No name generator is given, so GoogleTest numbers the cases by position, and inserting one
// shifts those after it. In "NotTrue" the text "x" is not kept, because the status is tested
// before the message is copied. In "SucceededThenReconciling" the phase goes from kSucceeded to
// kReconciling, and the version stays empty as only the final phase counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInstallStateTest,
    testing::Values(
        StateCase{"NoConditions", std::nullopt, "", {kUnknown, "", ""}},
        StateCase{"EmptyConditions", Conds{}, "", {kUnknown, "", ""}},
        StateCase{"OtherTypes", Conds{C("Deleting", "True"), C("Ready", "True")}, "", {kUnknown, "", ""}},
        StateCase{"NotTrue",
                  Conds{C("ReconcileSucceeded", "False"), C("ReconcileFailed", "Unknown", "x"),
                        C("Reconciling", "true")},
                  "",
                  {kUnknown, "", ""}},
        StateCase{"Succeeded", Conds{C("ReconcileSucceeded", "True")}, "", {kSucceeded, "", "1.2.3"}},
        StateCase{"ReconcilingThenSucceeded", Conds{C("Reconciling", "True"), C("ReconcileSucceeded", "True")}, "",
                  {kSucceeded, "", "1.2.3"}},
        StateCase{"SucceededThenReconciling", Conds{C("ReconcileSucceeded", "True"), C("Reconciling", "True")}, "",
                  {kReconciling, "", ""}},
        StateCase{"Failed", Conds{C("ReconcileFailed", "True", "fetch: 404")}, "", {kFailed, "fetch: 404", ""}},
        StateCase{"FailedThenSucceededKeepsTheText",
                  Conds{C("ReconcileFailed", "True", "fetch: 404"), C("ReconcileSucceeded", "True")},
                  "",
                  {kSucceeded, "fetch: 404", "1.2.3"}},
        StateCase{"UsefulErrorOverridesSuccess", Conds{C("ReconcileSucceeded", "True")}, "deploy failed",
                  {kFailed, "deploy failed", ""}},
        StateCase{"UsefulErrorOverridesFailureText", Conds{C("ReconcileFailed", "True", "short")}, "long story",
                  {kFailed, "long story", ""}},
        StateCase{"UsefulErrorAlone", std::nullopt, "no conditions yet", {kFailed, "no conditions yet", ""}}));

TEST(AddToScheme, RegistersTheFourKindsStatusAndGroupVersionKinds) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // The flag is true for the group's own four kinds and false for the eight others, twelve in all.
  // The map sorts by name, so the order here doesn't matter.
  const std::map<std::string, bool> want = {
      {"PackageRepository", true}, {"PackageRepositoryList", true}, {"PackageInstall", true},
      {"PackageInstallList", true}, {"Status", false},              {"WatchEvent", false},
      {"ListOptions", false},      {"GetOptions", false},           {"DeleteOptions", false},
      {"CreateOptions", false},    {"UpdateOptions", false},        {"PatchOptions", false}};
  // Whole maps are compared, so an extra kind fails the test just as a missing one does.
  EXPECT_EQ(scheme.KnownKinds(SchemeGroupVersion), want);
  // The same total over all groups and versions shows that nothing was registered under another
  // one.
  EXPECT_EQ(scheme.AllKnownKinds().size(), want.size());

  auto list = scheme.NewList(SchemeGroupVersion.WithKind("PackageInstallList"));
  ASSERT_TRUE(list.has_value());
  // Checks the C++ type behind the kind name; a list kind tied to the wrong class would get past
  // the check above.
  EXPECT_NE(dynamic_cast<PackageInstallList*>(list->get()), nullptr);
}

}  // namespace
}  // namespace mv::packaging::packaging::v1alpha1
