/*
 * Runs the reconciler against a test API store in which an engines object plays the BXR. The
 * fixture starts the store, the engines and a manager; a test then writes locations, bindings,
 * instances and requests straight into the store and waits on the stored objects, because passes
 * run on the manager's side, after the write has returned. Locations and instances go in before
 * the request that needs them: a refused request stays refused, so a late instance would change
 * the outcome. Two kinds share the name LogBundles here: the unqualified kLogBundles is the
 * tenant's MVLogBundle, engines::kLogBundles the BXR's LogBundle.
 */
#include "controllers/bxrcontrollers/mvlogbundle_controller.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "controllers/bxrcontrollers/test_support.h"
#include "controllertest/env.h"
#include "engines/catalog.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/bxr/postgres/postgres.h"
#include "maravels/maravels.h"

namespace mv::controllers::bxrcontrollers {
namespace {

using testsupport::Scheme;
using testsupport::Condition;

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
using apiserver::GroupVersionResource;
using namespace std::chrono_literals;

// The resources and namespaces the tests share.
using namespace testsupport;
// The tests tie a binding to a location by name alone: a binding "tenant-a" in a namespace makes
// the location "tenant-a" usable there.
const GroupVersionResource kBindings{"databases.bexarhubs.zorvane.com", "v1alpha1", "backuplocationbindings"};
constexpr const char* kAlice = "urn:pellix:user:alice";
constexpr const char* kBob = "urn:pellix:user:bob";

// "MVReconcileSucceeded" holds `status`, `reason` and, when given, `message`.
engines::ObjectTest BundleReconciled(std::string status, std::string reason, std::string message = "") {
  // Captured by value, since the returned test is run long after this call's arguments are gone. A
  // missing object or condition gives false, so a wait goes on until both are there.
  return [=](const json* o) {
    const json* c = o ? Condition(*o, "MVReconcileSucceeded") : nullptr;
    return c && c->value("status", "") == status && c->value("reason", "") == reason &&
           (message.empty() || c->value("message", "") == message);
  };
}

// An empty owner leaves the owner annotation out instead of writing it empty; the org id is
// written either way.
json Owned(const std::string& owner) {
  json a = json::object();
  if (!owner.empty()) a["tzl-mv-meta/entity-owner-id"] = owner;
  a["tzl-mv-meta/org-id"] = "urn:pellix:org:a";
  return a;
}

class MVLogBundleControllerTest : public ::testing::Test {
 protected:
  // The order matters: the drivers need the manager's client, the reconciler needs the drivers,
  // and its watches are registered before the manager runs.
  void SetUp() override {
    ASSERT_TRUE(env_.Start({.scheme = &Scheme(), .crd_dir = MV_CRD_DIR, .namespaces = {kNs}}));
    engines::EnginesOptions opts;
    // The engines play the BXR's kinds only; the instances that a platform controller would have
    // made are written by Instance().
    opts.serve_platform_kinds = false;
    opts.serve_bxr_kinds = true;
    // Short delays keep a bundle's completion far inside the 30 seconds that Await allows.
    opts.delays.bxr_ready = 100ms;
    opts.delays.log_bundle = 300ms;
    engines_ = std::make_unique<engines::Engines>(env_.store(), opts);
    ASSERT_TRUE(engines_->Start(ctx_));
    // The BXR serves its binding kind beside the others.
    auto served = env_.store().Create(engines::kDefinitions, "",
                                      engines::CustomResourceDefinitionFor(engines::EngineKind{
                                          .group = "databases.bexarhubs.zorvane.com",
                                          .version = "v1alpha1",
                                          .kind = "BackupLocationBinding",
                                          .status = false}));
    // The definition may be in the store already, which serves the tests just as well.
    ASSERT_TRUE(served || IsAlreadyExists(served.error())) << served.error().Message();
    auto mgr = env_.NewManager();
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    runtime::Client& client = env_.manager().GetClient();
    // The reconciler is handed this same default registry, so the drivers built on this test's
    // client have to be in it first. The guards are kept as members to hold the replacement for
    // the whole test.
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::bxr::mysql::New(client)));
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::bxr::postgres::New(client)));
    reconciler_ = NewMVLogBundleReconciler(client, maravels::Default(), env_.manager().GetScheme());
    ASSERT_TRUE(reconciler_->SetupWithManager(env_.manager()));
    env_.RunManager();
  }
  void TearDown() override {
    if (HasFailure()) env_.log().Dump(std::cerr);
    // The manager stops first, so that no pass is still running when the engines and the store go
    // away.
    EXPECT_TRUE(env_.StopManager());
    engines_->Stop();
    env_.Stop();
  }

  // The namespace is taken from the object itself; a cluster-wide one has none and is stored under
  // "". A failed ASSERT in a helper leaves the helper, not the test that called it.
  void Create(const GroupVersionResource& gvr, const json& obj) {
    auto r = env_.store().Create(gvr, obj["metadata"].value("namespace", ""), obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void Namespace(const std::string& ns) {
    Create(kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
  // An instance of `type` named `name` and its BXR cluster, as the instance
  // controller would have left them: the cluster's controller record names
  // the instance, or is `record` (another instance's) when given.
  void Instance(const std::string& ns, const std::string& name, const std::string& type, const std::string& owner,
                const std::string& record = "") {
    // Any type other than "BXR Postgres" gets a MySQLCluster.
    const bool pg = type == "BXR Postgres";
    json md = {{"name", name}, {"namespace", ns}, {"annotations", Owned(owner)}};
    // The cluster takes the instance's own namespace and name, which is how two instances can come
    // to claim one cluster.
    json cluster = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                    {"kind", pg ? "PostgresCluster" : "MySQLCluster"},
                    {"metadata", {{"name", name}, {"namespace", ns}}},
                    {"spec", {{"version", pg ? "15.2+zorvane.1.0" : "8.0.36+zorvane.1.0"}}}};
    // The instance is stored before its cluster because the cluster's record needs the uid the
    // store gives it.
    auto stored = env_.store().Create(kInstances, ns,
                                      {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                       {"kind", "MVInstance"},
                                       {"metadata", md},
                                       {"spec", {{"solutionType", type}, {"resource", cluster}}}});
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    cluster["metadata"]["annotations"]["tzl-mv-meta/owner-references"] =
        record.empty() ? ControllerRecord("MVInstance", name, (*stored)["metadata"]["uid"]) : record;
    Create(pg ? engines::kPostgresClusters : engines::kMySQLClusters, cluster);
    // A request is refused for good when its instance is not seen: wait
    // until the controller's cache holds it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The read goes through the manager's client, not the store, since that is the view the
    // reconciler has. The name stays empty until a read succeeds, so the check after the loop
    // tells a found instance from a passed deadline.
    pellix::v1alpha1::MVInstance cached;
    while (!env_.manager().GetClient().Get(ctx_, {ns, name}, cached) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(cached.metadata.name, name) << "the instance never reached the cache";
  }
  static json Request(const std::string& ns, const std::string& name, const std::string& target,
                      const std::string& type, const std::string& owner, json spec = json::object()) {
    json s = {{"solutionType", type}, {"targetRef", {{"name", target}}}};
    // Keys in `spec` are laid over the defaults: {"retentionPeriod": "24h0m0s"} is added beside
    // solutionType and targetRef, while a key of the same name would replace the default.
    s.update(spec);
    return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
            {"kind", "MVLogBundle"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"annotations", Owned(owner)}}},
            {"spec", s}};
  }
  // A mirrored location for log bundles; `provider` marks the global one.
  void Location(const std::string& name, bool provider) {
    // Both sorts carry the usage label; the provider label is what tells the global one apart.
    // Locations have no namespace, so one made for a test is seen from all the namespaces it uses.
    json labels = {{"tzl-mv/location-usage", "dblogs"}};
    if (provider) labels["tzl-mv/provider-location"] = "";
    Create(kLocations, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                        {"kind", "MVStorageLocation"},
                        {"metadata", {{"name", name}, {"labels", labels}}},
                        {"spec", {{"endpoint", "https://s3.local"}, {"s3", {{"bucket", name}}}}}});
  }
  void Binding(const std::string& ns, const std::string& name) {
    Create(kBindings, {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                       {"kind", "BackupLocationBinding"},
                       {"metadata", {{"name", name}, {"namespace", ns}}}});
  }
  // Edits a request in kNs, which must exist: `cur` is dereferenced unchecked. The mutation works
  // on a copy and returns it whole.
  void Edit(const std::string& name, const std::function<void(json&)>& fn) {
    auto r = env_.store().Mutate(kLogBundles, kNs, name, [&](const json* cur) -> Result<json> {
      json next = *cur;
      fn(next);
      return next;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The test is also run with nullptr for an object that is not there, which is how a caller waits
  // for a deletion: `o == nullptr`.
  Result<json> Await(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                     const engines::ObjectTest& test) {
    return env_.Await(gvr, ns, name, test, 30s);
  }

  // Members are destroyed in reverse order: the reconciler goes before the drivers' guards, and
  // both before the environment whose client they borrow.
  Context ctx_ = Context::Background();
  controllertest::Env env_;
  std::unique_ptr<engines::Engines> engines_;
  std::vector<maravels::core::Registry::ReplaceGuard> guards_;
  std::unique_ptr<MVLogBundleReconciler> reconciler_;
};

// The owner's request becomes the BXR's LogBundle; its progress, expiry and
// Secret come back into the status, a changed request is reported and not
// applied, and deletion takes the LogBundle along.
TEST_F(MVLogBundleControllerTest, ARequestBecomesALogBundleAndFollowsIt) {
  // Without a tenant binding in kNs this global location is the one the bundle can go to.
  Location("default-provider-log-repo", true);
  Instance(kNs, "db", "BXR Postgres", kAlice);
  Create(kLogBundles, Request(kNs, "logs", "db", "BXR Postgres", kAlice, {{"retentionPeriod", "24h0m0s"}}));

  auto lb = Await(engines::kLogBundles, kNs, "logs", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(lb) << lb.error().Message();
  // The kind follows from the solution type: "BXR Postgres" becomes PostgresCluster, and the name
  // is the instance's.
  EXPECT_EQ((*lb)["spec"]["targetRef"], json({{"kind", "PostgresCluster"}, {"name", "db"}}));
  EXPECT_EQ(engines::Text(*lb, {"spec", "retentionPeriod"}), "24h0m0s");
  EXPECT_EQ(engines::Text(*lb, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
  const json& ann = (*lb)["metadata"]["annotations"];
  EXPECT_EQ(ann.value("tzl-mv-meta/entity-owner-id", ""), kAlice);
  EXPECT_EQ(ann.value("tzl-mv-meta/org-id", ""), "urn:pellix:org:a");
  EXPECT_TRUE(ann.contains("tzl-mv-meta/entity-owner-name")) << "written empty when missing";
  EXPECT_TRUE(ann.contains("tzl-mv-meta/owner-references"));
  EXPECT_FALSE(ann.contains(std::string(kAnnotationStorageLocation))) << "the global location is the default";

  // All three are awaited in one test because they come at different times: the request can be
  // UpToDate as soon as its LogBundle exists, while Ready and the Secret follow the BXR's
  // progress.
  auto done = Await(kLogBundles, kNs, "logs", [](const json* o) {
    const json* ready = o ? Condition(*o, "Ready") : nullptr;
    return BundleReconciled("True", "UpToDate")(o) && ready && ready->value("status", "") == "True" &&
           engines::At(*o, {"status", "logSecret"}) != nullptr;
  });
  ASSERT_TRUE(done) << done.error().Message();
  const json& status = (*done)["status"];
  for (const char* key : {"collectionStartedAt", "collectionCompletedAt", "expiresAt"}) {
    EXPECT_FALSE(engines::Text(status, {key}).empty()) << key;
  }
  // The payload itself is copied, not just a reference, so it can outlive the Secret deleted
  // below.
  EXPECT_TRUE(status["logSecret"]["data"].contains("token"));
  EXPECT_FALSE(status["logSecret"]["resourceVersion"].get<std::string>().empty());
  EXPECT_TRUE((*done)["metadata"]["finalizers"].is_array());

  // The BXR drops the Secret: the last copy stays.
  ASSERT_TRUE(env_.store().Delete(engines::kSecrets, kNs, "logs-logs"));
  // Losing the Secret is no event the controller watches; the label edit brings the pass that
  // finds it missing.
  Edit("logs", [](json& r) { r["metadata"]["labels"]["poke"] = "1"; });
  struct Change {
    const char* retention;  // nullptr: removed
    const char* reason;
  };
  // The rows run in order against a LogBundle created with 24h0m0s. Asking for 48h0m0s differs and
  // is reported, going back to 24h0m0s matches again, and asking for no period at all counts as no
  // difference.
  for (const Change& c : {Change{"48h0m0s", "UpdateResource"}, Change{"24h0m0s", "UpToDate"}, Change{nullptr, "UpToDate"}}) {
    SCOPED_TRACE(c.retention ? c.retention : "none");
    Edit("logs", [&](json& r) {
      if (c.retention) {
        r["spec"]["retentionPeriod"] = c.retention;
      } else {
        r["spec"].erase("retentionPeriod");
      }
    });
    auto got = Await(kLogBundles, kNs, "logs", [&](const json* o) {
      return BundleReconciled(c.reason == std::string("UpToDate") ? "True" : "False", c.reason)(o) &&
             (c.retention == nullptr || engines::Text(*o, {"spec", "retentionPeriod"}) == c.retention);
    });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE((*got)["status"]["logSecret"]["data"].contains("token"));
    // Read from the BXR's side after each edit, to show that the request's new period went no
    // further than its own spec.
    auto kept = env_.store().Get(engines::kLogBundles, kNs, "logs");
    ASSERT_TRUE(kept);
    EXPECT_EQ(engines::Text(*kept, {"spec", "retentionPeriod"}), "24h0m0s") << "a LogBundle is never changed";
  }

  ASSERT_TRUE(env_.store().Delete(kLogBundles, kNs, "logs"));
  EXPECT_TRUE(Await(kLogBundles, kNs, "logs", [](const json* o) { return o == nullptr; }));
  EXPECT_FALSE(env_.store().Get(engines::kLogBundles, kNs, "logs"));
}

// Where a new bundle is kept: a tenant location bound in the namespace wins
// over the global one, the last binding in list order wins among tenant
// locations, and with neither the request waits.
TEST_F(MVLogBundleControllerTest, TheBundleGoesToTheBoundTenantLocationOrElseTheGlobalOne) {
  // These exist for each row below; what differs from row to row is which of them is bound in the
  // row's namespace.
  Location("tenant-a", false);
  Location("tenant-b", false);
  Location("tenant-other", false);
  // `global` says whether the global location exists by this row. It is created once and never
  // removed, so rows without it have to come before rows with it.
  struct Case {
    const char* ns;
    std::vector<std::string> bindings;
    bool global;
    const char* want;  // the annotation; "" none; nullptr: no LogBundle
  };
  const std::vector<Case> cases = {
      {"elsewhere", {}, false, nullptr},
      {"two-bound", {"tenant-a", "tenant-b"}, false, "tenant-b"},
      {"bound", {"tenant-a", "not-a-log-location"}, true, "tenant-a"},
      {"global-only", {}, true, ""},
  };
  // A binding in a foreign namespace must not count: "tenant-other" is bound here and is no row's
  // expected location.
  Namespace("org-other");
  Binding("org-other", "tenant-other");
  bool global = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    // Traced through the rows: "elsewhere" and "two-bound" run without the global location,
    // "bound" creates it, and "global-only" finds it there and does not create it twice.
    if (c.global && !global) Location("default-provider-log-repo", true);
    global = c.global;
    Namespace(c.ns);
    // The bindings are in place before the request, since the location is chosen when the
    // LogBundle is created and is not changed later.
    for (const auto& b : c.bindings) Binding(c.ns, b);
    Instance(c.ns, "db", "BXR MySQL", kAlice);
    Create(kLogBundles, Request(c.ns, "logs", "db", "BXR MySQL", kAlice));
    if (c.want == nullptr) {
      // Having no location is a state of its own, NotEnabled, and not the refusal used for a
      // target out of reach.
      auto got = Await(kLogBundles, c.ns, "logs",
                       BundleReconciled("False", "NotEnabled", "Database log bundles is not enabled"));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(env_.store().Get(engines::kLogBundles, c.ns, "logs"));
      continue;
    }
    auto lb = Await(engines::kLogBundles, c.ns, "logs", [](const json* o) { return o != nullptr; });
    ASSERT_TRUE(lb) << lb.error().Message();
    // A missing annotation reads as empty text, which is what the global row expects.
    EXPECT_EQ(engines::Text(*lb, {"metadata", "annotations", std::string(kAnnotationStorageLocation)}), c.want);
  }
}

// Requests that may not reach their target: refused once and for all,
// labelled, no finalizer and no LogBundle. Neither side having an owner is
// no match either.
TEST_F(MVLogBundleControllerTest, RequestsThatMayNotReachTheTargetAreRefused) {
  // With a location at hand, a missing LogBundle below can be put down to the refusal alone.
  Location("default-provider-log-repo", true);
  Instance(kNs, "alices", "BXR MySQL", kAlice);
  Instance(kNs, "unowned", "BXR MySQL", "");
  // Bob's namesake: his own instance, but the cluster of its name is
  // another instance's.
  Instance(kNs, "vic", "BXR MySQL", kBob, ControllerRecord("MVInstance", "vic", "alices-vic"));
  struct Case {
    const char* name;
    const char* target;
    const char* type;
    const char* owner;
    std::string message = "unable to access the target instance";
  };
  // Each row fails for its own reason: another owner, the right owner with the wrong type, a
  // target that does not exist yet, an empty owner on both sides, and an instance whose cluster is
  // recorded as another's. The last one passes the owner and type checks, hence its own message.
  const std::vector<Case> cases = {
      {"other-owner", "alices", "BXR MySQL", kBob},
      {"other-type", "alices", "BXR Postgres", kAlice},
      {"no-target", "later", "BXR MySQL", kAlice},
      {"both-unowned", "unowned", "BXR MySQL", ""},
      {"namesake", "vic", "BXR MySQL", kBob,
       "unable to access the target instance, its cluster MySQLCluster/org-a/vic is not its own"},
  };
  for (const Case& c : cases) Create(kLogBundles, Request(kNs, c.name, c.target, c.type, c.owner));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Await(kLogBundles, kNs, c.name, BundleReconciled("False", "NotAuthorized", c.message));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(engines::Text(*got, {"metadata", "labels", "tzl-mv/target-deleted"}), "");
    // The label's value is empty, so reading its text cannot tell it from a missing label; its
    // presence is checked separately.
    EXPECT_TRUE((*got)["metadata"]["labels"].contains("tzl-mv/target-deleted"));
    // Nothing was created for the request, so nothing has to hold up its deletion.
    EXPECT_FALSE((*got)["metadata"].contains("finalizers"));
    EXPECT_FALSE(env_.store().Get(engines::kLogBundles, kNs, c.name));
  }
  // The target appearing later does not revive the request.
  Instance(kNs, "later", "BXR MySQL", kAlice);
  // The edit gives the refused request a fresh pass at a time when its target does exist.
  Edit("no-target", [](json& r) { r["spec"]["retentionPeriod"] = "1h0m0s"; });
  // Serves as a marker: it is stored after the edit and there is one worker, so its LogBundle
  // shows that the controller has moved on before "no-target" is looked at.
  Create(kLogBundles, Request(kNs, "after", "alices", "BXR MySQL", kAlice));
  ASSERT_TRUE(Await(engines::kLogBundles, kNs, "after", [](const json* o) { return o != nullptr; }));
  EXPECT_FALSE(env_.store().Get(engines::kLogBundles, kNs, "no-target"));

  // The owner and target are fine here; it is the type that no driver serves, and that gets a
  // reason of its own.
  Create(kLogBundles, Request(kNs, "unknown-type", "alices", "BXR Oracle", kAlice));
  auto unknown = Await(kLogBundles, kNs, "unknown-type",
                       BundleReconciled("False", "SolutionTypeNotSupported", "solution type BXR Oracle is not supported"));
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_FALSE((*unknown)["metadata"].contains("finalizers"));
}

// Someone else's LogBundle of the name is never taken over: its status is
// not copied, and deleting the request leaves it in place.
TEST_F(MVLogBundleControllerTest, AForeignLogBundleIsAnOwnerConflict) {
  Location("default-provider-log-repo", true);
  Instance(kNs, "db", "BXR MySQL", kAlice);
  // Stored before the request and without an owner-references annotation, so it is not recorded as
  // any request's.
  Create(engines::kLogBundles, {{"apiVersion", "observability.bexarhubs.zorvane.com/v1alpha1"},
                                {"kind", "LogBundle"},
                                {"metadata", {{"name", "logs"}, {"namespace", kNs}}},
                                {"spec", {{"targetRef", {{"kind", "MySQLCluster"}, {"name", "db"}}}}}});
  Create(kLogBundles, Request(kNs, "logs", "db", "BXR MySQL", kAlice));
  auto got = Await(kLogBundles, kNs, "logs",
                   BundleReconciled("False", "ResourceError", "failed to get LogBundle: resource owner conflict"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Condition(*got, "Ready"), nullptr) << "the foreign bundle's status is not copied";
  // The conflict must not block the deletion either: the request goes while the LogBundle stays.
  ASSERT_TRUE(env_.store().Delete(kLogBundles, kNs, "logs"));
  EXPECT_TRUE(Await(kLogBundles, kNs, "logs", [](const json* o) { return o == nullptr; }));
  EXPECT_TRUE(env_.store().Get(engines::kLogBundles, kNs, "logs"));
}

// A LogBundle that takes time to go holds the request's finalizer until it
// is gone.
TEST_F(MVLogBundleControllerTest, DeletionWaitsForTheLogBundleToGo) {
  Location("default-provider-log-repo", true);
  Instance(kNs, "db", "BXR MySQL", kAlice);
  Create(kLogBundles, Request(kNs, "logs", "db", "BXR MySQL", kAlice));
  // Waiting for UpToDate makes sure there is a LogBundle to hold before the deletion starts.
  ASSERT_TRUE(Await(kLogBundles, kNs, "logs", BundleReconciled("True", "UpToDate")));
  // The BXR's own clean-up of the bundle.
  auto held = env_.store().Mutate(engines::kLogBundles, kNs, "logs", [](const json* cur) -> Result<json> {
    json next = *cur;
    // The store keeps a deleted object while it has finalizers, and nobody but this test removes
    // this one.
    next["metadata"]["finalizers"] = json::array({"bxr.test/cleanup"});
    return next;
  });
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(env_.store().Delete(kLogBundles, kNs, "logs"));
  // The request is looked at only after its deletion has reached the LogBundle; looking earlier
  // would show it present without proving that it waits.
  auto deleting = Await(engines::kLogBundles, kNs, "logs", [](const json* o) { return o && engines::Deleting(*o); });
  ASSERT_TRUE(deleting) << deleting.error().Message();
  auto request = env_.store().Get(kLogBundles, kNs, "logs");
  ASSERT_TRUE(request) << "held while its LogBundle is there";
  EXPECT_TRUE(engines::HasFinalizer(*request, pellix::v1alpha1::kMVLogBundleFinalizer));

  // Dropping the last finalizer lets the LogBundle go, and the event of its removal brings the
  // pass that releases the request.
  auto released = env_.store().Mutate(engines::kLogBundles, kNs, "logs", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["finalizers"] = json::array();
    return next;
  });
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_TRUE(Await(kLogBundles, kNs, "logs", [](const json* o) { return o == nullptr; }));
}

}  // namespace
}  // namespace mv::controllers::bxrcontrollers
