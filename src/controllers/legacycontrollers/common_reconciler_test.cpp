// The common reconciler against the in-memory API server, through the
// Kubernetes client (no cache): provisioning checks, the finders and the
// run-time watches.
#include "controllers/legacycontrollers/common_reconciler.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "controllers/legacycontrollers/instance_env_test.h"
#include "logcapture/log_capture.h"
#include "runtime/controller.h"
#include "runtimetest/fake_cache.h"

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

// Drives a CommonReconciler directly, with no manager running, and checks both what a call returns
// and what it leaves in the store or in watches(). SetUp puts a FakeDriver into the default
// registry and starts a cluster; tests then write their starting objects straight into the store
// and build the reconciler over the cluster's client. Failures come from what is passed in: a
// failing mapper, a scheme lacking the owner's kind, or a controller that is not started. Fresh
// must run before objects and reconciler are made, since it replaces the cluster they belong to.
class CommonReconcilerTest : public ::testing::Test {
 public:
  void SetUp() override {
    guard_.emplace(maravels::Default().ReplaceForTest(std::make_unique<FakeDriver>()));
    Fresh();
  }
  void TearDown() override {
    if (cluster_) cluster_->Stop();
    guard_.reset();
  }
  // A new, empty cluster.
  void Fresh() {
    // Null on the first call, from SetUp. The outcomes test calls Fresh again for each case, and
    // then the previous cluster has to be stopped.
    if (cluster_) cluster_->Stop();
    // The new Cluster is constructed before the assignment destroys the old one, so without the
    // Stop above the two would overlap.
    cluster_ = std::make_unique<Cluster>();
    // A failure here returns from Fresh alone. When SetUp made the call, GoogleTest then skips the
    // test body but still runs TearDown.
    ASSERT_TRUE(cluster_->Start());
  }
  // The reference is good until the next Fresh, which destroys the object behind it.
  Cluster& cluster() { return *cluster_; }
  // Writes to the store without going through the reconciler's client. The namespace is a separate
  // argument because the JSON built by Provisioning and Config carries none.
  void Create(const GroupVersionResource& gvr, const std::string& ns, json obj) {
    auto r = cluster().store().Create(gvr, ns, std::move(obj));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Counts across all namespaces, so a provisioning in "other" is included. A failed list marks
  // the test failed through EXPECT and yields 0, because ASSERT cannot be used in a function that
  // returns a value.
  size_t Provisionings() {
    auto r = cluster().store().List(kProvisionings, "");
    EXPECT_TRUE(r);
    return r ? r->items.size() : 0;
  }

  std::unique_ptr<Cluster> cluster_;
  std::optional<maravels::core::Registry::ReplaceGuard> guard_;
  Context ctx_ = Context::Background();
};

// Version 0.9.0 differs from every artifact version used in the outcomes test, so a result with
// 0.9.0 must come from an object stored beforehand and not from the configuration.
json Provisioning(const std::string& name, const std::string& type) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVProvisioning"},
          {"metadata", {{"name", name}}},
          {"spec", {{"solutionType", type}, {"version", "0.9.0"}}}};
}

