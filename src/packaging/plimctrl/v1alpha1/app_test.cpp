// JSON forms of the application records: byte-for-byte round trips of full
// and empty documents, the omit/always/record rules, absent vs present-empty
// lists, and registration of the group.
#include <string>

#include <gtest/gtest.h>

#include "kube/scheme.h"
#include "packaging/common/json_testing.h"
#include "packaging/plimctrl/v1alpha1/app.h"
#include "packaging/plimctrl/v1alpha1/register.h"

namespace mv::packaging::plimctrl::v1alpha1 {
namespace {

using common::ExpectRoundTrip;
using common::MarshalForTest;
using common::UnmarshalForTest;

constexpr std::string_view kFullApp =
    R"({"apiVersion":"plimctrl.z9rt.io/v1alpha1","kind":"App",)"
    R"("metadata":{"name":"demo","namespace":"apps","creationTimestamp":"2024-05-01T10:00:00Z","labels":{"a":"b"}},)"
    R"("spec":{"serviceAccountName":"sa",)"
    R"("cluster":{"namespace":"target","kubeconfigSecretRef":{"name":"kc","key":"value"}},)"
    R"("fetch":[)"
    R"({"inline":{"paths":{"a.yml":"x: 1","b.yml":""},"pathsFrom":[{"secretRef":{"directoryPath":"d","name":"s"},"configMapRef":{"name":"cm"}}]}},)"
    R"({"image":{"url":"reg/img","tagSelection":{"semver":{"constraints":"\u003e=1.0.0"}},"secretRef":{"name":"pull"},"subPath":"sub"}},)"
    R"({"http":{"url":"https://x/y.tgz","sha256":"abc","secretRef":{"name":"h"},"subPath":"p"}},)"
    R"({"git":{"url":"https://g","ref":"origin/main","refSelection":{"semver":{"constraints":"1.x","prereleases":{"identifiers":["rc"]}}},"secretRef":{"name":"g"},"subPath":"config","lfsSkipSmudge":true}},)"
    R"({"helmChart":{"name":"chart","version":"1.2.3","repository":{"url":"https://charts","secretRef":{"name":"c"}}}},)"
    R"({"qimbundBundle":{"image":"reg/bundle:1","tagSelection":{},"secretRef":{"name":"b"}},"path":"bundle"}],)"
    R"("template":[)"
    R"({"qtl":{"ignoreUnknownComments":true,"strict":true,"inline":{"paths":{"o.yml":"#@ x"}},"paths":["-"],"fileMarks":["a:type=data"],"valuesFrom":[{"secretRef":{"name":"v"}},{"configMapRef":{"name":"cm"},"path":"values.yml"}]}},)"
    R"({"zomr":{"paths":["p"]}},)"
    R"({"helmTemplate":{"name":"rel","namespace":"ns","path":"chart","valuesFrom":[{"path":"v.yml"}]}},)"
    R"({"kustomize":{}},{"jsonnet":{}},)"
    R"({"sops":{"pgp":{"privateKeysSecretRef":{"name":"pgp"}},"paths":["s"],"age":{"privateKeysSecretRef":{"name":"age"}}}},)"
    R"({"cue":{"paths":["c"],"valuesFrom":[{"path":"x"}],"inputExpression":"in","outputExpression":"out"}}],)"
    R"("deploy":[{"plim":{"intoNs":"target","mapNs":["a:b"],"rawOptions":["--wait"],"inspect":{"rawOptions":["--tree"]},"delete":{"rawOptions":["--force"]}}}],)"
    R"("paused":true,"canceled":true,"syncPeriod":"10m0s","noopDelete":true},)"
    R"("status":{"managedAppName":"demo-ctrl",)"
    R"("fetch":{"stderr":"e","stdout":"o","exitCode":0,"error":"err","startedAt":"2024-05-01T10:00:01Z","updatedAt":"2024-05-01T10:00:02Z"},)"
    R"("template":{"stderr":"e","exitCode":1,"error":"bad","updatedAt":"2024-05-01T10:00:03Z"},)"
    R"("deploy":{"stdout":"o","stderr":"e","finished":true,"exitCode":0,"startedAt":"2024-05-01T10:00:04Z","updatedAt":"2024-05-01T10:00:05Z"},)"
    R"("inspect":{"stdout":"tree","exitCode":0,"updatedAt":"2024-05-01T10:00:06Z"},)"
    R"("consecutiveReconcileSuccesses":3,"consecutiveReconcileFailures":1,)"
    R"("observedGeneration":2,"conditions":[{"type":"ReconcileSucceeded","status":"True","reason":"ok","message":"done"}],)"
    R"("friendlyDescription":"Reconcile succeeded","usefulErrorMessage":"none"}})";

// The text of an App with nothing set. The type metadata is dropped, while metadata, spec and
// status are written even when they hold nothing, and the unset creation time appears as null.
constexpr std::string_view kEmptyApp =
    R"({"metadata":{"creationTimestamp":null},"spec":{},)"
    R"("status":{"observedGeneration":0,"conditions":null,"friendlyDescription":""}})";

// The helper hands back the decoded object, so a document is checked both as text and through its
// members. Text alone would not show a value decoded into the wrong type or form.
TEST(App, RoundTripsItsFixtures) {
  App full = ExpectRoundTrip<App>(kFullApp);
  // The optionals must be engaged before fetch is dereferenced below, so a failure here ends the
  // test.
  ASSERT_TRUE(full.spec.fetch && full.spec.template_ && full.spec.deploy);
  // One entry for each source: inline, image, http, git, helmChart and qimbundBundle.
  EXPECT_EQ(full.spec.fetch->size(), 6u);
  // "10m0s" is held as a duration, not as text, and ten minutes is written back in the same form.
  EXPECT_EQ(full.spec.sync_period, meta::Duration::Minutes(10));
  EXPECT_EQ(full.status.generic_status.observed_generation, 2);
  // The kind comes from the "apiVersion" and "kind" members of the document.
  EXPECT_EQ(full.GroupVersionKind(), SchemeGroupVersion.WithKind("App"));

  ExpectRoundTrip<App>(kEmptyApp);
  // A list without items and one with zero items are different texts, so the record has to
  // remember which of the two it read.
  ExpectRoundTrip<AppList>(R"({"metadata":{},"items":null})");
  ExpectRoundTrip<AppList>(R"({"metadata":{},"items":[]})");
  // Both fixtures nested in one list must come out unchanged too, so an item with no type metadata
  // does not pick any up from the list around it. The std::string conversions are there because a
  // string_view does not concatenate with "+" here.
  auto list = ExpectRoundTrip<AppList>(R"({"apiVersion":"plimctrl.z9rt.io/v1alpha1","kind":"AppList",)"
                                       R"("metadata":{"resourceVersion":"9","continue":"t"},"items":[)" +
                                       std::string(kFullApp) + "," + std::string(kEmptyApp) + "]}");
  EXPECT_EQ(list.Len(), 2u);

  // Through the object model too.
  App obj;
  ASSERT_TRUE(obj.UnmarshalJSON(kFullApp).has_value());
  auto copy = obj.DeepCopyObject();
  // A failed encoding yields "" and shows up as a mismatch, instead of reading a value that is not
  // there.
  EXPECT_EQ(copy->MarshalJSON().value_or(""), kFullApp);
}

// Two rules for optionals meet here: an optional list is left out when absent or of size zero, but
// an optional record is written as soon as it is present, even with no members to show.
TEST(AppSpec, EmptyStepsAndFieldlessToolsAreWrittenByTheirMarks) {
  // Present but empty step lists are empty too: left out.
  AppSpec spec{.fetch = std::vector<AppFetch>{}, .template_ = std::vector<AppTemplate>{}};
  EXPECT_EQ(MarshalForTest(spec), "{}");

  // Presence alone selects the tool. Were an empty record dropped, {"kustomize":{}} would turn
  // into {} and the step would no longer say what to run.
  AppTemplate kustomize{.kustomize = AppTemplateKustomize{}};
  AppTemplate jsonnet{.jsonnet = AppTemplateJsonnet{}};
  AppTemplate helm{.helm_template = AppTemplateHelmTemplate{}};
  AppDeploy plim{.plim = AppDeployPlim{}};
  EXPECT_EQ(MarshalForTest(kustomize), R"({"kustomize":{}})");
  EXPECT_EQ(MarshalForTest(jsonnet), R"({"jsonnet":{}})");
  EXPECT_EQ(MarshalForTest(helm), R"({"helmTemplate":{}})");
  EXPECT_EQ(MarshalForTest(plim), R"({"plim":{}})");
  // With no tool engaged there is nothing to write, which keeps this case apart from the ones
  // above.
  EXPECT_EQ(MarshalForTest(AppTemplate{}), "{}");
}

TEST(AppFetch, AnEntryWithTwoSourcesKeepsBoth) {
  // Each source has its own optional member and decoding does not enforce a choice of one. The
  // image stands first because the text must follow the order in which members are written.
  constexpr std::string_view kTwo = R"({"image":{"url":"a"},"git":{"url":"b"}})";
  AppFetch f = ExpectRoundTrip<AppFetch>(kTwo);
  EXPECT_TRUE(f.image.has_value());
  EXPECT_TRUE(f.git.has_value());
}

// Zero values are information here: exit code 0, "finished" false and an unset time (null) are all
// written, while empty output and error texts are dropped. Template and inspect records carry no
// start time, so only "updatedAt" appears.
TEST(AppStatus, PhaseRecordsAlwaysWriteExitCodesAndTimestamps) {
  EXPECT_EQ(MarshalForTest(AppStatusDeploy{}), R"({"finished":false,"exitCode":0,"startedAt":null,"updatedAt":null})");
  EXPECT_EQ(MarshalForTest(AppStatusFetch{}), R"({"exitCode":0,"startedAt":null,"updatedAt":null})");
  EXPECT_EQ(MarshalForTest(AppStatusTemplate{}), R"({"exitCode":0,"updatedAt":null})");
  EXPECT_EQ(MarshalForTest(AppStatusInspect{}), R"({"exitCode":0,"updatedAt":null})");
}

TEST(GenericStatus, AbsentAndEmptyConditionsStayApartThroughCopies) {
  // A default status has a disengaged list, which is written as null.
  GenericStatus absent;
  EXPECT_EQ(MarshalForTest(absent), R"({"observedGeneration":0,"conditions":null,"friendlyDescription":""})");

  // This list is engaged with size zero. Copying must preserve that state, or [] would become null
  // in the next write.
  GenericStatus empty{.conditions = std::vector<Condition>{}};
  const GenericStatus empty_copy = empty;
  const GenericStatus absent_copy = absent;
  EXPECT_EQ(MarshalForTest(empty_copy), R"({"observedGeneration":0,"conditions":[],"friendlyDescription":""})");
  EXPECT_EQ(MarshalForTest(absent_copy), R"({"observedGeneration":0,"conditions":null,"friendlyDescription":""})");

  // Read back, [] stays present and null absent.
  EXPECT_TRUE(UnmarshalForTest<GenericStatus>(R"({"conditions":[]})").conditions.has_value());
  EXPECT_FALSE(UnmarshalForTest<GenericStatus>(R"({"conditions":null})").conditions.has_value());

  // A copy shares nothing with its source.
  GenericStatus src{.conditions = std::vector<Condition>{{.type = "Reconciling", .status = "True"}}};
  // Copying the optional vector copies its elements, so the change to the copy's first condition
  // leaves the source at "True".
  GenericStatus copy = src;
  (*copy.conditions)[0].status = "False";
  EXPECT_EQ((*src.conditions)[0].status, "True");
}

TEST(GenericStatus, HasTrueCondition) {
  // One condition matches by type but is "False", the other is "True", so a lookup by type alone
  // would fail the second check below.
  auto s = UnmarshalForTest<GenericStatus>(
      R"({"conditions":[{"type":"Reconciling","status":"False"},{"type":"ReconcileFailed","status":"True"}]})");
  EXPECT_TRUE(s.HasTrueCondition(kReconcileFailed));
  EXPECT_FALSE(s.HasTrueCondition(kReconciling));
  // Without any list the answer is plain false, not an error.
  EXPECT_FALSE(GenericStatus{}.HasTrueCondition(kReconcileSucceeded));
}

TEST(App, MalformedInputIsAnErrorNamingTheField) {
  App app;
  // "fetch" is an object where a list is expected. The error must carry the path "spec.fetch", so
  // that whoever wrote the document can find the spot.
  auto r = app.UnmarshalJSON(R"({"spec":{"fetch":{"image":{}}}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("spec.fetch"), std::string::npos) << r.error().Message();

  auto bad_time = app.UnmarshalJSON(R"({"status":{"deploy":{"startedAt":"yesterday"}}})");
  EXPECT_FALSE(bad_time.has_value());
  // An exit code is an integer: 1.5 is refused, not cut down to 1.
  auto bad_number = app.UnmarshalJSON(R"({"status":{"deploy":{"exitCode":1.5}}})");
  EXPECT_FALSE(bad_number.has_value());
}

TEST(AddToScheme, RegistersTheAppKindsStatusAndGroupVersionKinds) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // App and AppList map to true, the eight shared kinds to false. The whole map is compared, so an
  // extra kind fails as well as a missing one.
  const std::map<std::string, bool> want = {
      {"App", true},           {"AppList", true},        {"Status", false},        {"WatchEvent", false},
      {"ListOptions", false},  {"GetOptions", false},    {"DeleteOptions", false}, {"CreateOptions", false},
      {"UpdateOptions", false}, {"PatchOptions", false}};
  EXPECT_EQ(scheme.KnownKinds(SchemeGroupVersion), want);
  // The total over the scheme equals the ten kinds of this group version, so nothing was
  // registered beside them.
  EXPECT_EQ(scheme.AllKnownKinds().size(), want.size());

  App app;  // empty type metadata: found by its type
  auto gvk = scheme.ObjectKind(app);
  // The result is dereferenced next, so a failed lookup has to stop the test here.
  ASSERT_TRUE(gvk.has_value());
  EXPECT_EQ(*gvk, SchemeGroupVersion.WithKind("App"));
}

}  // namespace
}  // namespace mv::packaging::plimctrl::v1alpha1
