// The instance controller in a manager over the in-memory API server, with
// the API-server cache and a fake in-cluster driver. Tests write through the
// server's store and await what the controller writes back.
#include "controllers/legacycontrollers/mvinstance_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "com/base64.h"
#include "controllers/legacycontrollers/instance_env_test.h"
#include "proc/process.h"

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

class MVInstanceControllerTest : public InstanceControllerTest {
 protected:
  void Create(const json& obj) {
    auto r = cluster_.store().Create(kInstances, obj["metadata"]["namespace"].get<std::string>(), obj);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The instance "held" in "tenant", its main resource held back until LiftHold.
  void CreateHeld() {
    json held = Instance("tenant", "held", FakeDB(), json::array({ConfigMap("held-settings")}));
    held["metadata"]["annotations"]["tzl-mv-meta/resource-paused"] = "";
    Create(held);
  }
  void LiftHold() {
    auto r = cluster_.store().Mutate(kInstances, "tenant", "held", [](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["annotations"].erase("tzl-mv-meta/resource-paused");
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }
};

// The first pass of a new instance asks for the type's provisioning and
// waits for it; once installed, the additional resources and then the main
// resource are applied with the instance as owner, the apply set recorded,
// the Secret's clear-text payload dropped from the stored instance (and from
// kubectl's copy of it), and the engine's state comes back through the
// run-time watch.
TEST_F(MVInstanceControllerTest, ProvisionsAppliesAndReportsAnInstance) {
  ASSERT_TRUE(cluster_.CreateConfig());
  StartManager();
  json applied =
      Instance("tenant", "db1", FakeDB(),
               json::array({SecretWithStringData("db1-creds", {{"password", "s3cret"}}), ConfigMap("db1-settings")}));
  json instance = applied;
  instance["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = applied.dump();
  Create(instance);

  auto waiting = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "ProvisionSolution"); });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(ReconcileCondition(*waiting)->value("message", ""), "provisioning of solution Fake is not ready");
  EXPECT_EQ(ReconcileCondition(*waiting)->value("status", ""), "False");
  EXPECT_TRUE(HasFinalizer(*waiting));
  const json prov = MustGet(kProvisionings, kSystemNamespace, "tzl-mv-fake");
  EXPECT_EQ(prov["spec"]["solutionType"], kFakeType);
  EXPECT_EQ(prov["spec"]["version"], "1.0.0");
  // Nothing is applied while the engine operator is not installed.
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "db1-settings"));
  // The pass asks to look again in 180 s (a reconciler of its own, so the
  // result is seen; it needs no watches on this path). It races the
  // manager's worker for the status write: a conflict is tried again once
  // the cache it reads from may have caught up.
  auto direct =
      NewMVInstanceReconciler(mgr_->GetClient(), maravels::Default(), mgr_->GetScheme(), kSystemNamespace, {});
  auto again = direct->Reconcile(Context::Background(), {"tenant", "db1"});
  for (int i = 0; i < 100 && !again && IsConflict(again.error()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = direct->Reconcile(Context::Background(), {"tenant", "db1"});
  }
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->requeue_after, std::chrono::seconds(180));

  // The engine operator is installed; the 180 s requeue is not waited for.
  ASSERT_TRUE(cluster_.MarkInstalled("tzl-mv-fake"));
  ASSERT_TRUE(cluster_.ServeFakeDB());
  // The pass the touch wakes reads the provisioning from the manager's cache,
  // which may not have seen the install yet on a busy machine.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    pellix::v1alpha1::MVProvisioning prov_seen;
    seen = mgr_->GetClient().Get(Context::Background(), {kSystemNamespace, "tzl-mv-fake"}, prov_seen) &&
           meta::IsStatusConditionTrue(prov_seen.status.conditions, "InstallSucceeded");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen);
  // Nor its mapper the new kind: its refreshes after misses are rate limited,
  // and a miss now would send the instance away for 30 s (KindNotServed).
  seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = mgr_->GetRESTMapper().RESTMapping(Context::Background(), {kFakeGVK.group, kFakeGVK.kind}).has_value();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen);
  Touch("tenant", "db1", "1");

  auto up = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(ReconcileCondition(*up)->value("status", ""), "True");
  EXPECT_EQ(ReconcileCondition(*up)->value("message", "x"), "");

  const json db = MustGet(kFakeDBs, "tenant", "db1");
  const json settings = MustGet(kConfigMaps, "tenant", "db1-settings");
  const json creds = MustGet(kSecrets, "tenant", "db1-creds");
  for (const json* o : {&db, &settings, &creds}) EXPECT_TRUE(OwnedByInstance(*o, *up)) << o->dump();
  EXPECT_EQ(Annotation(db, "tzl-mv-meta/additional-resources"), "configmaps,secrets");
  EXPECT_EQ(db["spec"]["replicas"], 1);
  // The Secret was applied with its payload; the stored instance keeps none.
  EXPECT_EQ(creds["data"]["password"], "czNjcmV0");
  for (const json& r : up->at("spec").at("additionalResources")) {
    EXPECT_FALSE(r.contains("stringData")) << r.dump();
  }
  const std::string last_applied = Annotation(*up, "kubectl.kubernetes.io/last-applied-configuration");
  EXPECT_EQ(last_applied.find("s3cret"), std::string::npos) << last_applied;
  const json kept = json::parse(last_applied);
  EXPECT_EQ(kept["spec"]["additionalResources"][0]["metadata"]["name"], "db1-creds");
  EXPECT_EQ(kept["spec"]["additionalResources"][1], applied["spec"]["additionalResources"][1]);

  // The engine reports progress on its own resource: the watch brings the
  // instance back, and "UpToDate" waits for the engine's own success.
  auto set_phase = [&](const std::string& phase) {
    auto r = cluster_.store().Mutate(kFakeDBs, "tenant", "db1",
                                     [&](const json* cur) -> Result<json> {
                                       json o = *cur;
                                       o["status"]["phase"] = phase;
                                       return o;
                                     },
                                     {.subresource = "status"});
    ASSERT_TRUE(r) << r.error().Message();
  };
  set_phase("Creating");
  auto creating = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "Phase"); });
  ASSERT_TRUE(creating) << creating.error().Message();
  EXPECT_EQ(ReconcileCondition(*creating)->value("status", ""), "False");
  set_phase("Running");
  auto running = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(running) << running.error().Message();
  bool ready = false;
  for (const json& c : running->at("status").at("conditions")) {
    ready |= c["type"] == "Ready" && c["status"] == "True";
  }
  EXPECT_TRUE(ready) << running->dump();
  // Each kind is watched once however many passes applied it.
  size_t fake_watches = 0;
  for (const logcapture::LogLine& line : log_.Lines()) {
    fake_watches += line.message == "Setup new watch" && line.Value("gvk") == "\"fake.example.com/v1, Kind=FakeDB\"";
  }
  EXPECT_EQ(fake_watches, 1u);
  // Later passes apply the Secret without stringData; its data stays.
  EXPECT_EQ(MustGet(kSecrets, "tenant", "db1-creds")["data"]["password"], "czNjcmV0");

  // The engine's kind stops being served (its operator went): the instance
  // is no longer Ready.
  ASSERT_TRUE(cluster_.store().Delete(kDefinitions, "", "fakedbs.fake.example.com"));
  auto lost = Await(kInstances, "tenant", "db1", [](const json* o) {
    if (o == nullptr) return false;
    for (const json& c : o->at("status").value("conditions", json::array())) {
      if (c["type"] == "Ready") return c["status"] == "False" && c["reason"] == "KindNotServed";
    }
    return false;
  });
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(ReconcileCondition(*lost)->value("status", ""), "False");
}