TEST_F(CommonReconcilerTest, CheckProvisioningOutcomes) {
  // An empty refusal selects the success branch, and the want_ fields are compared there alone.
  // The provisioning count is checked on both branches, so a refusal that still created something
  // fails.
  struct Case {
    std::string name;
    std::function<void(CommonReconcilerTest&)> setup;
    std::string refusal;  // the ProvisioningError's text; "" for success
    std::string want_name;
    std::string want_namespace;
    std::string want_version;
    size_t provisionings_after;
  };
  const std::vector<Case> cases = {
      {"an existing provisioning wins even with the kind served and no configuration",
       [](CommonReconcilerTest& t) {
         // The check is later called with kSystemNamespace, so finding this object in "other"
         // shows that the search by type is not limited to that namespace.
         t.Create(kProvisionings, "other", Provisioning("mine", kFakeType));
         ASSERT_TRUE(t.cluster().ServeFakeDB());
       },
       "", "mine", "other", "0.9.0", 1},
      {"a kind served by someone else is refused and nothing is created",
       [](CommonReconcilerTest& t) {
         // With a configuration present, a missing MVConfig cannot be the cause, and the refusal
         // has to come from the served kind.
         ASSERT_TRUE(t.cluster().CreateConfig());
         ASSERT_TRUE(t.cluster().ServeFakeDB());
       },
       std::string(kMsgProvisionedByOthers), "", "", "", 0},
      {"no configuration", [](CommonReconcilerTest&) {}, std::string(kMsgMVConfigNotFound), "", "", "", 0},
      {"the first repository artifact has no version",
       [](CommonReconcilerTest& t) {
         // "Other" is passed over although it has a version. ChartRepository is the first
         // repository artifact and its version is empty, which refuses the request; there is no
         // fall-through to PackageRepository's 1.0.0.
         t.Create(kConfigs, kSystemNamespace,
                  Config("fake", json::array({Artifact("Other", "7.0.0"), Artifact("ChartRepository", ""),
                                              Artifact("PackageRepository", "1.0.0")})));
       },
       std::string(kMsgNoPackageVersion), "", "", "", 0},
      {"created from the first repository artifact's version",
       [](CommonReconcilerTest& t) {
         // Same order as the case above, now with a usable version: 7.0.0 belongs to no repository
         // artifact and 1.0.0 comes second, which leaves 2.1.0.
         t.Create(kConfigs, kSystemNamespace,
                  Config("fake", json::array({Artifact("Other", "7.0.0"), Artifact("ChartRepository", "2.1.0"),
                                              Artifact("PackageRepository", "1.0.0")})));
       },
       "", "tzl-mv-fake", kSystemNamespace, "2.1.0", 1},
      {"a name already taken by another type's provisioning counts as created",
       [](CommonReconcilerTest& t) {
         ASSERT_TRUE(t.cluster().CreateConfig());
         // The stored object has another type and version 0.9.0, yet the expected result is the
         // fake type with the configuration's 1.0.0. The caller gets the provisioning it asked
         // for, not the stored one, and the count stays 1.
         t.Create(kProvisionings, kSystemNamespace, Provisioning("tzl-mv-fake", "Something Else"));
       },
       "", "tzl-mv-fake", kSystemNamespace, "1.0.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.setup(*this);
    // Built after Fresh and setup, because the client belongs to the cluster that Fresh has just
    // made.
    CommonReconciler common(*cluster().client, maravels::Default(), cluster().scheme, std::chrono::seconds(0));
    auto prov = common.checkProvisioning(ctx_, log::Logger(), kFakeType, kSystemNamespace);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(prov);
      const ProvisioningError* p = AsProvisioningError(prov.error());
      ASSERT_NE(p, nullptr) << prov.error().Message();
      EXPECT_EQ(p->message, c.refusal);
      // The whole error text equals the refusal, so a prefix added on the way out would fail here
      // even though AsProvisioningError still found the error.
      EXPECT_EQ(prov.error().Message(), c.refusal);
    } else {
      ASSERT_TRUE(prov) << prov.error().Message();
      EXPECT_EQ(prov->metadata.name, c.want_name);
      EXPECT_EQ(prov->metadata.namespace_, c.want_namespace);
      EXPECT_EQ(prov->spec.solution_type, kFakeType);
      EXPECT_EQ(prov->spec.version, c.want_version);
      // Nothing in this test marks a provisioning installed, so conditions are empty whether it
      // was found or created.
      EXPECT_TRUE(prov->status.conditions.empty());
    }
    EXPECT_EQ(Provisionings(), c.provisionings_after);
  }
}

// Only a no-match answer means "not installed": a mapper that cannot answer
// (discovery down) must not turn into the lasting "non-tzl-mv" refusal.
TEST_F(CommonReconcilerTest, MapperFailureIsRetriedNotRefused) {
  // With the configuration in place, reading the mapper's failure as "not installed" would create
  // a provisioning, which the count of 0 below would reveal.
  ASSERT_TRUE(cluster().CreateConfig());
  RecordingClient client(*cluster().client);
  FailingMapper mapper(NewServiceUnavailable("discovery is unavailable"));
  // SetMapper keeps a plain pointer, so the mapper must outlive the calls made through this
  // client. Other calls still reach the cluster's client.
  client.SetMapper(&mapper);
  CommonReconciler common(client, maravels::Default(), cluster().scheme, std::chrono::seconds(0));

  auto prov = common.checkProvisioning(ctx_, log::Logger(), kFakeType, kSystemNamespace);
  ASSERT_FALSE(prov);
  EXPECT_EQ(AsProvisioningError(prov.error()), nullptr) << prov.error().Message();
  EXPECT_TRUE(IsServiceUnavailable(prov.error())) << prov.error().Message();
  EXPECT_EQ(Provisionings(), 0u);

  // The same type once the mapper answers "no such kind" is provisioned.
  FailingMapper no_match(runtime::NewNoKindMatchError(kFakeGVK.group, kFakeGVK.kind, {kFakeGVK.version}));
  // The client and the reconciler are the same as before, so this also shows that the earlier
  // failure was not remembered.
  client.SetMapper(&no_match);
  auto again = common.checkProvisioning(ctx_, log::Logger(), kFakeType, kSystemNamespace);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->metadata.name, "tzl-mv-fake");
}

