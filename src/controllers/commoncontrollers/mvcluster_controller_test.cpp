// The cluster-status controller through the manager against the in-memory
// API server: what one pass writes, the keep-alive, and that its own writes
// do not wake it.
#include "controllers/commoncontrollers/mvcluster_controller.h"

#include <gtest/gtest.h>

#include "apis/pellix/v1alpha1/cluster.h"
#include "controllers/commoncontrollers/envtest.h"
#include "runtime/event.h"

namespace mv::controllers::commoncontrollers {
namespace {

using envtest::json;
using namespace envtest;
namespace v1alpha1 = pellix::v1alpha1;
using std::chrono::milliseconds;

constexpr const char* kIngressNamespace = "ingress-envoy";

// Puts in place everything a pass reads (drivers, ingress Service, "Essentials" configuration)
// before the manager starts, so the very first pass already sees all of it.
class MVClusterControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    StartCluster();
    // A failed ASSERT inside StartCluster only returns from StartCluster. Without this check the
    // set-up would go on with a cluster that is not there.
    if (HasFatalFailure()) return;
    // Registered out of order; reported sorted.
    for (const char* type : {"Postgres", "MySQL", "MongoDB Community", "MongoDB"}) AddDriver({.type = type});
    CreateNamespace(kIngressNamespace);
    Create(kServices, kIngressNamespace,
           {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", {{"name", "envoy"}, {"namespace", kIngressNamespace}}},
            {"spec", {{"type", "LoadBalancer"}, {"ports", {{{"port", 443}}}}}}});
    // The address belongs to the Service's status, so it goes in through the status subresource.
    // The hostname-only entry comes first to make the reconciler skip it.
    Edit(
        kServices, kIngressNamespace, "envoy",
        [](json& s) {
          s["status"] = {{"loadBalancer", {{"ingress", {{{"hostname", "lb.example.com"}}, {{"ip", "10.0.0.7"}}}}}}};
        },
        "status");
    // Operator 1.6.2 is not the default 1.7.0 but lies within >=1.5.0 <2.0.0, so the starting
    // verdict is "OutOfDate".
    Create(kMVConfigs, "",
           {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
            {"kind", "MVConfig"},
            {"metadata", {{"name", "essentials"}}},
            {"spec",
             {{"solutionType", "Essentials"},
              {"artifacts",
               {{{"name", "operator"},
                 {"version", "1.7.0"},
                 {"defaultVersion", "1.7.0"},
                 {"compatibleVersions", ">=1.5.0 <2.0.0"},
                 {"type", "PackageRepository"}}}}}}});
  }

  // Registers the reconciler, starts the manager and only then creates the MVCluster, so its
  // creation is the event that triggers the first pass. Tests differ only in the keep-alive they
  // choose.
  void Run(std::chrono::nanoseconds keepalive) {
    reconciler_ = Keep(std::make_unique<MVClusterReconciler>(mgr_->GetClient(), maravels::Default(),
                                                             kIngressNamespace, "1.6.2", keepalive, false,
                                                             "tzl-api-token"));
    // Must precede StartManager: set-up replaces the reconciler's logger, which the worker reads.
    ASSERT_TRUE(reconciler_->SetupWithManager(*mgr_));
    StartManager();
    Create(kMVClusters, "",
           {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
            {"kind", "MVCluster"},
            {"metadata", {{"name", "cluster"}}},
            {"spec", json::object()}});
  }

  MVClusterReconciler* reconciler_ = nullptr;
};