// Runs `meanwhile` before the first update of an MVInstance: another
// writer's change between the pass's read and its update.
class WrittenMeanwhileClient final : public runtimetest::ForwardingClient {
 public:
  WrittenMeanwhileClient(runtime::Client& inner, std::function<void()> meanwhile)
      : Forwarding(inner), meanwhile_(std::move(meanwhile)) {}
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    const auto gvk = inner().GroupVersionKindFor(obj);
    if (gvk && gvk->kind == "MVInstance" && meanwhile_) std::exchange(meanwhile_, nullptr)();
    return Forwarding::Update(ctx, obj, opts);
  }

 private:
  std::function<void()> meanwhile_;
};

// One pass, by a reconciler of its own, over a new instance tenant/db1 whose
// first update meets `meanwhile` just before it.
Result<runtime::ReconcileResult> PassWrittenMeanwhile(Cluster& cluster, runtime::Manager*& mgr,
                                                      std::function<void()> meanwhile) {
  if (!cluster.Provisioned()) return Err("not provisioned");
  if (!cluster.env.NewManager()) return Err("no manager");
  mgr = &cluster.env.manager();
  cluster.env.RunManager();
  WrittenMeanwhileClient client(mgr->GetClient(), std::move(meanwhile));
  auto direct = NewMVInstanceReconciler(client, maravels::Default(), mgr->GetScheme(), kSystemNamespace, {});
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    pellix::v1alpha1::MVInstance cached;
    seen = mgr->GetClient().Get(Context::Background(), {"tenant", "db1"}, cached).has_value();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!seen) return Err("the cache never showed the instance");
  return direct->Reconcile(Context::Background(), {"tenant", "db1"});
}

// The finalizer's update is held back until the pass's first apply, and
// fails there (another writer came between): the pass ends with that
// update's failure, as it would have at the update itself. Nothing is
// applied, and what the failed apply set in the status is undone, so the
// pass writes no status over the other writer's instance either.
TEST_F(MVInstanceControllerTest, AFailedHeldBackUpdateEndsThePassAtIt) {
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("db1-settings")})));
  auto r = PassWrittenMeanwhile(cluster_, mgr_, [&] { Touch("tenant", "db1", "theirs"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to add finalizer: ")) << r.error().Message();
  EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "db1-settings"));
  const json stored = MustGet(kInstances, "tenant", "db1");
  EXPECT_FALSE(HasFinalizer(stored));
  EXPECT_FALSE(stored.contains("status") && stored["status"].contains("conditions")) << stored.dump();
}

// The instance is deleted before its held-back update goes: the pass ends
// there without error, as at the update itself; the apply the update failed
// in is no kind the cluster does not serve, and nothing is applied.
TEST_F(MVInstanceControllerTest, AHeldBackUpdateThatFindsTheInstanceGoneEndsThePassQuietly) {
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("db1-settings")})));
  auto r = PassWrittenMeanwhile(cluster_, mgr_,
                                [&] { ASSERT_TRUE(cluster_.store().Delete(kInstances, "tenant", "db1")); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->requeue_after, std::chrono::nanoseconds(0));
  EXPECT_FALSE(r->requeue);
  EXPECT_EQ(log_.Count("A kind of the instance is not served"), 0u);
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "db1-settings"));
}

