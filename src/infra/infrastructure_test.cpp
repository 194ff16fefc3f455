/*
 * Runs the tracker against a test API server and, where a step talks to the BXR, a test gateway,
 * then checks the objects left there, the requests counted and the log lines captured. A test
 * either calls one step directly and sees its error, or goes through Pass or RunSyncer, where an
 * error shows only as a log line. Tests of the later steps start from Installed, because those
 * steps do nothing while the id is unknown. Log counts add up over a test, so a later expectation
 * includes the lines of earlier calls. The session is null throughout, so the entity clean-up does
 * not run here.
 */
#include "infra/infrastructure.h"

#include <regex>
#include <thread>

#include "bxr-apis/api/system/v1alpha1/bxr_system_config.h"
#include "infra/test_support.h"

namespace mv::infra {
namespace {

// Two places must honour a fixed id: New, which returns before its first syncID, and Pass, which
// skips syncID while fixed_id_ is set. The test covers them in that order.
TEST_F(TrackerTest, AFixedIDIsNeverReadNorChanged) {
  // A reader that would fail any request: the id is not read.
  static kube::Scheme scheme;
  // Making the client has to succeed with nothing reachable at the address; only a request sent
  // through it would fail and turn New's result into an error.
  auto nowhere = kube::client::Client::New({.host = "http://127.0.0.1:1"}, {.scheme = &scheme});
  ASSERT_TRUE(nowhere.has_value());
  auto t = Infrastructure::New(ctx_, {.infra_id = "fixed", .system_namespace = kSystemNamespace}, **nowhere);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ((*t)->ID(), "fixed");
  EXPECT_EQ(capture_->Count("use fixed infra id"), 1);

  // A succeeded install and a different provider id are all that syncID needs to change the id.
  // Without both, the last expectation would hold even if Pass did call syncID.
  AddInstall(true);
  SetProviderID("from-bxr");
  (*t)->Pass(ctx_, *client_, nullptr);
  EXPECT_EQ((*t)->ID(), "fixed");
}

// The id waits for the install to succeed and for a system configuration;
// it then follows the configuration, but an empty one is not taken.
TEST_F(TrackerTest, TheIDFollowsTheInstalledBXR) {
  // With no id in the options, New calls syncID once. The install is not there, which syncID
  // treats as success with the id left empty, so New returns a usable tracker.
  auto t = Infrastructure::New(ctx_, {.system_namespace = kSystemNamespace}, *client_);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  Infrastructure& infra = **t;
  EXPECT_EQ(infra.ID(), "");
  EXPECT_EQ(capture_->Count("infra id is empty, infra provisioning is not available for now"), 1);

  // The system configuration already holds "infra-1", so the missing "ReconcileSucceeded"
  // condition is the one thing that keeps the id empty here.
  AddInstall(false);
  SetProviderID("infra-1");
  ASSERT_TRUE(infra.syncID(ctx_, *client_));
  EXPECT_EQ(infra.ID(), "");
  EXPECT_EQ(capture_->Count("BXR CO is not ready, waiting for BXR CO installed"), 1);

  Delete(engines::kInstalls, kSystemNamespace, std::string(kBXRInstallName));
  AddInstall(true);
  ASSERT_TRUE(infra.syncID(ctx_, *client_));
  EXPECT_EQ(infra.ID(), "infra-1");

  SetProviderID("infra-2");
  ASSERT_TRUE(infra.syncID(ctx_, *client_));
  EXPECT_EQ(infra.ID(), "infra-2");
  // The first id counts as a change too, since syncID only compares with the stored value: "" to
  // "infra-1", then "infra-1" to "infra-2".
  EXPECT_EQ(capture_->Count("Infrastructure id is changing"), 2);

  // syncID returns before the assignment when the provider id is empty. The warning is logged
  // because an id is already held; with none held the same case would be silent.
  SetProviderID("");
  ASSERT_TRUE(infra.syncID(ctx_, *client_));
  EXPECT_EQ(infra.ID(), "infra-2");
  EXPECT_EQ(capture_->CountWhere([](const auto& l) { return l.message.starts_with("Warning: the BXR reports an empty infrastructure id"); }), 1);

  // An empty list also leaves the id alone: a configuration that disappears does not make the
  // tracker forget its BXR.
  Delete(kSystemConfigs, "", "config");
  ASSERT_TRUE(infra.syncID(ctx_, *client_));
  EXPECT_EQ(infra.ID(), "infra-2");
  // The call inside New does not count here: it ended at the absent install, before the
  // configurations were listed.
  EXPECT_EQ(capture_->Count("there is no BxrSystemConfig resource found, waiting for BXR CO configued and syncing configs"),
            1);
}

// Right after the install the client may not map the operator's kinds yet,
// or may map them from a discovery older than the server's, whose list then
// answers 404: either is a wait like an install not yet done, not a failure.
class NotServedYetTest : public TrackerTest {
 protected:
  // Drives both error branches of syncID's list. Listing beforehand makes the client learn the
  // kind, so the later list reaches the server and gets a 404; otherwise the client has no mapping
  // and reports a no-match error itself.
  void PassWithoutTheSystemConfigKind(bool mapped_before) {
    if (mapped_before) {
      bxrapis::api::system::v1alpha1::BxrSystemConfigList configs;
      ASSERT_TRUE(client_->List(ctx_, configs));
    }
    // New must run before the install exists: syncID then ends early and does not list the
    // configurations, so it cannot teach the client the kind in the unmapped case.
    auto t = Infrastructure::New(ctx_, {.system_namespace = kSystemNamespace}, *client_);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    Delete(engines::kDefinitions, "", "bxrsystemconfigs.system.bexarhubs.zorvane.com");
    AddInstall(true);
    (*t)->Pass(ctx_, *client_, nullptr);
    EXPECT_EQ((*t)->ID(), "");
    // Every message that Pass gives to a failed step starts with "Failed to", also when it is
    // logged at info level. Zero such lines therefore means that no step returned an error, not
    // merely that none was logged as one.
    EXPECT_EQ(capture_->CountWhere([](const auto& l) { return l.message.starts_with("Failed to"); }), 0);
    EXPECT_EQ(capture_->Count("BxrSystemConfig is not served yet, waiting for BXR CO installed"), 1);
  }
};

TEST_F(NotServedYetTest, KindNotMapped) { PassWithoutTheSystemConfigKind(false); }
TEST_F(NotServedYetTest, KindMappedFromAnOlderDiscovery) { PassWithoutTheSystemConfigKind(true); }

// Before the consumption operator is installed a pass writes nothing and
// reports nothing, whatever the BXR kinds hold.
TEST_F(TrackerTest, NothingHappensBeforeTheBXRIsInstalled) {
  // The tracker has no id, so the objects added next are present but must be ignored by each step
  // of the pass.
  auto t = Infrastructure::New(ctx_, {.system_namespace = kSystemNamespace}, *client_);
  ASSERT_TRUE(t.has_value());
  AddPolicy("p1", json::object());
  AddLocation("l1", "b1");
  AddProvisioning("tzl-mv-bxr-mysql", "BXR MySQL", "1.0.0");
  (*t)->Pass(ctx_, *client_, nullptr);
  EXPECT_TRUE(List(kMVPolicies).empty());
  EXPECT_TRUE(List(kMVLocations).empty());
  EXPECT_EQ(capture_->CountWhere([](const auto& l) { return l.message.starts_with("Failed to"); }), 0);
  // The version hand-over stamps "tzl-mv-meta/sync-at" on what it writes, so missing annotations
  // show that the provisioning was not touched.
  EXPECT_FALSE(Get(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-mysql")["metadata"].contains("annotations"));
}

TEST_F(TrackerTest, PoliciesAreMirroredWithTheirVMClasses) {
  auto infra = Installed("infra-1");
  AddVMClass("small", {{"cpu", "2"}, {"memory", "8Gi"}});
  AddVMClass("bare", json::object());
  // The source lists classes as objects, while the mirror's spec keeps plain names and its status
  // adds each class's requests. "missing" has no class object and "bare" has one without requests;
  // both must still yield an entry with just the name, in the policy's order.
  AddPolicy("p1", {{"description", "gold"},
                   {"enabled", true},
                   {"enableCrossClusterHA", true},
                   {"storagePolicies", {"fast"}},
                   {"vmClasses", {{{"name", "small"}}, {{"name", "missing"}}, {{"name", "bare"}}}}});
  // None of these three mirrors has a BXR policy of its name, so the infrastructure id annotation
  // alone decides which are deleted.
  AddMirror(kMVPolicies, "MVInfrastructurePolicy", "unmarked");
  AddMirror(kMVPolicies, "MVInfrastructurePolicy", "ours-gone", {{"tzl-mv-meta/infra-id", "infra-1"}});
  AddMirror(kMVPolicies, "MVInfrastructurePolicy", "theirs", {{"tzl-mv-meta/infra-id", "infra-9"}});

  ASSERT_TRUE(infra->syncInfrastructurePolicy(ctx_, *client_));
  const json p1 = Get(kMVPolicies, "", "p1");
  ASSERT_TRUE(p1.is_object());
  EXPECT_EQ(p1["spec"]["description"], "gold");
  EXPECT_EQ(p1["spec"]["enabled"], true);
  EXPECT_EQ(p1["spec"]["enableCrossClusterHA"], true);
  EXPECT_EQ(p1["spec"]["storagePolicies"], json::array({"fast"}));
  EXPECT_EQ(p1["spec"]["vmClasses"], json::array({"small", "missing", "bare"}));
  EXPECT_EQ(p1["status"]["vmClasses"],
            json::parse(R"([{"name":"small","cpu":"2","memory":"8Gi"},{"name":"missing"},{"name":"bare"}])"));
  // The cluster id has to be stamped on the mirror, because cleanupStaleRDEs removes only entities
  // that carry it.
  EXPECT_EQ(p1["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);
  // Orphans of this or no infrastructure go; another infrastructure's stay.
  EXPECT_TRUE(Get(kMVPolicies, "", "unmarked").is_null());
  EXPECT_TRUE(Get(kMVPolicies, "", "ours-gone").is_null());
  EXPECT_TRUE(Get(kMVPolicies, "", "theirs").is_object());
  EXPECT_EQ(capture_->Count("CreateOrUpdated MVInfrastructurePolicy"), 1);
  EXPECT_EQ(capture_->Count("Deleted MVInfrastructurePolicy"), 2);

  // Unchanged: no write.
  const std::string rv = p1["metadata"]["resourceVersion"];
  // The resource version covers spec, status and annotations alike, and the log count confirms
  // that the second run did not go through a create or update.
  ASSERT_TRUE(infra->syncInfrastructurePolicy(ctx_, *client_));
  EXPECT_EQ(Get(kMVPolicies, "", "p1")["metadata"]["resourceVersion"], rv);
  EXPECT_EQ(capture_->Count("CreateOrUpdated MVInfrastructurePolicy"), 1);
}

// A mirror that carries another infrastructure's id under a BXR policy's
// name fails the step there, and the orphans wait.
TEST_F(TrackerTest, AMirrorOfAnotherInfrastructureStopsTheStep) {
  auto infra = Installed("infra-1");
  AddPolicy("p1", json::object());
  // The names match but the ids do not: "infra-9" on the mirror against the tracker's "infra-1".
  // The step must refuse rather than take the mirror over.
  AddMirror(kMVPolicies, "MVInfrastructurePolicy", "p1", {{"tzl-mv-meta/infra-id", "infra-9"}});
  AddMirror(kMVPolicies, "MVInfrastructurePolicy", "orphan");
  auto r = infra->syncInfrastructurePolicy(ctx_, *client_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to create or update MVInfrastructurePolicy: cannot update MVInfrastructurePolicy: infra id not match");
  // An unmarked mirror like this one is deleted when the step succeeds, so its survival shows that
  // the error returned before the orphans were handled.
  EXPECT_TRUE(Get(kMVPolicies, "", "orphan").is_object());
}

TEST_F(TrackerTest, DefaultLocationsCarryTheProviderLabel) {
  auto infra = Installed("infra-1");
  // These names equal kDefaultLogRepo and kDefaultBackupRepo. The label depends on the name, so
  // "tenant-a" serves as the counterexample.
  AddLocation("default-provider-log-repo", "logs");
  AddLocation("default-provider-backup-repo", "backups");
  AddLocation("tenant-a", "a");
  ASSERT_TRUE(infra->syncStorageLocation(ctx_, *client_));
  for (const char* name : {"default-provider-log-repo", "default-provider-backup-repo"}) {
    EXPECT_EQ(Get(kMVLocations, "", name)["metadata"]["labels"], json({{"tzl-mv/provider-location", ""}})) << name;
  }
  const json a = Get(kMVLocations, "", "tenant-a");
  EXPECT_FALSE(a["metadata"].contains("labels"));
  EXPECT_EQ(a["spec"], json({{"endpoint", "https://s3.local"}, {"s3", {{"bucket", "a"}, {"region", "eu"}}}}));

  // A renamed default location: the new mirror has no label, the old one
  // goes as an orphan; labels of others stay untouched.
  auto renamed = Get(kMVLocations, "", "tenant-a");
  // Gives the mirror a provider label it should not have, next to a foreign one. The step must
  // take away its own label and keep "team", so it cannot simply replace the whole map.
  renamed["metadata"]["labels"] = {{"team", "blue"}, {"tzl-mv/provider-location", ""}};
  ASSERT_TRUE(server_.store().Update(kMVLocations, "", "tenant-a", renamed));
  Delete(kLocations, "", "default-provider-log-repo");
  // Same bucket under a new name: the bucket does not earn the label, and the mirror under the old
  // name no longer has a source.
  AddLocation("logs-2", "logs");
  ASSERT_TRUE(infra->syncStorageLocation(ctx_, *client_));
  EXPECT_TRUE(Get(kMVLocations, "", "default-provider-log-repo").is_null());
  EXPECT_FALSE(Get(kMVLocations, "", "logs-2")["metadata"].contains("labels"));
  EXPECT_EQ(Get(kMVLocations, "", "tenant-a")["metadata"]["labels"], json({{"team", "blue"}}));
}

TEST_F(TrackerTest, TheVersionHandOverWritesOnlyWhatMoves) {
  auto infra = Installed("infra-1");
  // A plain "MySQL" provisioning is neither the hub nor a target. Alone it must give
  // ErrBXRNotProvisioned, and after the hand-over below it must still be at "1.0.0".
  AddProvisioning("tzl-mv-mysql", "MySQL", "1.0.0");
  auto missing = infra->triggerBexarHubVersionSync(ctx_, *client_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to find the MVProvisioning of BXR");

  AddProvisioning("tzl-mv-bexar-hub", "Bexar Hub", "9.0.1+zorvane.2");
  // This one is behind the hub (9.0.0+zorvane.1 against 9.0.1+zorvane.2) and gets written; the
  // Postgres one already has the hub's version and must keep its resource version.
  AddProvisioning("tzl-mv-bxr-mysql", "BXR MySQL", "9.0.0+zorvane.1");
  AddProvisioning("tzl-mv-bxr-postgres", "BXR Postgres", "9.0.1+zorvane.2");
  const std::string postgres_rv = Get(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-postgres")["metadata"]["resourceVersion"];
  ASSERT_TRUE(infra->triggerBexarHubVersionSync(ctx_, *client_));
  const json mysql = Get(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-mysql");
  EXPECT_EQ(mysql["spec"]["version"], "9.0.1+zorvane.2");
  const std::string at = mysql["metadata"]["annotations"]["tzl-mv-meta/sync-at"];
  // The stamp is a date, a time to the second, a signed four-digit offset and a zone name,
  // separated by spaces.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+)"))) << at;
  EXPECT_EQ(Get(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-postgres")["metadata"]["resourceVersion"], postgres_rv);
  EXPECT_EQ(Get(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql")["spec"]["version"], "1.0.0");

  const std::string mysql_rv = mysql["metadata"]["resourceVersion"];
  // Both targets now match the hub. If the stamp were renewed regardless of the version, every
  // pass would write and this resource version would move.
  ASSERT_TRUE(infra->triggerBexarHubVersionSync(ctx_, *client_));
  EXPECT_EQ(Get(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-mysql")["metadata"]["resourceVersion"], mysql_rv);
}

TEST_F(TrackerTest, TheGatewayHoldsTheDataServicePolicies) {
  // The step needs the install values to reach the gateway; without this call it ends with
  // ErrBXRCONotInstalled, as the next test shows.
  StartGateway();
  auto infra = Installed("infra-1");
  // Added in reverse order on purpose: the policy is expected to list the names sorted, so that
  // list order alone does not make it differ from the stored one.
  AddPolicy("zeta", json::object());
  AddPolicy("alpha", json::object());
  AddLocation("loc-b", "b");
  ASSERT_TRUE(infra->ensureBexarHubPolicyOnGateway(ctx_, *client_));
  const auto postgres = gateway_->Policy("bxr-system", "tzl-mv-postgres-all");
  const auto mysql = gateway_->Policy("bxr-system", "tzl-mv-mysql-all");
  ASSERT_TRUE(postgres && mysql);
  EXPECT_EQ((*postgres)["metadata"]["labels"], json({{"bxr.zorvane.com/created-in", "tzl"}}));
  EXPECT_EQ((*postgres)["spec"]["matchCriteria"],
            json::parse(R"([{"key":"app.kubernetes.io/created-by","operator":"in","values":["tzl-mv"]}])"));
  EXPECT_EQ((*postgres)["spec"]["serviceType"], "zorvane-sql-postgres");
  EXPECT_EQ((*postgres)["spec"]["postgresPolicy"],
            json::parse(R"({"common":{"allowedInfrastructurePolicies":["alpha","zeta"],"allowedBackupLocations":["loc-b"]},
                            "allowedVersions":["*"],"allowedReplicas":[-1]})"));
  // The two policies share the common part and differ in the service type, the name of the policy
  // field and allowedMembers in place of allowedReplicas.
  EXPECT_EQ((*mysql)["spec"]["serviceType"], "zorvane-sql-mysql");
  EXPECT_EQ((*mysql)["spec"]["mysqlPolicy"],
            json::parse(R"({"common":{"allowedInfrastructurePolicies":["alpha","zeta"],"allowedBackupLocations":["loc-b"]},
                            "allowedVersions":["*"],"allowedMembers":[-1]})"));
  const std::string policies = "/apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/bxr-system/bexarhubpolicies";
  EXPECT_EQ(gateway_->CountRequests("POST", policies), 2u);

  // Equal content: nothing but the reads.
  gateway_->ClearRequests();
  ASSERT_TRUE(infra->ensureBexarHubPolicyOnGateway(ctx_, *client_));
  EXPECT_EQ(gateway_->CountRequests("GET", policies), 2u);
  EXPECT_EQ(gateway_->CountRequests("PUT", policies) + gateway_->CountRequests("POST", policies), 0u);

  // A new location: one update each; the stored label stays.
  AddLocation("loc-a", "a");
  gateway_->ClearRequests();
  ASSERT_TRUE(infra->ensureBexarHubPolicyOnGateway(ctx_, *client_));
  // Both policies contain the location list, so one new location changes both. "loc-a" was added
  // last but is expected first.
  EXPECT_EQ(gateway_->CountRequests("PUT", policies), 2u);
  const auto updated = gateway_->Policy("bxr-system", "tzl-mv-mysql-all");
  EXPECT_EQ((*updated)["spec"]["mysqlPolicy"]["common"]["allowedBackupLocations"], json::array({"loc-a", "loc-b"}));
  EXPECT_EQ((*updated)["metadata"]["labels"], json({{"bxr.zorvane.com/created-in", "tzl"}}));
}

TEST_F(TrackerTest, WithoutInstallValuesTheGatewayStepFails) {
  auto infra = Installed("infra-1");
  auto r = infra->ensureBexarHubPolicyOnGateway(ctx_, *client_);
  ASSERT_FALSE(r.has_value());
  // The sentinel must stay recognisable through any wrapping, because Pass uses Is on it to log a
  // wait at info level instead of an error.
  EXPECT_TRUE(Is(r.error(), infra::bxr::client::utils::ErrBXRCONotInstalled));
}

TEST_F(TrackerTest, TheMailServerFlagFollowsTheGateway) {
  StartGateway();
  auto infra = Installed("infra-1");
  // Without the system's configuration the gateway is not asked.
  ASSERT_TRUE(infra->syncSMTPSettingStatus(ctx_, *client_));
  // The configuration is looked up before the mail-server check, so with nowhere to record the
  // answer no HEAD request is sent.
  EXPECT_EQ(gateway_->CountRequests("HEAD", "/provider/smtp-settings"), 0u);

  Create(kMVOrgConfigs, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                         {"kind", "MVOrgConfig"},
                         {"metadata", {{"name", "bxr-config"}, {"namespace", kSystemNamespace}}},
                         {"spec", {{"solutionType", "Bexar Hub"}}}});
  // Four rounds but three updates: unset to false, false to true, no change, true to false. The
  // first false counts because an unset flag is not the same as false.
  for (bool configured : {false, true, true, false}) {
    gateway_->SetSMTPConfigured(configured);
    ASSERT_TRUE(infra->syncSMTPSettingStatus(ctx_, *client_));
    EXPECT_EQ(Get(kMVOrgConfigs, kSystemNamespace, "bxr-config")["status"]["notifications"],
              json({{"emailEnabled", configured}}));
  }
  EXPECT_EQ(capture_->Count("Updated MVOrgConfig for system"), 3);
}

// A pass runs at once; the syncer ends with its context, without error.
TEST_F(TrackerTest, TheSyncerRunsAPassAtOnceAndStopsWithItsContext) {
  auto infra = Installed("infra-1");
  AddPolicy("p1", json::object());
  auto [ctx, cancel] = WithCancel(ctx_);
  // Starts as an error so that the later check proves RunSyncer returned success. The syncer
  // thread writes it and this thread reads it only after the join, so no lock is needed.
  Result<void> result = Err("not run");
  std::thread syncer([&, c = ctx] { result = infra->RunSyncer(c, *client_, nullptr); });
  // Waits at most 200 times 25 ms, 5 seconds. That is far below the 300-second interval, so a
  // mirror that appears must come from the immediate pass. Running out is not reported here but by
  // the checks after the join.
  for (int i = 0; i < 200 && Get(kMVPolicies, "", "p1").is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The steps checked below have run before the stop.
  const bool ran = capture_->Await("Failed to ensure bexarhubpolicy on gateway");
  // The gateway step comes after the policy, location and version steps, so its log line means
  // those are done. Cancelling earlier could cut them short and change how their failures are
  // logged.
  cancel();
  syncer.join();
  // Asserted only after the join: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  ASSERT_TRUE(ran);
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(Get(kMVPolicies, "", "p1").is_object());
  EXPECT_EQ(capture_->Count("Stopped infrastructure syncer"), 1);
  // The other steps ran and found no "Bexar Hub" provisioning and no
  // consumption operator, which a provider cluster waits for: no error.
  for (const char* step : {"Failed to sync data service version", "Failed to ensure bexarhubpolicy on gateway"}) {
    auto lines = capture_->Find(step);
    // Exactly one line per step, since a second pass would not start before the interval is over.
    ASSERT_EQ(lines.size(), 1u) << step;
    EXPECT_EQ(lines[0].level, log::kInfoLevel) << step;
  }
  EXPECT_EQ(capture_->Find("Failed to sync data service version")[0].Text("reason"),
            "failed to find the MVProvisioning of BXR");
  EXPECT_EQ(capture_->Find("Failed to ensure bexarhubpolicy on gateway")[0].Text("reason"), "bxr co is not installed");
}

// A pass the stop cuts short (here every step of it) fails for no fault of
// its own: no error line.
TEST_F(TrackerTest, APassCutShortByTheStopLogsNoErrorLine) {
  auto infra = Installed("infra-1");
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before the start, yet one pass still runs, because RunSyncer's loop checks the
  // context only after a pass.
  cancel();
  EXPECT_TRUE(infra->RunSyncer(ctx, *client_, nullptr).has_value());
  EXPECT_EQ(capture_->Count("Stopped infrastructure syncer"), 1);
  // Pass checks the context before it looks at the kind of error, so a step that fails now is
  // logged at V(1) whatever the error is.
  EXPECT_EQ(capture_->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0);
}

}  // namespace
}  // namespace mv::infra