TEST_F(MVClusterControllerTest, ReportsTheOperatorAndComesBackAtEachKeepAlive) {
  // The heartbeat is stored in whole seconds, so a one-second period is enough for each pass to
  // show a new value.
  Run(std::chrono::seconds(1));
  // The heartbeat appears only with the final status write, so once it is there the rest of that
  // pass's status is too.
  auto first = Await(kMVClusters, "", "cluster", [](const json* o) {
    return o && engines::At(*o, {"status", "mvoperator", "lastSeenTime"});
  });
  ASSERT_TRUE(first) << first.error().Message();
  const json& st = (*first)["status"];
  EXPECT_EQ(st["mvoperator"]["version"], "1.6.2");
  // Expected in plain string order: "MongoDB" comes before "MongoDB Community" as its prefix, and
  // both come before "MySQL".
  EXPECT_EQ(st["mvoperator"]["supportedSolutions"],
            json::parse(R"([{"type":"MongoDB"},{"type":"MongoDB Community"},{"type":"MySQL"},{"type":"Postgres"}])"));
  EXPECT_TRUE(ConditionIs(&*first, "MaravelsOperatorUpToDate", "False", "OutOfDate",
                          "Maravels operator with version 1.6.2 is out-of-date."));
  EXPECT_EQ(st["ingressLoadBalancerIP"], "10.0.0.7");
  EXPECT_EQ(st["apiToken"], json({{"name", "tzl-api-token"}}));
  // A false provider flag is left out of the JSON altogether.
  EXPECT_FALSE(st.contains("provider"));

  // The heartbeat moves at the keep-alive; the condition keeps its time.
  const std::string seen = st["mvoperator"]["lastSeenTime"];
  const std::string transition = st["conditions"][0]["lastTransitionTime"];
  auto later = Await(kMVClusters, "", "cluster", [&](const json* o) {
    return o && engines::Text(*o, {"status", "mvoperator", "lastSeenTime"}) != seen;
  });
  ASSERT_TRUE(later) << later.error().Message();
  // Both passes found the status "False", so the transition time must not have moved along with
  // the heartbeat.
  EXPECT_EQ((*later)["status"]["conditions"][0]["lastTransitionTime"], transition);

  // A change seen at the next pass: the operator's version becomes current.
  Edit(kMVConfigs, "", "essentials", [](json& c) { c["spec"]["artifacts"][0]["defaultVersion"] = "1.6.2"; });
  // The controller watches MVCluster alone, so editing the configuration wakes nothing; the next
  // keep-alive pass is what picks up the new default.
  ASSERT_TRUE(Await(kMVClusters, "", "cluster",
                    [](const json* o) { return ConditionIs(o, "MaravelsOperatorUpToDate", "True", "UpToDate"); }));
}

// Without a keep-alive only the resource's own changes bring it back, and
// its status writes are not such changes.
TEST_F(MVClusterControllerTest, OwnStatusWritesDoNotWakeIt) {
  // Zero turns the timed requeue off, leaving events as the only way to a further pass.
  Run(std::chrono::nanoseconds(0));
  auto first = Await(kMVClusters, "", "cluster", [](const json* o) {
    return o && engines::At(*o, {"status", "mvoperator", "lastSeenTime"});
  });
  ASSERT_TRUE(first) << first.error().Message();
  // The resource version changes with every stored write, so finding the same value later shows
  // that nothing wrote the object in between.
  const std::string rv = (*first)["metadata"]["resourceVersion"];
  // Long enough for a self-woken pass to run and for a self-woken loop to
  // write a new heartbeat (whole seconds).
  std::this_thread::sleep_for(milliseconds(2200));
  // The one expected line is from the pass that the creation triggered. Each pass logs it on
  // entry, even one that would go on to write nothing.
  EXPECT_EQ(capture_->Count("Reconciling MVCluster"), 1);
  auto now = server_.store().Get(kMVClusters, "", "cluster");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["metadata"]["resourceVersion"], rv);
  // Rules out that the resource version stood still merely because a second write failed.
  EXPECT_EQ(capture_->Count("Failed to update MVCluster"), 0);

  // The resource's own events still bring it back (its spec has no fields to
  // change: a new resource of the name).
  ASSERT_TRUE(server_.store().Delete(kMVClusters, "", "cluster"));
  Create(kMVClusters, "",
         {{"apiVersion", "pellix.zorvane.com/v1alpha1"}, {"kind", "MVCluster"}, {"metadata", {{"name", "cluster"}}}});
  // Either event may bring the second pass: the filter lets deletions through as well, and a pass
  // logs this line before it finds the object missing.
  EXPECT_TRUE(capture_->Await("Reconciling MVCluster", 2));
}

// A pass the stop cuts short (the operator stopping for its own restart)
// fails to write, for the stop's sake: no error line.
TEST_F(MVClusterControllerTest, APassTheStopCutsShortLogsNoError) {
  Run(std::chrono::nanoseconds(0));
  // Waits until the first pass has written its status. With no keep-alive the worker then has
  // nothing queued, and the test can call Reconcile itself.
  ASSERT_TRUE(Await(kMVClusters, "", "cluster", [](const json* o) {
    return o && engines::At(*o, {"status", "mvoperator", "lastSeenTime"});
  }));
  // The context is cancelled before the call, so the pass sees the stop from its first request on.
  auto [stopped, stop] = WithCancel(Context::Background());
  stop();
  (void)capture_->Take();
  (void)reconciler_->Reconcile(stopped, runtime::Request{"", "cluster"});
  // Lines below error level are allowed, since the pass still logs its debug messages.
  for (const auto& line : capture_->Lines()) EXPECT_LT(line.level, log::kErrorLevel) << line.String();
}