// A pass over an instance whose world did not change writes nothing.
TEST_F(MVInstanceControllerTest, UnchangedInstanceIsNotWritten) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("db1-settings")})));
  auto up = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();
  // Changing an owned object brings the instance back through its watch.
  int nudges = 0;
  // Waits for a whole pass that started after the nudge was made: with a
  // pass in flight, that is the one after it.
  auto nudged_pass = [&] {
    const size_t passes = log_.Count("Start reconciling", "tenant/db1");
    auto r = cluster_.store().Mutate(kConfigMaps, "tenant", "db1-settings", [&](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["labels"]["test/nudge"] = std::to_string(++nudges);
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 1, "tenant/db1"));
  };
  // Settled: the first passes take over what the engine's creation shows
  // (its creation time) and write; a pass that writes nothing ends that.
  for (int i = 0; i < 5; ++i) {
    const int before = recording_->InstanceUpdates();
    nudged_pass();
    if (recording_->InstanceUpdates() == before) break;
  }
  const std::string version = MustGet(kInstances, "tenant", "db1")["metadata"]["resourceVersion"];
  const int updates = recording_->InstanceUpdates();
  const size_t status_writes = log_.Count("Updated MVInstance status", "tenant/db1");
  for (int i = 0; i < 2; ++i) nudged_pass();
  EXPECT_EQ(log_.Count("Updated MVInstance status", "tenant/db1"), status_writes);
  EXPECT_EQ(recording_->InstanceUpdates(), updates);
  EXPECT_EQ(MustGet(kInstances, "tenant", "db1")["metadata"]["resourceVersion"], version);
}

// A password given as a Secret's base64 "data" is treated as one given as
// "stringData": the Secret in the cluster holds it, the stored instance
// does not, and later passes (and an edit of another field) never wipe it.
TEST_F(MVInstanceControllerTest, ASecretsDataIsNotKeptInTheInstanceAndStaysInTheSecret) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "db1-creds"}}},
                 {"data", {{"password", "czNjcmV0"}, {"user", "YWRtaW4="}}},
                 {"stringData", {{"user", "root"}}}};
  json binary = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "db1-keystore"}}},
                 {"data", {{"keystore", "/wD+"}}}};  // no text: applied as data, kept
  Create(Instance("tenant", "db1", FakeDB(), json::array({secret, binary, ConfigMap("db1-settings")})));
  auto stripped = Await(kInstances, "tenant", "db1", [](const json* o) {
    return o && HasReason(o, "UpToDate") && !o->at("spec").at("additionalResources")[0].contains("data");
  });
  ASSERT_TRUE(stripped) << stripped.error().Message();
  const json& stored = stripped->at("spec").at("additionalResources");
  EXPECT_FALSE(stored[0].contains("stringData")) << stored[0].dump();
  EXPECT_EQ(stored[0].dump().find("czNjcmV0"), std::string::npos);
  EXPECT_EQ(stored[1]["data"]["keystore"], "/wD+");
  auto holds = [&] {
    const json creds = MustGet(kSecrets, "tenant", "db1-creds");
    return creds["data"].value("password", "") == "czNjcmV0" && creds["data"].value("user", "") == "cm9vdA==";
  };
  EXPECT_TRUE(holds()) << MustGet(kSecrets, "tenant", "db1-creds").dump();

  // Several passes, then an edit of another field, and passes after it.
  for (int i = 0; i < 3; ++i) {
    const size_t passes = log_.Count("Start reconciling", "tenant/db1");
    Touch("tenant", "db1", std::to_string(i));
    ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 1, "tenant/db1"));
  }
  auto edited = cluster_.store().Mutate(kInstances, "tenant", "db1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["additionalResources"][2]["data"]["k"] = "changed";
    return o;
  });
  ASSERT_TRUE(edited) << edited.error().Message();
  ASSERT_TRUE(Await(kConfigMaps, "tenant", "db1-settings",
                    [](const json* o) { return o && o->at("data").value("k", "") == "changed"; }));
  const size_t passes = log_.Count("Start reconciling", "tenant/db1");
  Touch("tenant", "db1", "after-edit");
  ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 1, "tenant/db1"));
  EXPECT_TRUE(holds()) << MustGet(kSecrets, "tenant", "db1-creds").dump();
  EXPECT_EQ(MustGet(kSecrets, "tenant", "db1-keystore")["data"]["keystore"], "/wD+");
}

// Removing an additional resource from the instance deletes it on the
// next pass.
TEST_F(MVInstanceControllerTest, PrunesRemovedAdditionalResources) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("keep"), ConfigMap("drop")})));
  auto up = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(Await(kFakeDBs, "tenant", "db1", [](const json* o) {
    return o && Annotation(*o, "tzl-mv-meta/additional-resources") == "configmaps";
  }));

  auto r = cluster_.store().Mutate(kInstances, "tenant", "db1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["additionalResources"] = json::array({ConfigMap("keep")});
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto gone = AwaitGone(kConfigMaps, "tenant", "drop");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(cluster_.store().Get(kConfigMaps, "tenant", "keep"));
}

