/*
 * Checks that a binding cannot be deleted while a database cluster in its namespace names what it
 * binds. The fixture defines the operator's kinds and puts a policy binding and a location
 * binding, both named "gold", into org-a and org-b. The test then takes one cluster "db" in org-a
 * through a row of specs and, after each, polls both namespaces with dry-run deletes until the
 * refusals match, since they may lag behind the cluster's change.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const apiserver::GroupVersionResource kPolicyBindings{"infrastructure.bexarhubs.zorvane.com", "v1alpha1",
                                                      "infrastructurepolicybindings"};
const apiserver::GroupVersionResource kLocationBindings{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                        "backuplocationbindings"};

class BXRBindingsTest : public EnginesTest {
 protected:
  void SetUp() override {
    EnginesTest::SetUp();
    for (const auto& k : ConsumptionOperatorContents().kinds) {
      ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    }
    for (const char* ns : {"org-a", "org-b"}) {
      CreateNamespace(ns);
      for (const auto* gvr : {&kPolicyBindings, &kLocationBindings}) {
        // The loop runs over the addresses of the two constants, so comparing pointers is enough
        // to tell them apart.
        const std::string kind = gvr == &kPolicyBindings ? "InfrastructurePolicyBinding" : "BackupLocationBinding";
        ASSERT_TRUE(store_.Create(*gvr, ns, {{"apiVersion", gvr->group + "/v1alpha1"},
                                             {"kind", kind},
                                             {"metadata", {{"name", "gold"}}}}));
      }
    }
  }
  // The refusal of a dry-run delete; "" when it would pass.
  std::string Refusal(const apiserver::GroupVersionResource& gvr, const std::string& ns) {
    // The dry run leaves the binding in place, so polling can ask again and again. Any error's
    // message is returned, not just that of a refusal.
    auto r = store_.Delete(gvr, ns, "gold", {.dry_run = true});
    return r ? "" : r.error().Message();
  }
  // Waits until the double's view of `ns` gives `policy` and `location`
  // refusals (true: refused).
  bool Await(const std::string& ns, bool policy, bool location) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // An empty text means the delete would pass, so "empty != wanted" holds on a match: refused
      // and wanted true gives false != true. Both bindings must match in the same round.
      if (Refusal(kPolicyBindings, ns).empty() != policy && Refusal(kLocationBindings, ns).empty() != location) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Cluster(const apiserver::GroupVersionResource& gvr, const std::string& kind, json spec) {
    // Creates "db" on the first call and replaces its whole spec on later ones, so a reference
    // that the next step leaves out is really gone.
    auto r = store_.Mutate(gvr, "org-a", "db", [&](const json* cur) -> Result<json> {
      json next = cur ? *cur : json{{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                                    {"kind", kind},
                                    {"metadata", {{"name", "db"}, {"namespace", "org-a"}}}};
      next["spec"] = spec;
      return next;
    }, {}, true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
};

// A binding is held while a cluster of its namespace names what it binds,
// and only there; a changed or deleted cluster frees it.
TEST_F(BXRBindingsTest, ADeletionIsRefusedWhileAClusterOfTheNamespaceUsesTheBinding) {
  struct Step {
    const char* what;
    json spec;  // of the MySQLCluster; null: deleted
    bool policy;
    bool location;
  };
  // The steps build on each other: they share one cluster, and the last needs it to be there
  // still. "policy again" shows that a freed binding can be held anew.
  for (const Step& s : {Step{"both used", {{"infrastructurePolicy", {{"name", "gold"}}}, {"backupLocation", {{"name", "gold"}}}}, true, true},
                        Step{"another policy", {{"infrastructurePolicy", {{"name", "silver"}}}, {"backupLocation", {{"name", "gold"}}}}, false, true},
                        Step{"nothing named", json::object(), false, false},
                        Step{"policy again", {{"infrastructurePolicy", {{"name", "gold"}}}}, true, false},
                        Step{"deleted", nullptr, false, false}}) {
    SCOPED_TRACE(s.what);
    // Only null deletes; the empty object of "nothing named" is not null and is written as a spec.
    if (s.spec.is_null()) {
      ASSERT_TRUE(store_.Delete(kMySQLClusters, "org-a", "db"));
    } else {
      Cluster(kMySQLClusters, "MySQLCluster", s.spec);
    }
    EXPECT_TRUE(Await("org-a", s.policy, s.location));
    // org-b has bindings of the same names but no cluster, so a refusal here would mean that the
    // namespace was ignored.
    EXPECT_TRUE(Await("org-b", false, false));
  }
  // A Postgres cluster holds them the same way, and says so.
  Cluster(kPostgresClusters, "PostgresCluster", {{"backupLocation", {{"name", "gold"}}}});
  ASSERT_TRUE(Await("org-a", false, true));
  EXPECT_EQ(Refusal(kLocationBindings, "org-a"),
            "admission webhook denied the request: BackupLocationBinding \"gold\" cannot be deleted, as it is being "
            "used by PostgresCluster \"db\"");
  // A real delete this time: the Postgres cluster names only a backup location, so the policy
  // binding goes.
  ASSERT_TRUE(store_.Delete(kPolicyBindings, "org-a", "gold"));
}

}  // namespace
}  // namespace mv::testing::engines