TEST_F(CommonReconcilerTest, ProvisioningErrorIsFoundThroughWrapping) {
  Error err = Wrap(NewProvisioningError("MVConfig not found"), "outer");
  ASSERT_NE(AsProvisioningError(err), nullptr);
  EXPECT_EQ(AsProvisioningError(err)->message, "MVConfig not found");
  // The same text in a plain error is not recognised: the error's kind decides, not its message.
  EXPECT_EQ(AsProvisioningError(Error::New("MVConfig not found")), nullptr);
}

TEST_F(CommonReconcilerTest, FindBackupAndLocationByIdElseName) {
  auto backup = [](const std::string& name) {
    return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", "MVBackup"},
                {"metadata", {{"name", name}}},
                {"spec", {{"solutionType", kFakeType}}}};
  };
  auto location = [](const std::string& name) {
    return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", "MVBackupLocation"},
                {"metadata", {{"name", name}}},
                {"spec", {{"solutionType", kFakeType}}}};
  };
  // Two backups share the name "nightly" in different namespaces, so a lookup by name is ambiguous
  // while one by uid is not.
  auto b1 = cluster().store().Create(kBackups, "other", backup("nightly"));
  auto b2 = cluster().store().Create(kBackups, "tenant", backup("nightly"));
  auto l1 = cluster().store().Create(kBackupLocations, "tenant", location("s3"));
  ASSERT_TRUE(b1 && b2 && l1);
  CommonReconciler common(*cluster().client, maravels::Default(), cluster().scheme, std::chrono::seconds(0));

  // By id the name is not consulted; without an id the first listed wins.
  auto listed = cluster().store().List(kBackups, "");
  ASSERT_TRUE(listed);
  // Read from a list instead of assuming b1, so the test does not depend on the order in which the
  // store returns items.
  const std::string first_listed = (*listed->items[0])["metadata"]["uid"];
  struct Case {
    std::string name;
    std::string id;
    std::string ref_name;
    std::optional<std::string> want_uid;
  };
  // The first row pairs b2's uid with a name no backup has, so the match can come from the id
  // alone. The second shows that an unknown id does not fall back to a name that exists twice.
  const std::vector<Case> cases = {
      {"id", (*b2)["metadata"]["uid"].get<std::string>(), "ignored", (*b2)["metadata"]["uid"].get<std::string>()},
      {"unknown id with a known name", "no-such-uid", "nightly", std::nullopt},
      {"name in two namespaces", "", "nightly", first_listed},
      {"unknown name", "", "weekly", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = common.findBackup(ctx_, c.id, c.ref_name);
    // Finding nothing is a success holding an empty optional, not an error; the two levels are
    // checked separately before the value is read.
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(found->has_value(), c.want_uid.has_value());
    if (c.want_uid) {
      EXPECT_EQ((*found)->metadata.uid, *c.want_uid);
    }
  }
  auto loc = common.findBackupLocation(ctx_, "", "s3");
  ASSERT_TRUE(loc && *loc);
  EXPECT_EQ((*loc)->metadata.uid, (*l1)["metadata"]["uid"]);
  // The id is a backup's uid while the name matches the location "s3". An empty answer shows that
  // the id decides here too.
  auto none = common.findBackupLocation(ctx_, (*b1)["metadata"]["uid"].get<std::string>(), "s3");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A watch whose registration fails is not recorded and is tried again; one
// that registers but does not sync stays recorded and is never registered
// twice.
TEST_F(CommonReconcilerTest, WatchResourceForOwnerRegistersEachKindOnce) {
  // The controllers below take this by pointer, so it is declared before them and outlives them.
  runtime::ReconcileFunc noop([](const Context&, const runtime::Request&) -> Result<runtime::ReconcileResult> {
    return runtime::ReconcileResult{};
  });
  runtimetest::FakeCache cache;
  auto cm = kube::Unstructured::FromTree(ConfigMap("a"));
  ASSERT_TRUE(cm);

  // A scheme without the owner's kind fails the handler's injection.
  kube::Scheme bare;
  // The built-in kinds make ConfigMap known to this scheme, which leaves the owner, MVInstance, as
  // the kind it lacks.
  ASSERT_TRUE(kube::builtin::AddToScheme(bare));
  auto refusing = runtime::NewController("refusing", {.reconciler = &noop, .scheme = &bare});
  ASSERT_TRUE(refusing);
  CommonReconciler first(*cluster().client, maravels::Default(), bare, std::chrono::seconds(0));
  first.SetController(refusing->get(), &cache);
  // The second attempt must fail just like the first. Had the kind been recorded, the call would
  // succeed at once, as the repeated call on the idle controller does below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = first.watchResourceForOwner(ctx_, log::Logger(), *cm, pellix::v1alpha1::MVInstance());
    ASSERT_FALSE(r);
    // The core group is empty, so the kind's text begins with the slash: "/v1, Kind=ConfigMap".
    EXPECT_TRUE(r.error().Message().starts_with("/v1, Kind=ConfigMap watch failed, error: ")) << r.error().Message();
    EXPECT_TRUE(first.watches().empty());
  }

  // Not started: the source never syncs, so the wait fails after the watch
  // was registered.
  auto idle = runtime::NewController("idle", {.reconciler = &noop, .scheme = &cluster().scheme});
  ASSERT_TRUE(idle);
  CommonReconciler second(*cluster().client, maravels::Default(), cluster().scheme, std::chrono::seconds(0));
  second.SetController(idle->get(), &cache);
  // The sync cannot happen on a controller that was not started, so the wait runs to its limit; 50
  // ms keeps that short.
  second.SetWatchSyncTimeoutForTest(std::chrono::milliseconds(50));
  auto r = second.watchResourceForOwner(ctx_, log::Logger(), *cm, pellix::v1alpha1::MVInstance());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("/v1, Kind=ConfigMap watch for sync failed, error: "))
      << r.error().Message();
  EXPECT_EQ(second.watches().size(), 1u);
  // Succeeds although the controller is still not started: the kind is already recorded, so there
  // is no second wait that could time out.
  auto again = second.watchResourceForOwner(ctx_, log::Logger(), *cm, pellix::v1alpha1::MVInstance());
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(second.watches().size(), 1u);
}