// Pruning touches only objects of a kind the main resource's apply set
// names, that carry the label, that the instance controls and that have no
// native controller; the main kind is never pruned, even when the apply set
// names it. The state is in place before the controller starts, so its
// first pass reads all of it.
TEST_F(MVInstanceControllerTest, PruningSparesWhatIsNotOurs) {
  ASSERT_TRUE(cluster_.Provisioned());
  auto inst = cluster_.store().Create(kInstances, "tenant",
                                      Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("keep")})));
  ASSERT_TRUE(inst) << inst.error().Message();
  const std::string refs = json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                         {"kind", "MVInstance"},
                                         {"name", "db1"},
                                         {"uid", (*inst)["metadata"]["uid"]},
                                         {"controller", true}}})
                               .dump();
  auto seeded = [&](json obj, bool labelled, const std::string& owner_refs) {
    if (labelled) obj["metadata"]["labels"]["app.kubernetes.io/created-by"] = "tzl-mv";
    obj["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = owner_refs;
    return obj;
  };
  json main = seeded(FakeDB(), true, refs);
  main["metadata"]["name"] = "db1";
  main["metadata"]["annotations"]["tzl-mv-meta/additional-resources"] = "configmaps,fakedbs.fake.example.com";
  auto stored_main = cluster_.store().Create(kFakeDBs, "tenant", main);
  ASSERT_TRUE(stored_main) << stored_main.error().Message();
  json native = seeded(ConfigMap("native"), true, refs);
  native["metadata"]["ownerReferences"] = json::array({{{"apiVersion", "fake.example.com/v1"},
                                                        {"kind", "FakeDB"},
                                                        {"name", "db1"},
                                                        {"uid", (*stored_main)["metadata"]["uid"]},
                                                        {"controller", true}}});
  const std::string foreign_refs =
      R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db2","uid":"other-uid","controller":true}])";
  for (const json& o : {seeded(ConfigMap("drop"), true, refs), seeded(ConfigMap("unlabelled"), false, refs),
                        seeded(ConfigMap("foreign"), true, foreign_refs), native}) {
    ASSERT_TRUE(cluster_.store().Create(kConfigMaps, "tenant", o));
  }
  StartManager();

  auto gone = AwaitGone(kConfigMaps, "tenant", "drop");
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_TRUE(Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); }));
  for (const char* name : {"keep", "unlabelled", "foreign", "native"}) {
    EXPECT_TRUE(cluster_.store().Get(kConfigMaps, "tenant", name)) << name;
  }
  const json db = MustGet(kFakeDBs, "tenant", "db1");
  EXPECT_EQ(db["metadata"]["uid"], (*stored_main)["metadata"]["uid"]);
  EXPECT_FALSE(db["metadata"].contains("deletionTimestamp")) << db.dump();
  EXPECT_EQ(log_.Count("Requested deletion of additional resource", "tenant/db1"), 1u);
}

// Instances the controller refuses: the condition says why, the pass does
// not retry, and nothing is applied or finalised.
TEST_F(MVInstanceControllerTest, RefusedInstances) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  json deployment = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "d"}}}};
  json no_version = {{"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}};
  json wrong_main = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", json::object()}};
  struct Case {
    std::string name;
    json instance;
    std::string reason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown-type", Instance("tenant", "unknown-type", FakeDB(), json::array(), "Nope"), "SolutionTypeNotSupported",
       "solution type Nope is not supported"},
      {"wrong-main", Instance("tenant", "wrong-main", wrong_main), "ResourceError",
       "main resource is not fake.example.com/v1, Kind=FakeDB"},
      {"main-in-additional", Instance("tenant", "main-in-additional", FakeDB(), json::array({FakeDB()})),
       "ResourceError", "main resource fake.example.com/v1, Kind=FakeDB can not be in additional"},
      {"not-allowed", Instance("tenant", "not-allowed", FakeDB(), json::array({ConfigMap("ok"), deployment})),
       "ResourceError", "additional resource apps/v1, Kind=Deployment is not allowed"},
  };
  for (const Case& c : cases) Create(c.instance);
  // An additional resource without apiVersion never reaches the controller:
  // the API server refuses the instance.
  auto refused = cluster_.store().Create(kInstances, "tenant",
                                         Instance("tenant", "no-version", FakeDB(), json::array({no_version})));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalid(refused.error()));
  EXPECT_NE(refused.error().Message().find("spec.additionalResources[0].apiVersion: Required value"),
            std::string::npos)
      << refused.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Await(kInstances, "tenant", c.name, [&](const json* o) { return HasReason(o, c.reason); });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ReconcileCondition(*got)->value("status", ""), "False");
    EXPECT_EQ(ReconcileCondition(*got)->value("message", ""), c.message);
    EXPECT_FALSE(HasFinalizer(*got));
    EXPECT_FALSE(cluster_.store().Get(kFakeDBs, "tenant", c.name));
  }
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "ok"));
}

// An object of the instance's name that another owner controls is not taken
// over: the apply is refused into the condition.
TEST_F(MVInstanceControllerTest, ForeignObjectIsNotTakenOver) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  json foreign = ConfigMap("shared", {{"owner", "someone"}});
  foreign["metadata"]["annotations"]["tzl-mv-meta/owner-references"] =
      R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db2","uid":"other-uid","controller":true}])";
  ASSERT_TRUE(cluster_.store().Create(kConfigMaps, "tenant", foreign));
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("shared", {{"owner", "db1"}})})));

  auto refused = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "ApplyResource"); });
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(ReconcileCondition(*refused)->value("message", ""),
            "failed to apply resource: ConfigMap/tenant/shared is already associated with a different object");
  EXPECT_EQ(MustGet(kConfigMaps, "tenant", "shared")["data"]["owner"], "someone");
  // The main resource waits for every additional resource.
  EXPECT_FALSE(cluster_.store().Get(kFakeDBs, "tenant", "db1"));
}

