// JSON forms of the sixteen kinds: byte-for-byte round trips of a full and an
// empty document per kind and list, the written/omitted/null rules that
// callers rely on, fixed kinds, and deep-copy independence.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "apis/pellix/v1alpha1/cluster.h"
#include "apis/pellix/v1alpha1/config.h"
#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/instance_template.h"
#include "apis/pellix/v1alpha1/log_bundle.h"
#include "apis/pellix/v1alpha1/metering.h"
#include "apis/pellix/v1alpha1/metrics_target.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/pellix/v1alpha1/restore.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "com/json.h"

namespace mv::pellix::v1alpha1 {
namespace {

using Factory = std::function<std::unique_ptr<kube::RuntimeObject>()>;

// Lets one table hold many kinds: the returned factory hides T behind RuntimeObject, and each call
// builds a new default object, so no test case sees state left by another.
template <class T>
Factory Make() {
  return [] { return std::unique_ptr<kube::RuntimeObject>(std::make_unique<T>()); };
}

// A failed encode does not stop the test. It records a failure and returns "", which then also
// fails the caller's comparison with a non-empty document.
template <class T>
std::string MarshalOrDie(const T& v) {
  auto text = json::Marshal(v);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Decodes into a default T. On an error the failure is recorded and v is returned as the decoder
// left it, so callers assert on sizes before they index into it.
template <class T>
T UnmarshalOrDie(std::string_view text) {
  T v;
  auto r = json::Unmarshal(text, v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return v;
}

// ---------------------------------------------------------------------------
// Round trips: `in` decodes without error and encodes as `out` (the canonical
// form: members in declared order, map keys sorted); so do a deep copy and a
// second pass over `out`.

struct RoundTripCase {
  // Becomes the last part of the test's name through CaseName, so it must be unique within its
  // table and made of letters and digits.
  std::string name;
  // Called twice in each run, once for the first decode and once for the second pass.
  Factory make;
  // When out is empty this text is also the expected output, so it must already be in canonical
  // form, with keys in the order of the field tables.
  std::string in;
  std::string out;  // empty: same as in
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RoundTripCase. Without it a failing case would be shown as a dump of the struct's bytes
// instead of its name.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it only carries the parameter, and both tables below are run through
// it.
class KindRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Works through RuntimeObject alone, so the same body serves kinds and lists: decode and encode,
// then encode a deep copy, then decode and encode the expected text itself.
TEST_P(KindRoundTrip, EncodesExactly) {
  const RoundTripCase& c = GetParam();
  // Both operands are const strings of the same case, so the reference binds to one of them and no
  // temporary is made.
  const std::string& want = c.out.empty() ? c.in : c.out;

  auto obj = c.make();
  // Stops here on failure, since encoding a half-decoded object would only add a misleading
  // difference.
  ASSERT_TRUE(obj->UnmarshalJSON(c.in).has_value());
  auto got = obj->MarshalJSON();
  // Must be an ASSERT: the next line dereferences got, which is valid only when it holds a value.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);

  // The copy is made through the base interface, so this also shows that it keeps the concrete
  // kind. A member lost in copying would show up as a difference in the text.
  auto copy = obj->DeepCopyObject();
  auto copied = copy->MarshalJSON();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, want);

  // The canonical form must be stable: decoding it and encoding again gives the same bytes. A new
  // object is used because decoding into obj could hide a loss; a mask read back, for one, leaves
  // the old secret data in place.
  auto again = c.make();
  ASSERT_TRUE(again->UnmarshalJSON(want).has_value());
  // An encoding error turns into "", which cannot equal the non-empty expected text, so it fails
  // the check without a separate assertion.
  EXPECT_EQ(again->MarshalJSON().value_or(""), want);
}

// Empty documents: what a never-filled object writes.
constexpr char kEmptyMeta[] = R"("metadata":{"creationTimestamp":null})";

// Builds the document of an object with no type metadata, hence no apiVersion or kind. Empty("{}")
// gives {"metadata":{"creationTimestamp":null},"spec":{},"status":{}}. Both arguments are pasted
// in as they are, so they must be valid JSON in canonical form when the result is used as expected
// output.
std::string Empty(std::string_view spec, std::string_view status = "{}") {
  // The views are turned into strings first because operator+ does not join a std::string and a
  // string_view before C++26.
  return "{" + std::string(kEmptyMeta) + R"(,"spec":)" + std::string(spec) + R"(,"status":)" + std::string(status) +
         "}";
}

const std::vector<RoundTripCase>& Cases() {
  // Built on the first call and kept until the program ends, which is what makes returning a
  // reference valid.
  static const std::vector<RoundTripCase> cases = {
      // Part: instance and instance template.
      {"MVInstanceFull", Make<MVInstance>(),
       R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance",)"
       R"("metadata":{"name":"db1","namespace":"tenant-a","uid":"6f1c","resourceVersion":"7","generation":2,)"
       R"("creationTimestamp":"2026-01-02T03:04:05Z","labels":{"app":"shop"},)"
       R"("annotations":{"tzl-mv-meta/entity-owner-id":"urn:owner:1"},)"
       R"("finalizers":["finalizers.mvinstances.pellix.zorvane.com/deletion"]},)"
       R"("spec":{"solutionType":"MySQL",)"
       R"("resource":{"apiVersion":"with.sql.morvik.zorvane.com/v1","kind":"MySQL","metadata":{"name":"db1"},)"
       R"("spec":{"ratio":0.5,"replicas":3,"tls":null}},)"
       R"("additionalResources":[{"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds"},)"
       R"("stringData":{"password":"p"}}],)"
       R"("notifications":{"email":{"users":["u1","u2"],"addresses":["ops@example.com"]}}},)"
       R"("status":{"version":"1.0","license":{"configured":true},)"
       R"("engineVersion":{"version":"8.0.36","image":"mysql:8.0.36"},)"
       R"("conditions":[{"type":"Ready","status":"True","observedGeneration":2,)"
       R"("lastTransitionTime":"2026-01-02T03:04:05Z","reason":"Ready","message":"ok"}],)"
       R"("management":{"url":"https://db1.example.com","caBundle":"Q0E=","component":"Management"},)"
       R"("additionalManagements":[{"url":"http://console.example.com","component":"Console"}],)"
       R"("transport":{"ip":"10.0.0.1","hostname":"db1.example.com","protocol":"TCP","appProtocol":"mysql",)"
       R"("port":3306,"caBundle":"Q0E="},)"
       R"("grafana":{"dashboards":[{"url":"https://grafana.example.com/d/x?var-instance=db1"}],"caBundle":"Q0E="},)"
       R"("defaultUser":{"resourceVersion":"9","username":"root","password":"pw"},)"
       R"("databaseName":"app","lastSuccessfulBackup":"2026-01-01T00:00:00Z",)"
       R"("availableUpgrades":[{"version":"8.0.37","autoUpgradeTarget":true,"impact":"restart"}],)"
       R"("resource":{"alertLevel":"WARNING","phase":"Ready"},)"
       R"("secrets":[{"name":"db1-creds","resourceVersion":"11","data":{"password":"cHc="}}],)"
       R"("alerts":[{"id":"a1","targetId":"t1","targetName":"db1","targetType":"Cluster","message":"disk",)"
       R"("suggestion":"grow","alertTypeDisplayText":"Disk","alertDescription":"disk full",)"
       R"("alertTypeEnum":"DISK","alertLevel":"WARNING","updatedTimestamp":"2026-01-02T03:04:05Z"}],)"
       R"("notifications":{"email":{"users":[{"userID":"u1","subscribed":true},)"
       R"({"userID":"u2","subscribed":false,"message":"user is disabled"}],"addresses":["ops@example.com"]},)"
       R"("syncAt":"42"}}})",
       ""},
      {"MVInstanceEmpty", Make<MVInstance>(), "{}", Empty(R"({"solutionType":"","resource":null})")},
      // A management record set but empty is still written: the tenant
      // controller always sets one.
      {"MVInstanceEmptyManagement", Make<MVInstance>(),
       Empty(R"({"solutionType":"Quolm","resource":{}})", R"({"management":{}})"), ""},
      {"MVInstanceTemplateFull", Make<MVInstanceTemplate>(),
       R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstanceTemplate",)"
       R"("metadata":{"name":"small","creationTimestamp":null},)"
       R"("spec":{"description":"A small one","solutionType":"Postgres","version":"1.2.0","content":"kind: X",)"
       R"("contentType":"application/yaml","templateEngine":"go","data":{"size":1},)"
       R"("dataSchema":{"type":"object"},"builtIn":true,"featured":true},"status":{}})",
       ""},
      {"MVInstanceTemplateEmpty", Make<MVInstanceTemplate>(), "{}",
       Empty(R"({"solutionType":"","version":"","content":"","contentType":""})")},

      // Part: configuration, provisioning, cluster, organisation configuration.
      {"MVConfigFull", Make<MVConfig>(),
       R"({"metadata":{"name":"mysql","creationTimestamp":null},)"
       R"("spec":{"summary":"s","description":"d","solutionType":"MySQL","infraType":"tzl",)"
       R"("dockerConfig":{"auths":{"reg.example.com":{"username":"u","password":"p","email":"e@example.com",)"
       R"("auth":"dTpw","description":"main"}},"HttpHeaders":{"User-Agent":"mv"}},)"
       R"("productVersions":["10.5"],)"
       R"("artifacts":[{"name":"repo","version":"1.2.0","defaultVersion":"1.2.0","compatibleVersions":"\u003e=1.0.0",)"
       R"("requireVersionCompatibility":true,"image":"reg.example.com/bundle:1.2.0","defaultImage":"img",)"
       R"("type":"PackageRepository","manifests":"m","chartRepository":"https://charts.example.com",)"
       R"("defaultChartRepository":"https://charts2.example.com","packageName":"mysql-operator",)"
       R"("defaultPackageName":"mysql"},)"
       // An artifact of an unknown type is kept as it is.
       R"({"name":"other","version":"","defaultVersion":"","compatibleVersions":"","type":"Manifests"}]},)"
       R"("status":{"capabilities":[{"solutionType":"MySQL","items":{"backup":true,"restore":false}}]}})",
       ""},
      {"MVConfigEmpty", Make<MVConfig>(), "{}", Empty(R"({"solutionType":""})")},
      // A registry document without registries writes auths as null.
      {"MVConfigEmptyDockerConfig", Make<MVConfig>(), Empty(R"({"solutionType":"MySQL","dockerConfig":{}})"),
       Empty(R"({"solutionType":"MySQL","dockerConfig":{"auths":null}})")},
      {"MVProvisioningFull", Make<MVProvisioning>(),
       R"({"metadata":{"name":"mysql","namespace":"tzl-mv-system","creationTimestamp":null},)"
       R"("spec":{"solutionType":"MySQL","version":"1.2.0","values":{"a":"1","b":"2"},)"
       R"("privateSecureValues":{"b":"secret"}},)"
       R"("status":{"conditions":[{"type":"InstallSucceeded","status":"False",)"
       R"("lastTransitionTime":"2026-01-02T03:04:05Z","reason":"PkgiReconciling","message":""}],)"
       R"("lastSuccessfullyInstalledVersion":"1.1.0","availableVersions":["1.2.0","1.1.0"],)"
       R"("engineVersions":[{"version":"8.0.36","image":"mysql:8.0.36"},{"version":"8.0.35"}]}})",
       ""},
      {"MVProvisioningEmpty", Make<MVProvisioning>(), "{}", Empty(R"({"solutionType":"","version":""})")},
      // An empty secure map is left out, never masked.
      {"MVProvisioningEmptySecureValues", Make<MVProvisioning>(),
       Empty(R"({"solutionType":"MySQL","version":"1","privateSecureValues":{}})"),
       Empty(R"({"solutionType":"MySQL","version":"1"})")},
      {"MVClusterFull", Make<MVCluster>(),
       R"({"metadata":{"name":"mvcluster","creationTimestamp":null},"spec":{},)"
       R"("status":{"mvoperator":{"lastSeenTime":"2026-01-02T03:04:05Z","version":"1.4.0",)"
       R"("supportedSolutions":[{"type":"MySQL"},{"type":"Postgres"}]},)"
       R"("conditions":[{"type":"MaravelsOperatorUpToDate","status":"True",)"
       R"("lastTransitionTime":"2026-01-02T03:04:05Z","reason":"UpToDate","message":""}],)"
       R"("ingressLoadBalancerIP":"192.0.2.10","provider":true,"apiToken":{"name":"mv-token"}}})",
       ""},
      // spec is always {} whatever the document held.
      {"MVClusterEmpty", Make<MVCluster>(), R"({"spec":{"stray":1}})", Empty("{}")},
      {"MVOrgConfigFull", Make<MVOrgConfig>(),
       R"({"metadata":{"name":"org","creationTimestamp":null},)"
       R"("spec":{"solutionType":"BXR MySQL","data":{"a":"1"},"privateData":{"b":"2"},)"
       R"("privateSecureData":{"c":"3"}},)"
       R"("status":{"databaseLogBundles":{"locationAllocated":false,"globalLocationEnabled":true},)"
       R"("notifications":{"emailEnabled":false}}})",
       ""},
      {"MVOrgConfigEmpty", Make<MVOrgConfig>(), "{}", Empty(R"({"solutionType":""})")},
      // Undetermined three-valued flags are left out.
      {"MVOrgConfigUndetermined", Make<MVOrgConfig>(),
       Empty(R"({"solutionType":"x"})", R"({"databaseLogBundles":{"locationAllocated":null},"notifications":{}})"),
       Empty(R"({"solutionType":"x"})", R"({"databaseLogBundles":{},"notifications":{}})")},

      // Part: backup and restore.
      {"MVBackupLocationFull", Make<MVBackupLocation>(),
       R"({"metadata":{"name":"loc","creationTimestamp":null},)"
       R"("spec":{"storage":{"s3":{"bucket":"b","endpoint":"https://s3.example.com","accessKeyID":"AK",)"
       R"("secretAccessKey":"******","region":"eu-1","caBundle":"Q0E=","forcePathStyle":true}},)"
       R"("retentionPolicy":{"duration":7,"type":"days"}},"status":{}})",
       ""},
      {"MVBackupLocationEmpty", Make<MVBackupLocation>(), "{}",
       Empty(R"({"storage":{"s3":{"bucket":"","endpoint":"","accessKeyID":"","secretAccessKey":""}},)"
             R"("retentionPolicy":{}})")},
      {"MVBackupFull", Make<MVBackup>(),
       R"({"metadata":{"name":"b1","namespace":"tenant-a","creationTimestamp":null},)"
       R"("spec":{"solutionType":"Postgres","description":"nightly","backupLocationRef":{"id":"l1","name":"loc"},)"
       R"("instanceRef":{"id":"","name":"db1"}},)"
       R"("status":{"phase":"Succeeded","message":"done","engineVersion":"15","startTime":"2026-01-02T03:04:05Z",)"
       R"("completionTime":"2026-01-02T03:05:05Z","metaName":"db1-stanza-20260102"}})",
       ""},
      {"MVBackupEmpty", Make<MVBackup>(), "{}",
       Empty(R"({"solutionType":"","backupLocationRef":{"id":""},"instanceRef":{"id":""}})")},
      {"MVBackupScheduleFull", Make<MVBackupSchedule>(),
       R"({"metadata":{"name":"s1","namespace":"tenant-a","creationTimestamp":null},)"
       R"("spec":{"solutionType":"MySQL","description":"d","backupLocationRef":{"id":"l1"},)"
       R"("instanceRef":{"id":"i1"},"schedule":"0 2 * * *","disabled":true},)"
       R"("status":{"state":"Error","message":"no location"}})",
       ""},
      // disabled false is left out.
      {"MVBackupScheduleEmpty", Make<MVBackupSchedule>(), Empty(R"({"disabled":false})"),
       Empty(R"({"solutionType":"","backupLocationRef":{"id":""},"instanceRef":{"id":""},"schedule":""})")},
      {"MVRestoreFull", Make<MVRestore>(),
       R"({"metadata":{"name":"r1","namespace":"tzl-mv-workloads","creationTimestamp":null},)"
       R"("spec":{"solutionType":"MySQL","backupRef":{"id":"b1"},)"
       R"("instanceTemplate":{"metadata":{"name":"db2","namespace":"tenant-a","creationTimestamp":null,)"
       R"("labels":{"a":"b"}},"spec":{"solutionType":"MySQL","resource":{"kind":"MySQL"}}}},)"
       R"("status":{"targetInstanceID":"i2","phase":"Failed","startTime":"2026-01-02T03:04:05Z",)"
       R"("completionTime":"2026-01-02T03:05:05Z",)"
       R"("message":"Source backup is not found, it may not be synchronized from location yet"}})",
       ""},
      // A template without metadata still writes a metadata record.
      {"MVRestoreEmpty", Make<MVRestore>(), "{}",
       Empty(R"({"solutionType":"","backupRef":{"id":""},"instanceTemplate":{)" + std::string(kEmptyMeta) +
             R"(,"spec":{"solutionType":"","resource":null}}})")},

      // Part: provider-role and metering kinds.
      {"MVArchivedClusterFull", Make<MVArchivedCluster>(),
       R"({"metadata":{"name":"db1","namespace":"tenant-a","creationTimestamp":null},)"
       R"("spec":{"solutionType":"BXR MySQL","expiresAt":"2026-02-01T00:00:00Z"},)"
       R"("status":{"databaseConfig":{"params":{"max_connections":"100"}},"clusterSpec":{"replicas":1},)"
       R"("backupID":"bk-1","upgradeStatus":{"currentVersion":"8.0.36","history":[{"fromVersion":"8.0.35",)"
       R"("toVersion":"8.0.36","start":"2026-01-01T00:00:00Z","complete":"2026-01-01T00:10:00Z",)"
       R"("status":"Succeeded","isMajorUpgrade":true,"message":"ok"}]},"databaseName":"app",)"
       R"("conditions":[{"type":"MVReconcileSucceeded","status":"False",)"
       R"("lastTransitionTime":"2026-01-02T03:04:05Z","reason":"ResourceError","message":"boom"}]}})",
       ""},
      // No expiry: written as null.
      {"MVArchivedClusterEmpty", Make<MVArchivedCluster>(), "{}", Empty(R"({"solutionType":"","expiresAt":null})")},
      {"MVInfrastructurePolicyFull", Make<MVInfrastructurePolicy>(),
       R"({"metadata":{"name":"gold","creationTimestamp":null,"annotations":{"tzl-mv-meta/infra-id":"inf-1"}},)"
       R"("spec":{"storagePolicies":["fast"],"enabled":false,"enableCrossClusterHA":true,)"
       R"("vmClasses":["small","huge"],"description":"Gold"},)"
       R"("status":{"vmClasses":[{"name":"small","cpu":"2","memory":"4"},{"name":"huge"}]}})",
       ""},
      // Unset enabled and empty lists are written as null, never left out.
      {"MVInfrastructurePolicyEmpty", Make<MVInfrastructurePolicy>(),
       Empty(R"({"storagePolicies":[],"vmClasses":[]})"),
       Empty(R"({"storagePolicies":null,"enabled":null,"enableCrossClusterHA":false,"vmClasses":null,)"
             R"("description":""})")},
      {"MVStorageLocationFull", Make<MVStorageLocation>(),
       R"({"metadata":{"name":"default-provider-log-repo","creationTimestamp":null,)"
       R"("labels":{"tzl-mv/provider-location":""}},)"
       R"("spec":{"endpoint":"https://s3.example.com","s3":{"region":"eu-1","bucket":"logs","forcePathStyle":true}},)"
       R"("status":{}})",
       ""},
      {"MVStorageLocationEmpty", Make<MVStorageLocation>(), "{}", Empty(R"({"endpoint":"","s3":{"bucket":""}})")},
      {"MVLogBundleFull", Make<MVLogBundle>(),
       R"({"metadata":{"name":"lb1","namespace":"tenant-a","creationTimestamp":null},)"
       R"("spec":{"solutionType":"BXR Postgres","retentionPeriod":"72h0m0s","targetRef":{"name":"db1"}},)"
       R"("status":{"conditions":[{"type":"MVReconcileSucceeded","status":"True",)"
       R"("lastTransitionTime":"2026-01-02T03:04:05Z","reason":"UpToDate","message":""}],)"
       R"("collectionStartedAt":"2026-01-02T03:04:05Z","collectionCompletedAt":"2026-01-02T03:14:05Z",)"
       R"("expiresAt":"2026-01-05T03:14:05Z","logSecret":{"name":"lb1-secret","resourceVersion":"3",)"
       R"("data":{"url":"aHR0cDovL3g="}}}})",
       ""},
      {"MVLogBundleEmpty", Make<MVLogBundle>(), "{}", Empty(R"({"solutionType":"","targetRef":{}})")},
      {"MVMetricsTargetFull", Make<MVMetricsTarget>(),
       R"({"metadata":{"name":"metrics-namespace","namespace":"tenant-a","creationTimestamp":null},)"
       R"("spec":{"endpoint":"https://metrics.example.com/write","type":"PrometheusRemoteWrite",)"
       R"("credentials":{"username":"u","password":"******"},"timeout":"30s",)"
       R"("tls":{"insecureSkipVerify":true,"trustBundle":"Q0E=",)"
       R"("clientCertificate":{"certificate":"Q0VSVA==","privateKey":"KEY"}},"headers":{"X-Org":"a"}},)"
       R"("status":{"conditions":[{"type":"MVReconcileSucceeded","status":"True",)"
       R"("lastTransitionTime":"2026-01-02T03:04:05Z","reason":"UpToDate","message":""}]}})",
       ""},
      // Without credentials or TLS settings neither key is written.
      {"MVMetricsTargetEmpty", Make<MVMetricsTarget>(), "{}", Empty(R"({"endpoint":"","type":""})")},
      {"MVMetricsTargetEmptyClientCertificate", Make<MVMetricsTarget>(),
       Empty(R"({"endpoint":"e","type":"QMXOps","credentials":{},"tls":{"clientCertificate":{}}})"),
       Empty(R"({"endpoint":"e","type":"QMXOps","credentials":{"username":"","password":""},)"
             R"("tls":{"clientCertificate":{"certificate":null,"privateKey":""}}})")},
      {"MVMeteringFull", Make<MVMetering>(),
       R"({"metadata":{"name":"mvcluster","creationTimestamp":null},"spec":{},)"
       R"("status":{"data":[{"timestamp":"2026-01-02T03:00:00Z","metricsSum":{"cpu":1500,"memory":2048,)"
       R"("storage":4096},"solutions":[{"type":"MySQL","metrics":{"cpu":1500,"memory":2048,"storage":4096},)"
       R"("instances":["db1","db2"]}]}],"message":"m"}})",
       ""},
      // A sample with no maravel types: solutions null, three zero totals.
      {"MVMeteringEmptySample", Make<MVMetering>(), Empty("{}", R"({"data":[{"solutions":[]}]})"),
       Empty("{}",
             R"({"data":[{"timestamp":null,"metricsSum":{"cpu":0,"memory":0,"storage":0},"solutions":null}]})")},
      {"MVMeteringEmpty", Make<MVMetering>(), "{}", Empty("{}")},

      // Lists: items null until filled, [] once filled with nothing.
      {"MVInstanceListFull", Make<MVInstanceList>(),
       R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstanceList",)"
       R"("metadata":{"resourceVersion":"12","continue":"tok","remainingItemCount":3},)"
       R"("items":[{"metadata":{"name":"db1","creationTimestamp":null},)"
       R"("spec":{"solutionType":"MySQL","resource":null},"status":{}}]})",
       ""},
      {"MVBackupListFilledEmpty", Make<MVBackupList>(), R"({"metadata":{},"items":[]})", ""},
  };
  // A new kind needs its rows added by hand; nothing in the build notices a kind that this table
  // leaves out.
  return cases;
}

// Every list type writes the same never-filled form.
std::vector<RoundTripCase> EmptyListCases() {
  // items is an optional list, so null means never filled and [] means filled with nothing. Only
  // the first form is expected here; the second is covered by MVBackupListFilledEmpty in Cases().
  const std::string want = R"({"metadata":{},"items":null})";
  // One row for each of the sixteen list types. Returning a temporary is fine because ValuesIn
  // copies the elements it is given.
  return {
      {"MVArchivedClusterList", Make<MVArchivedClusterList>(), "{}", want},
      {"MVBackupList", Make<MVBackupList>(), "{}", want},
      {"MVBackupLocationList", Make<MVBackupLocationList>(), "{}", want},
      {"MVBackupScheduleList", Make<MVBackupScheduleList>(), "{}", want},
      {"MVClusterList", Make<MVClusterList>(), "{}", want},
      {"MVConfigList", Make<MVConfigList>(), "{}", want},
      {"MVInfrastructurePolicyList", Make<MVInfrastructurePolicyList>(), "{}", want},
      {"MVInstanceList", Make<MVInstanceList>(), "{}", want},
      {"MVInstanceTemplateList", Make<MVInstanceTemplateList>(), "{}", want},
      {"MVLogBundleList", Make<MVLogBundleList>(), "{}", want},
      {"MVMeteringList", Make<MVMeteringList>(), "{}", want},
      {"MVMetricsTargetList", Make<MVMetricsTargetList>(), "{}", want},
      {"MVOrgConfigList", Make<MVOrgConfigList>(), "{}", want},
      {"MVProvisioningList", Make<MVProvisioningList>(), "{}", want},
      {"MVRestoreList", Make<MVRestoreList>(), "{}", want},
      {"MVStorageLocationList", Make<MVStorageLocationList>(), "{}", want},
  };
}

// Replaces the default numeric suffix, giving names such as
// Kinds/KindRoundTrip.EncodesExactly/MVInstanceFull, which can be picked with a test filter and do
// not shift when a row is inserted.
std::string CaseName(const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; }

// The prefix has to differ between the two instantiations, as both use the same fixture.
INSTANTIATE_TEST_SUITE_P(Kinds, KindRoundTrip, testing::ValuesIn(Cases()), CaseName);
// Here the row name is the bare list type, for example
// EmptyLists/KindRoundTrip.EncodesExactly/MVBackupList.
INSTANTIATE_TEST_SUITE_P(EmptyLists, KindRoundTrip, testing::ValuesIn(EmptyListCases()), CaseName);

// ---------------------------------------------------------------------------
// Rules built in memory rather than decoded.

TEST(MVInstanceJSON, SpecWithoutExtrasHasOnlyTypeAndResource) {
  // Starts from a default spec, so whatever is not assigned below keeps its unset value.
  MVInstanceSpec spec;
  spec.solution_type = "MySQL";
  // resource is unset but still written, as null, because its field has no kOmitEmpty; the other
  // two members leave no key behind.
  EXPECT_EQ(MarshalOrDie(spec), R"({"solutionType":"MySQL","resource":null})");

  // The engine object is schemaless, so it is built by decoding a small document instead of by
  // setting members.
  spec.resource = UnmarshalOrDie<kube::Unstructured>(R"({"kind":"MySQL"})");
  // Both members are already empty at this point. The calls state the rule under test: a cleared
  // list and a reset optional are written like ones never set, that is, not at all.
  spec.additional_resources.clear();
  spec.notifications.reset();
  EXPECT_EQ(MarshalOrDie(spec), R"({"solutionType":"MySQL","resource":{"kind":"MySQL"}})");
}

TEST(MVInstanceJSON, AvailableUpgradeWritesEveryKey) {
  // An empty string and a false flag are the values that kOmitEmpty would drop, so a default
  // record shows at once if one of the three fields gained that mark.
  EXPECT_EQ(MarshalOrDie(AvailableUpgradeVersion{}), R"({"version":"","autoUpgradeTarget":false,"impact":""})");
}

// A store that masks secret maps hands back "******" in place of each data
// map; decoding keeps the entries' other members and an empty data map, and
// encoding writes the mask again.
TEST(MVInstanceJSON, MaskedSecretsDecode) {
  // The two entries cover both ways in which data can arrive without content: as the mask string,
  // where a map would normally stand, and as null. The second one also has no name.
  MVInstanceStatus status = UnmarshalOrDie<MVInstanceStatus>(
      R"({"secrets":[{"name":"a","resourceVersion":"1","data":"******"},{"resourceVersion":"2","data":null}]})");
  // Must stop the test on a mismatch, since the lines below index both entries.
  ASSERT_EQ(status.secrets.size(), 2u);
  EXPECT_EQ(status.secrets[0].name, "a");
  EXPECT_EQ(status.secrets[0].resource_version, "1");
  // The mask is not stored as content. It leaves data as it was, and in a newly decoded entry that
  // is empty.
  EXPECT_TRUE(status.secrets[0].data.empty());
  EXPECT_EQ(status.secrets[1].resource_version, "2");
  // The null of the second entry comes back as the mask too, so null and mask do not stay distinct
  // after a round trip. Its missing name stays missing, while resourceVersion is always written.
  EXPECT_EQ(MarshalOrDie(status),
            R"({"secrets":[{"name":"a","resourceVersion":"1","data":"******"},{"resourceVersion":"2","data":"******"}]})");
}

TEST(MVInstanceJSON, WrongTypeNamesThePath) {
  // port is an int32_t, so the quoted "3306" must be refused, not converted.
  MVInstance inst;
  auto r = inst.UnmarshalJSON(R"({"status":{"transport":{"port":"3306"}}})");
  // error() may be read only when there is no value, so the test has to stop here if decoding
  // succeeded.
  ASSERT_FALSE(r.has_value());
  // Only the dotted path is looked for, which leaves the rest of the message free to change. Its
  // parts are JSON keys, not member names.
  EXPECT_NE(r.error().Message().find("status.transport.port"), std::string::npos) << r.error().Message();

  // The same rule for another kind and another mismatch: a lone string is not accepted as a list
  // of one element, and the path ends at the list itself.
  MVInfrastructurePolicy policy;
  r = policy.UnmarshalJSON(R"({"spec":{"storagePolicies":"fast"}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("spec.storagePolicies"), std::string::npos) << r.error().Message();
}

// ---------------------------------------------------------------------------
// Fixed kinds: every kind but the instance template names its kind with
// empty type metadata.

struct KindCase {
  // Doubles as the expected kind string, so it must match the type name exactly, including the
  // List suffix.
  std::string name;
  Factory make;
  // The two instance template rows use {}, which makes the loop below expect their kind to follow
  // the type metadata.
  meta::GroupVersionKind fixed;  // empty: none
};

// For each kind and list this checks the constant itself, the answer of a new object, and then the
// answer and the written text after the type metadata has been set to something else.
TEST(Kinds, FixedGroupVersionKinds) {
  // The constants are copied inside the test body, which runs after static initialisation is done.
  // As a namespace-scope table this could read them before the library has set them.
  const std::vector<KindCase> cases = {
      {"MVArchivedCluster", Make<MVArchivedCluster>(), MVArchivedClusterGVK},
      {"MVArchivedClusterList", Make<MVArchivedClusterList>(), MVArchivedClusterListGVK},
      {"MVBackup", Make<MVBackup>(), MVBackupGVK},
      {"MVBackupList", Make<MVBackupList>(), MVBackupListGVK},
      {"MVBackupLocation", Make<MVBackupLocation>(), MVBackupLocationGVK},
      {"MVBackupLocationList", Make<MVBackupLocationList>(), MVBackupLocationListGVK},
      {"MVBackupSchedule", Make<MVBackupSchedule>(), MVBackupScheduleGVK},
      {"MVBackupScheduleList", Make<MVBackupScheduleList>(), MVBackupScheduleListGVK},
      {"MVCluster", Make<MVCluster>(), MVClusterGVK},
      {"MVClusterList", Make<MVClusterList>(), MVClusterListGVK},
      {"MVConfig", Make<MVConfig>(), MVConfigGVK},
      {"MVConfigList", Make<MVConfigList>(), MVConfigListGVK},
      {"MVInfrastructurePolicy", Make<MVInfrastructurePolicy>(), MVInfrastructurePolicyGVK},
      {"MVInfrastructurePolicyList", Make<MVInfrastructurePolicyList>(), MVInfrastructurePolicyListGVK},
      {"MVInstance", Make<MVInstance>(), MVInstanceGVK},
      {"MVInstanceList", Make<MVInstanceList>(), MVInstanceListGVK},
      {"MVInstanceTemplate", Make<MVInstanceTemplate>(), {}},
      {"MVInstanceTemplateList", Make<MVInstanceTemplateList>(), {}},
      {"MVLogBundle", Make<MVLogBundle>(), MVLogBundleGVK},
      {"MVLogBundleList", Make<MVLogBundleList>(), MVLogBundleListGVK},
      {"MVMetering", Make<MVMetering>(), MVMeteringGVK},
      {"MVMeteringList", Make<MVMeteringList>(), MVMeteringListGVK},
      {"MVMetricsTarget", Make<MVMetricsTarget>(), MVMetricsTargetGVK},
      {"MVMetricsTargetList", Make<MVMetricsTargetList>(), MVMetricsTargetListGVK},
      {"MVOrgConfig", Make<MVOrgConfig>(), MVOrgConfigGVK},
      {"MVOrgConfigList", Make<MVOrgConfigList>(), MVOrgConfigListGVK},
      {"MVProvisioning", Make<MVProvisioning>(), MVProvisioningGVK},
      {"MVProvisioningList", Make<MVProvisioningList>(), MVProvisioningListGVK},
      {"MVRestore", Make<MVRestore>(), MVRestoreGVK},
      {"MVRestoreList", Make<MVRestoreList>(), MVRestoreListGVK},
      {"MVStorageLocation", Make<MVStorageLocation>(), MVStorageLocationGVK},
      {"MVStorageLocationList", Make<MVStorageLocationList>(), MVStorageLocationListGVK},
  };
  // Differs from the fixed values in group, version and kind alike, so a mix of the two sources in
  // one answer cannot pass unnoticed.
  const meta::GroupVersionKind other{"other.example", "v2", "Other"};
  for (const KindCase& c : cases) {
    // Adds the kind's name to each failure inside the loop, which otherwise would show only the
    // line.
    SCOPED_TRACE(c.name);
    // Skipped for the instance template and its list, which have no constant to check.
    if (!c.fixed.Empty()) {
      // The group and version are spelled out here instead of taken from kGroup and kVersion, so a
      // change to those constants fails the test. The parentheses keep the preprocessor from
      // splitting the braced value at its commas.
      EXPECT_EQ(c.fixed, (meta::GroupVersionKind{"pellix.zorvane.com", "v1alpha1", c.name}));
    }
    // Nothing has been decoded into the object yet, so its type metadata is empty: a fixed kind
    // answers anyway, and the template kinds answer with an empty value.
    auto obj = c.make();
    EXPECT_EQ(obj->GetObjectKind().GroupVersionKind(), c.fixed);
    // Type metadata naming another kind changes what is written, not a
    // fixed answer; a kind without a fixed value reads it back.
    obj->GetObjectKind().SetGroupVersionKind(other);
    // For MVBackup the answer is still MVBackupGVK, while MVInstanceTemplate now reports
    // other.example, v2, Other.
    EXPECT_EQ(obj->GetObjectKind().GroupVersionKind(), c.fixed.Empty() ? other : c.fixed);
    // The written text follows the type metadata for fixed kinds as well, with group and version
    // joined by a slash. An encoding error becomes "", in which the search finds nothing, so it
    // fails here.
    EXPECT_NE(obj->MarshalJSON().value_or("").find(R"("apiVersion":"other.example/v2","kind":"Other")"),
              std::string::npos);
  }
}

TEST(Kinds, TemplateKindComesFromTypeMetadataOnly) {
  // The same object is decoded into twice, so the second answer can only come from the second
  // document.
  MVInstanceTemplate tmpl;
  // The document has a spec but neither apiVersion nor kind; the C++ type alone must not supply
  // them.
  ASSERT_TRUE(tmpl.UnmarshalJSON(R"({"spec":{"solutionType":"MySQL"}})").has_value());
  EXPECT_EQ(tmpl.GroupVersionKind(), meta::GroupVersionKind{});
  // Now the type metadata is in the document, with group and version in one apiVersion string.
  ASSERT_TRUE(tmpl.UnmarshalJSON(R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstanceTemplate"})")
                  .has_value());
  // Decoding has split pellix.zorvane.com/v1alpha1 at the slash into its group and version.
  EXPECT_EQ(tmpl.GroupVersionKind(), (meta::GroupVersionKind{"pellix.zorvane.com", "v1alpha1", "MVInstanceTemplate"}));
}

// ---------------------------------------------------------------------------
// Deep copies own their trees.

TEST(Kinds, DeepCopiesAreIndependent) {
  // The document fills the kinds of member where a shallow copy could share storage: a label map,
  // the schemaless main and additional resources, the raw JSON of the status, and a secret's
  // bytes.
  MVInstance inst;
  ASSERT_TRUE(inst.UnmarshalJSON(R"({"metadata":{"name":"db1","labels":{"a":"b"}},)"
                                 R"("spec":{"solutionType":"MySQL","resource":{"spec":{"replicas":1}},)"
                                 R"("additionalResources":[{"kind":"Secret","data":{"k":"dg=="}}]},)"
                                 R"("status":{"resource":{"phase":"Ready"},)"
                                 R"("secrets":[{"resourceVersion":"1","data":{"k":"dg=="}}]}})")
                  .has_value());
  // The state is kept as text, which shares nothing with inst, so a later change through a copy
  // cannot alter the reference value as well.
  const std::string before = inst.MarshalJSON().value_or("");

  // Two routes to a copy are compared: the ordinary copy constructor here and the virtual-style
  // Clone() on the next line.
  MVInstance copy = inst;
  auto clone = inst.Clone();
  // The reference form of dynamic_cast throws std::bad_cast if the clone has another type. clone
  // owns the object, so it has to live as long as cloned is used.
  auto& cloned = dynamic_cast<MVInstance&>(*clone);
  // Both copies get the same edits, one in each nested holder, and inst itself is not touched.
  for (MVInstance* c : {&copy, &cloned}) {
    // Guards the dereference on the next line.
    ASSERT_TRUE(c->spec.resource.has_value());
    // Changes replicas from 1 to 5 inside the object tree. The result is asserted because an edit
    // that failed would leave the copy equal to the original and prove nothing.
    ASSERT_TRUE(SetNestedField(*c->spec.resource, nlohmann::json(5), {"spec", "replicas"}).has_value());
    ASSERT_TRUE(SetNestedField(c->spec.additional_resources[0], nlohmann::json("eA=="), {"data", "k"}).has_value());
    // The raw status is replaced as text, not edited through a JSON tree.
    c->status.resource.text = R"({"phase":"Failed"})";
    // The map holds decoded bytes: the original "dg==" is the byte v, and x is written as "eA==".
    c->status.secrets[0].data["k"] = {'x'};
    c->metadata.labels["a"] = "c";
  }
  // Shows that the edits reached the copy; without this the check that the original is unchanged
  // could pass for the wrong reason.
  EXPECT_NE(copy.MarshalJSON().value_or(""), before);
  // After equal edits the two must match in full, so neither route may lose a member that the
  // other keeps.
  EXPECT_EQ(copy, cloned);
  // The central check: not one of the edits made through either copy is visible in the original.
  EXPECT_EQ(inst.MarshalJSON().value_or(""), before);
  // Repeats the difference through operator==, which is defaulted and so compares all members,
  // including any that the JSON form leaves out.
  EXPECT_NE(inst, copy);
}

}  // namespace
}  // namespace mv::pellix::v1alpha1