// A watch from the start whose kind the mapper cannot answer for (discovery
// down for a moment) does not stop the set-up: it is said once and left to
// the kind's first use, which starts it.
TEST_F(CommonReconcilerTest, AWatchFromTheStartIsLeftToItsFirstUseWhenTheMapperCannotAnswer) {
  runtime::ReconcileFunc noop([](const Context&, const runtime::Request&) -> Result<runtime::ReconcileResult> {
    return runtime::ReconcileResult{};
  });
  runtimetest::FakeCache cache;
  auto cm = kube::Unstructured::FromTree(ConfigMap("a"));
  ASSERT_TRUE(cm);
  auto idle = runtime::NewController("idle", {.reconciler = &noop, .scheme = &cluster().scheme});
  ASSERT_TRUE(idle);
  CommonReconciler common(*cluster().client, maravels::Default(), cluster().scheme, std::chrono::seconds(0));
  common.SetController(idle->get(), &cache);
  auto capture = std::make_shared<logcapture::LogCapture>();
  // Handed to watchFromStart as an argument; the client keeps its own mapper for the later first
  // use.
  FailingMapper down(NewServiceUnavailable("discovery is unavailable"));
  auto started = common.watchFromStart(ctx_, log::Logger(capture), down, *cm, std::make_shared<runtime::EnqueueRequestForObject>());
  // Success is required here, because an error would stop the set-up over a passing failure.
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(common.watches().empty());
  EXPECT_EQ(capture->Count("Failed to map a kind at start, its watch is left to its first use"), 1);

  // The controller is not started, so the wait for sync cannot succeed. The result below is
  // therefore discarded, and the recorded watch is what counts.
  common.SetWatchSyncTimeoutForTest(std::chrono::milliseconds(50));
  (void)common.watchResource(ctx_, log::Logger(), *cm, std::make_shared<runtime::EnqueueRequestForObject>());
  EXPECT_EQ(common.watches().size(), 1u) << "the first use starts it";
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