// A main resource of the instance's name that another instance controls (a
// namesake's, or one an earlier instance left) reaches nothing of the
// instance: its conditions and state are not copied, nothing is applied
// over it, and the refusal is said in the condition and logged once, not
// on every pass, nor again by the pass after one whose status write met a
// conflict. Once it goes, the instance gets its own.
TEST_F(MVInstanceControllerTest, AnotherInstancesMainResourceIsNeitherReportedNorTaken) {
  ASSERT_TRUE(cluster_.Provisioned());
  // The first write of the refusal meets a conflict (another writer got in
  // first); the retry stores it.
  auto conflicts = std::make_shared<std::atomic<int>>(0);
  cluster_.store().AddAdmissionHook([conflicts](const testing::apiserver::AdmissionRequest& req)
                                        -> std::optional<KubeStatus> {
    if (std::string_view(req.operation) != "UPDATE" || req.resource != kInstances.resource || req.name != "db1" ||
        req.object == nullptr || req.object->dump().find("is already associated") == std::string::npos ||
        conflicts->fetch_add(1) > 0) {
      return std::nullopt;
    }
    return KubeStatus{.code = 409,
                      .reason = std::string(kReasonConflict),
                      .message = "Operation cannot be fulfilled on mvinstances \"db1\": the object has been modified"};
  });
  StartManager();
  json theirs = FakeDB({{"replicas", 5}});
  theirs["metadata"] = {
      {"name", "db1"},
      {"namespace", "tenant"},
      {"annotations",
       {{"tzl-mv-meta/owner-references",
         R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db1","uid":"bobs-uid","controller":true}])"}}}};
  ASSERT_TRUE(cluster_.store().Create(kFakeDBs, "tenant", theirs));
  auto running = cluster_.store().Mutate(
      kFakeDBs, "tenant", "db1",
      [](const json* cur) -> Result<json> {
        json o = *cur;
        o["status"] = {{"phase", "Running"}};
        return o;
      },
      {.subresource = "status"});
  ASSERT_TRUE(running) << running.error().Message();
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("db1-settings")})));

  auto refused = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "ResourceError"); });
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(ReconcileCondition(*refused)->value("message", ""),
            "FakeDB/tenant/db1 is already associated with a different object");
  EXPECT_EQ((*refused)["status"]["conditions"].size(), 1u) << "nothing of the other's engine: " << refused->dump();
  const json kept = MustGet(kFakeDBs, "tenant", "db1");
  EXPECT_EQ(kept["spec"]["replicas"], 5);
  EXPECT_EQ(Annotation(kept, "tzl-mv-meta/owner-references"), Annotation(theirs, "tzl-mv-meta/owner-references"));
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "db1-settings"));

  // Later passes, each after the refusal was stored.
  const size_t passes = log_.Count("Finished reconciling", "tenant/db1");
  Touch("tenant", "db1", "1");
  ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 1, "tenant/db1"));
  Touch("tenant", "db1", "2");
  ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 2, "tenant/db1"));
  ASSERT_GE(conflicts->load(), 1);
  EXPECT_EQ(log_.Count("Main resource is controlled by another object", "tenant/db1"), 1u);
  // A conflict is retried without one.
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);

  ASSERT_TRUE(cluster_.store().Delete(kFakeDBs, "tenant", "db1"));
  auto own = Await(kFakeDBs, "tenant", "db1", [&](const json* o) { return o && OwnedByInstance(*o, *refused); });
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); }));
}

// Another's object the cache has not seen yet, met by the create: the same
// refusal as when the cache shows it (the condition says why, one line
// without a stack trace, whatever the passes that follow), never a
// "Reconciler error"; nothing is written over it.
TEST_F(MVInstanceControllerTest, AnObjectMetByTheCreateIsRefusedAsACachedOne) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  const std::string theirs_record =
      R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"other","uid":"bobs-uid","controller":true}])";
  struct Case {
    std::string instance;
    GroupVersionResource delayed;
    json theirs;
    json additional;
    std::string line;
    std::string message;
  };
  json db = FakeDB({{"replicas", 5}});
  db["metadata"] = {{"name", "db1"}, {"namespace", "tenant"}};
  json settings = ConfigMap("shared", {{"k", "theirs"}});
  settings["metadata"]["namespace"] = "tenant";
  const std::vector<Case> cases = {
      {"db1", kFakeDBs, db, json::array(), "Main resource is controlled by another object",
       "FakeDB/tenant/db1 is already associated with a different object"},
      {"db2", kConfigMaps, settings, json::array({ConfigMap("shared")}), "Resource is controlled by another object",
       "failed to apply resource: ConfigMap/tenant/shared is already associated with a different object"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.instance);
    cluster_.env.DelayWatchEvents(c.delayed, std::chrono::minutes(10));
    c.theirs["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = theirs_record;
    ASSERT_TRUE(cluster_.store().Create(c.delayed, "tenant", c.theirs));
    Create(Instance("tenant", c.instance, FakeDB(), c.additional));
    auto refused = Await(kInstances, "tenant", c.instance, [&](const json* o) {
      auto cond = o != nullptr ? ReconcileCondition(*o) : std::nullopt;
      return cond && cond->value("message", "") == c.message;
    });
    ASSERT_TRUE(refused) << refused.error().Message();
    const size_t passes = log_.Count("Finished reconciling", "tenant/" + c.instance);
    Touch("tenant", c.instance, "1");
    ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 1, "tenant/" + c.instance));
    Touch("tenant", c.instance, "2");
    ASSERT_TRUE(log_.WaitCount("Finished reconciling", passes + 2, "tenant/" + c.instance));
    EXPECT_EQ(log_.Count(c.line, "tenant/" + c.instance), 1u);
    const json kept = MustGet(c.delayed, "tenant", c.theirs["metadata"]["name"]);
    EXPECT_EQ(Annotation(kept, "tzl-mv-meta/owner-references"), theirs_record);
    EXPECT_EQ(kept.contains("spec") ? kept["spec"] : kept["data"],
              c.theirs.contains("spec") ? c.theirs["spec"] : c.theirs["data"]);
    cluster_.env.DelayWatchEvents(c.delayed, std::chrono::nanoseconds(0));
  }
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);
}