TEST(MVClusterEventFilter, PassesCreationsAndSpecChangesOnly) {
  // Builds objects that differ in generation alone, the one field the filter's decision on updates
  // rests on.
  auto obj = [](int64_t generation) {
    auto c = std::make_shared<v1alpha1::MVCluster>();
    c->metadata.name = "cluster";
    c->metadata.generation = generation;
    return c;
  };
  const auto p = MVClusterEventFilter();
  EXPECT_TRUE(p->Create({.object = obj(1)}));
  // Equal generations are what a status write looks like; a spec change raises the number, as in
  // the 1 to 2 case that follows.
  EXPECT_FALSE(p->Update({.object_old = obj(1), .object_new = obj(1)}));
  EXPECT_TRUE(p->Update({.object_old = obj(1), .object_new = obj(2)}));
  // Deletions pass without a look at the generation. The reconciler then finds nothing and ends
  // without an error.
  EXPECT_TRUE(p->Delete({.object = obj(1)}));
}

TEST(OperatorUpToDateCondition, AgainstTheEssentialsConfiguration) {
  // Makes a configuration with one artifact. The type can be overridden to show that other
  // solutions are ignored even when their default version matches.
  auto essentials = [](std::string default_version, std::string range, std::string type = "Essentials") {
    v1alpha1::MVConfig c;
    c.spec.solution_type = std::move(type);
    c.spec.artifacts.push_back(
        {.default_version = std::move(default_version), .compatible_versions = std::move(range)});
    return c;
  };
  v1alpha1::MVConfig no_artifacts;
  no_artifacts.spec.solution_type = "Essentials";
  struct Case {
    const char* name;
    std::vector<v1alpha1::MVConfig> configs;
    std::string version;
    std::string status, reason;
  };
  // Each row pins one rule. In "no artifacts is passed over", for instance, the later empty
  // configuration must not erase the 1.6.2 found before it.
  const std::vector<Case> cases = {
      {"current, empty range", {essentials("1.6.2", "")}, "1.6.2", "True", "UpToDate"},
      {"current, invalid range", {essentials("1.6.2", "not a range")}, "1.6.2", "True", "UpToDate"},
      {"in range", {essentials("1.7.0", ">=1.5.0 <2.0.0")}, "1.6.2", "False", "OutOfDate"},
      {"below range", {essentials("1.7.0", ">=1.7.0 <2.0.0")}, "1.6.2", "False", "Incompatible"},
      {"no essentials", {essentials("1.6.2", ">=1.0.0", "MySQL")}, "1.6.2", "False", "Incompatible"},
      {"none at all", {}, "1.6.2", "False", "Incompatible"},
      {"no artifacts is passed over", {essentials("1.6.2", ""), no_artifacts}, "1.6.2", "True", "UpToDate"},
      {"the last wins", {essentials("1.6.2", ""), essentials("1.7.0", ">=1.5.0")}, "1.6.2", "False", "OutOfDate"},
      {"operator version not semantic", {essentials("1.7.0", ">=1.5.0")}, "dev", "False", "Incompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const meta::Condition got = OperatorUpToDateCondition(c.version, c.configs);
    EXPECT_EQ(got.type, "MaravelsOperatorUpToDate");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, c.reason);
    if (c.reason == "Incompatible") {
      EXPECT_EQ(got.message, "Maravels operator with version " + c.version +
                                 " is out-of-date and not compatible with the maravels extension.");
    }
  }
  // An empty range is a parse error and does not mean "accept anything", which is why a
  // configuration without a range ends up "Incompatible".
  auto bad = IsVersionCompatible("1.0.0", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse range version: ")) << bad.error().Message();
  // The range is valid here, so the error has to come from the version.
  auto bad_version = IsVersionCompatible("x", ">=1.0.0");
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_TRUE(bad_version.error().Message().starts_with("failed to parse version: ")) << bad_version.error().Message();
}

}  // namespace
}  // namespace mv::controllers::commoncontrollers