// "tzl-mv-meta/paused" leaves an instance untouched; "resource-paused"
// holds back only the main resource.
TEST_F(MVInstanceControllerTest, PausedAndResourcePaused) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  json paused = Instance("tenant", "paused", FakeDB(), json::array({ConfigMap("paused-settings")}));
  paused["metadata"]["annotations"]["tzl-mv-meta/paused"] = "";
  Create(paused);
  CreateHeld();

  // One worker takes requests in order: once "held" is done, "paused" had its pass.
  auto up = Await(kInstances, "tenant", "held", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(cluster_.store().Get(kConfigMaps, "tenant", "held-settings"));
  EXPECT_FALSE(cluster_.store().Get(kFakeDBs, "tenant", "held"));

  const json p = MustGet(kInstances, "tenant", "paused");
  EXPECT_FALSE(HasFinalizer(p));
  EXPECT_FALSE(p.contains("status") && p["status"].contains("conditions")) << p.dump();
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "paused-settings"));
  EXPECT_EQ(log_.Count("Start reconciling", "tenant/paused"), 0u);

  // Lifting the hold applies the main resource.
  ASSERT_NO_FATAL_FAILURE(LiftHold());
  ASSERT_TRUE(Await(kFakeDBs, "tenant", "held", [](const json* o) { return o != nullptr; }));
}

// A main resource the engine made and a restore handed over to the held
// instance just before it lifted the hold is taken up, though the cache has
// not seen the hand-over yet: no refusal, no error line.
TEST_F(MVInstanceControllerTest, AHandOverTheCacheHasNotSeenIsTakenUp) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  CreateHeld();
  auto up = Await(kInstances, "tenant", "held", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();

  json made = FakeDB({{"replicas", 3}});
  made["metadata"] = {{"name", "held"}, {"namespace", "tenant"}};
  ASSERT_TRUE(cluster_.store().Create(kFakeDBs, "tenant", made));
  // The cache holds the engine's copy, then falls behind.
  kube::Unstructured seen(kFakeGVK);
  ASSERT_TRUE(testing::proc::Eventually(
      [&] { return mgr_->GetClient().Get(Context::Background(), {"tenant", "held"}, seen).has_value(); }, kBound));
  cluster_.env.DelayWatchEvents(kFakeDBs, std::chrono::minutes(10));

  json ref = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
              {"kind", "MVInstance"},
              {"name", "held"},
              {"uid", (*up)["metadata"]["uid"]},
              {"controller", true}};
  auto handed = cluster_.store().Mutate(kFakeDBs, "tenant", "held", [&](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = json::array({ref}).dump();
    return o;
  });
  ASSERT_TRUE(handed) << handed.error().Message();
  ASSERT_NO_FATAL_FAILURE(LiftHold());

  auto applied = Await(kFakeDBs, "tenant", "held", [](const json* o) { return o && (*o)["spec"]["replicas"] == 1; });
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);
}

// Deletion removes the instance's backup schedules, then its main resource,
// then its additional resources (last first), and only then the finalizer.
// Schedules of same-named instances in other namespaces stay, and so do
// another owner's schedules that name this instance.
TEST_F(MVInstanceControllerTest, DeletesInOrderThenReleases) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  json owned = Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("first"), ConfigMap("second")}));
  owned["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
  Create(owned);
  auto up = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();
  const std::string uid = (*up)["metadata"]["uid"];

  auto schedule = [](const std::string& name, const std::string& id, const std::string& instance_name,
                     const std::string& owner = "alice") {
    return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", "MVBackupSchedule"},
                {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/entity-owner-id", owner}}}}},
                {"spec",
                 {{"solutionType", kFakeType},
                  {"backupLocationRef", {{"id", ""}, {"name", "loc"}}},
                  {"instanceRef", {{"id", id}, {"name", instance_name}}},
                  {"schedule", "0 * * * *"}}}};
  };
  struct Sched {
    std::string ns;
    json obj;
    bool deleted;
  };
  const std::vector<Sched> schedules = {
      {"other", schedule("by-id-elsewhere", uid, "renamed"), true},
      {"tenant", schedule("by-name-here", "", "db1"), true},
      {"other", schedule("by-name-elsewhere", "", "db1"), false},
      {"tenant", schedule("other-instance-id", "some-other-uid", "db1"), false},
      {"tenant", schedule("other-instance-name", "", "db2"), false},
      {"tenant", schedule("bobs-by-id", uid, "db1", "bob"), false},
      {"tenant", schedule("bobs-by-name", "", "db1", "bob"), false},
  };
  for (const Sched& s : schedules) ASSERT_TRUE(cluster_.store().Create(kSchedules, s.ns, s.obj));

  ASSERT_TRUE(cluster_.store().Delete(kInstances, "tenant", "db1"));
  auto gone = AwaitGone(kInstances, "tenant", "db1");
  ASSERT_TRUE(gone) << gone.error().Message();
  for (const Sched& s : schedules) {
    const std::string name = s.obj["metadata"]["name"];
    EXPECT_EQ(!cluster_.store().Get(kSchedules, s.ns, name).has_value(), s.deleted) << name;
  }
  for (const char* name : {"first", "second"}) EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", name)) << name;
  EXPECT_FALSE(cluster_.store().Get(kFakeDBs, "tenant", "db1"));

  // The order of the delete requests (schedules may repeat while the main
  // resource is going, each request after its predecessors').
  std::vector<std::string> order;
  for (const std::string& d : recording_->Deletes()) {
    if (order.empty() || order.back() != d) order.push_back(d);
  }
  auto first_index = [&](const std::string& d) { return std::find(order.begin(), order.end(), d) - order.begin(); };
  const auto sched_a = first_index("MVBackupSchedule/other/by-id-elsewhere");
  const auto sched_b = first_index("MVBackupSchedule/tenant/by-name-here");
  const auto main = first_index("FakeDB/tenant/db1");
  const auto second = first_index("ConfigMap/tenant/second");
  const auto first = first_index("ConfigMap/tenant/first");
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  const auto release = first_index("release tenant/db1");
  ASSERT_LT(release, n) << ::testing::PrintToString(order);
  EXPECT_LT(sched_a, main);
  EXPECT_LT(sched_b, main);
  EXPECT_LT(main, second);
  EXPECT_LT(second, first);
  EXPECT_LT(first, release);
  // Each pass that finds something still there waits and names it (an info
  // line: a deletion in progress is no error): the main resource, then the
  // additional resource nearest the start of the list.
  std::set<std::string> waits;
  for (const logcapture::LogLine& line : log_.Lines()) {
    EXPECT_NE(line.message, "Reconciler error") << line.error;
    if (line.message == "Reconcile not done yet, retrying") waits.insert(line.Text("reason"));
  }
  EXPECT_TRUE(waits.contains("resource FakeDB/tenant/db1 still exists when deleting, retry next time"))
      << ::testing::PrintToString(waits);
  EXPECT_TRUE(waits.contains("resource ConfigMap/tenant/first still exists when deleting, retry next time"))
      << ::testing::PrintToString(waits);
  for (const std::string& d : order) {
    EXPECT_EQ(d.find("by-name-elsewhere"), std::string::npos) << d;
    EXPECT_EQ(d.find("other-instance"), std::string::npos) << d;
  }
}

// An edit that replaces an additional resource, then the deletion at once:
// the deletion works on the latest content, and what the earlier content
// made (its controller record names the instance) goes too; another's
// object of the same kind stays.
TEST_F(MVInstanceControllerTest, DeletionRemovesWhatAnEarlierContentMade) {
  ASSERT_TRUE(cluster_.Provisioned());
  StartManager();
  Create(Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("ea")})));
  auto up = Await(kInstances, "tenant", "db1", [](const json* o) { return HasReason(o, "UpToDate"); });
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(Await(kConfigMaps, "tenant", "ea", [](const json* o) { return o != nullptr; }));
  json theirs = ConfigMap("theirs");
  theirs["metadata"]["namespace"] = "tenant";
  theirs["metadata"]["labels"]["app.kubernetes.io/created-by"] = "tzl-mv";
  theirs["metadata"]["annotations"]["tzl-mv-meta/owner-references"] =
      R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db2","uid":"other-uid","controller":true}])";
  ASSERT_TRUE(cluster_.store().Create(kConfigMaps, "tenant", theirs));

  // No pass sees the edit before the deletion: the instance is held still
  // meanwhile.
  auto edit = [&](auto change) {
    auto r = cluster_.store().Mutate(kInstances, "tenant", "db1", [&](const json* cur) -> Result<json> {
      json o = *cur;
      change(o);
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
  };
  edit([](json& o) {
    o["metadata"]["annotations"]["tzl-mv-meta/paused"] = "";
    o["spec"]["additionalResources"] = json::array({ConfigMap("eb")});
  });
  ASSERT_TRUE(cluster_.store().Delete(kInstances, "tenant", "db1"));
  edit([](json& o) { o["metadata"]["annotations"].erase("tzl-mv-meta/paused"); });

  auto gone = AwaitGone(kInstances, "tenant", "db1");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "ea"));
  EXPECT_FALSE(cluster_.store().Get(kConfigMaps, "tenant", "eb"));
  EXPECT_FALSE(cluster_.store().Get(kFakeDBs, "tenant", "db1"));
  EXPECT_TRUE(cluster_.store().Get(kConfigMaps, "tenant", "theirs"));
}

// An instance that never got its finalizer is released at once and nothing
// it names is deleted; the engine kind's absence does not block deletion.
TEST_F(MVInstanceControllerTest, DeletionWithoutFinalizerOrServedKind) {
  ASSERT_TRUE(cluster_.CreateConfig());
  StartManager();
  // Waiting for provisioning: finalizer set, the engine kind not served.
  Create(Instance("tenant", "pending", FakeDB(), json::array({ConfigMap("pending-settings")})));
  auto waiting =
      Await(kInstances, "tenant", "pending", [](const json* o) { return HasReason(o, "ProvisionSolution"); });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  ASSERT_TRUE(HasFinalizer(*waiting));
  ASSERT_TRUE(cluster_.store().Delete(kInstances, "tenant", "pending"));
  auto gone = AwaitGone(kInstances, "tenant", "pending");
  ASSERT_TRUE(gone) << gone.error().Message();

  // Refused, so never finalised: released without touching a same-named object.
  ASSERT_TRUE(cluster_.store().Create(kConfigMaps, "tenant", ConfigMap("bystander")));
  Create(Instance("tenant", "refused", FakeDB(),
                  json::array({ConfigMap("bystander"),
                               {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "d"}}}}})));
  ASSERT_TRUE(Await(kInstances, "tenant", "refused", [](const json* o) { return HasReason(o, "ResourceError"); }));
  ASSERT_TRUE(cluster_.store().Delete(kInstances, "tenant", "refused"));
  ASSERT_TRUE(AwaitGone(kInstances, "tenant", "refused"));
  EXPECT_TRUE(cluster_.store().Get(kConfigMaps, "tenant", "bystander"));
}

TEST(RadactMVInstance, DropsSecretsAndThePassword) {
  pellix::v1alpha1::MVInstance inst;
  auto secret = kube::Unstructured::FromTree(SecretWithStringData("s", {{"password", "p"}}));
  auto cm = kube::Unstructured::FromTree(ConfigMap("c"));
  ASSERT_TRUE(secret && cm);
  inst.spec.additional_resources = {*secret, *cm};
  inst.status.default_user = pellix::v1alpha1::DefaultUser{.resource_version = "1", .username = "u", .password = "p"};
  const auto copy = radactMVInstance(inst);
  ASSERT_EQ(copy.spec.additional_resources.size(), 1u);
  EXPECT_EQ(copy.spec.additional_resources[0].GetKind(), "ConfigMap");
  EXPECT_EQ(copy.status.default_user->password, "");
  EXPECT_EQ(copy.status.default_user->username, "u");
  EXPECT_EQ(inst.status.default_user->password, "p");  // the original is untouched
}

// A value becomes stringData only when it is UTF-8 the JSON writer takes as
// it is; any other byte form stays base64 data (a writer that throws on it
// would fail every pass of the instance).
TEST(DataAsStringData, OnlyValidUTF8BecomesText) {
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {"ascii", "a-b", true},
      {"two-byte", "a\xC3\xA9" "b", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte, highest", "\xF4\x8F\xBF\xBF", true},
      {"overlong two-byte", "a\xC0\x80" "b", false},
      {"overlong C1 lead", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead above F4", "\xF5\x80\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"truncated", "\xE2\x82", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = com::Base64Encode(c.bytes);
    json secret = {{"kind", "Secret"}, {"data", {{"password", encoded}}}};
    EXPECT_EQ(DataAsStringData(secret), c.text);
    if (c.text) {
      EXPECT_EQ(secret["stringData"]["password"], c.bytes);
      EXPECT_FALSE(secret.contains("data"));
      EXPECT_NO_THROW((void)secret.dump());
    } else {
      EXPECT_EQ(secret["data"]["password"], encoded);
      EXPECT_FALSE(secret.contains("stringData"));
    }
  }
}

// kubectl's annotation loses the Secret payloads it copied; one that is no
// JSON cannot be rewritten and goes.
TEST(StripLastAppliedSecrets, RewritesOrRemovesTheAnnotation) {
  const std::string key = "kubectl.kubernetes.io/last-applied-configuration";
  const json with_secret =
      Instance("tenant", "db1", FakeDB(), json::array({SecretWithStringData("s", {{"password", "s3cret"}})}));
  const json without = Instance("tenant", "db1", FakeDB(), json::array({ConfigMap("c")}));
  struct Case {
    const char* name;
    std::optional<std::string> annotation;
    bool changed;
    std::optional<std::string> want;  // nullopt: no annotation afterwards
  };
  json stripped = with_secret;
  stripped["spec"]["additionalResources"][0].erase("stringData");
  const Case cases[] = {
      {"secret payload", with_secret.dump(), true, stripped.dump()},
      {"nothing secret", without.dump(), false, without.dump()},
      {"no JSON", "{\"spec\": ", true, std::nullopt},
      {"no annotation", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    pellix::v1alpha1::MVInstance inst;
    inst.metadata.annotations["keep"] = "me";
    if (c.annotation) inst.metadata.annotations[key] = *c.annotation;
    EXPECT_EQ(StripLastAppliedSecrets(inst), c.changed) << c.name;
    EXPECT_EQ(inst.metadata.annotations.at("keep"), "me") << c.name;
    const auto it = inst.metadata.annotations.find(key);
    ASSERT_EQ(it != inst.metadata.annotations.end(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(json::parse(it->second), json::parse(*c.want)) << c.name;
    }
  }
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
