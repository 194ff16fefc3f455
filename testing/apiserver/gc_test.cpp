/*
 * Runs a real Store and Collector together and checks the state that deletions settle into. Each
 * test creates objects, deletes one, and calls Settle before looking, because the collector works
 * on its own thread. Tests that need to see a half-finished deletion put an "example.com/hold"
 * finalizer on an object, which keeps it present until the test removes the finalizer with an
 * Update.
 */
#include "apiserver/gc.h"
#include "apiserver/test_resources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { gc_.Start(); }
  void TearDown() override { gc_.Stop(); }

  // Returns the stored object, not the input, because Dependent needs the uid the store gave it.
  json Owner(const std::string& name) {
    auto r = store_.Create(kConfigMaps, "default",
                           {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}});
    EXPECT_TRUE(r);
    return *r;
  }
  // Makes a Secret whose references copy each owner's name and uid; the collector matches owners
  // by uid, so pass objects returned by Owner. block applies to every reference.
  json Dependent(const std::string& name, const std::vector<json>& owners, bool block = false,
                 std::vector<std::string> finalizers = {}) {
    json refs = json::array();
    for (const auto& o : owners) {
      refs.push_back({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", o["metadata"]["name"]},
                      {"uid", o["metadata"]["uid"]}, {"blockOwnerDeletion", block}});
    }
    json obj = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"ownerReferences", refs}}}};
    if (!finalizers.empty()) obj["metadata"]["finalizers"] = finalizers;
    auto r = store_.Create(kSecrets, "default", obj);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : json();
  }
  // Pass an empty ns for cluster-scoped kinds such as namespaces and definitions.
  bool Exists(const GroupVersionResource& gvr, const std::string& name, const std::string& ns = "default") {
    return store_.Get(gvr, ns, name).has_value();
  }
  void Settle() { ASSERT_TRUE(gc_.WaitIdle(5s)); }

  Store store_;
  // Declared after store_, so it is destroyed first and never outlives the store it borrows.
  Collector gc_{store_};
};

TEST_F(CollectorTest, BackgroundDeletesDependentsOfGoneOwners) {
  json a = Owner("a");
  json b = Owner("b");
  Dependent("only-a", {a});
  Dependent("a-and-b", {a, b});
  // Drains the events from the creations, so what follows comes from the delete alone.
  Settle();
  // Queues both Secrets by a's uid: only-a has no other owner and is deleted, while a-and-b goes
  // from two references to one.
  ASSERT_TRUE(store_.Delete(kConfigMaps, "default", "a"));
  Settle();
  EXPECT_FALSE(Exists(kSecrets, "only-a"));
  ASSERT_TRUE(Exists(kSecrets, "a-and-b")) << "a live owner keeps its dependent";
  auto kept = store_.Get(kSecrets, "default", "a-and-b");
  ASSERT_EQ((*kept)["metadata"]["ownerReferences"].size(), 1u) << "the dangling reference is dropped";
  EXPECT_EQ((*kept)["metadata"]["ownerReferences"][0]["name"], "b");
}

TEST_F(CollectorTest, ForegroundWaitsForBlockingDependents) {
  json a = Owner("a");
  // The finalizer keeps "held" present after its deletion, and the blocking reference makes that
  // presence hold up the owner.
  Dependent("held", {a}, true, {"example.com/hold"});
  Settle();
  DeleteOptions fg;
  fg.propagation = "Foreground";
  auto deleted = store_.Delete(kConfigMaps, "default", "a", fg);
  ASSERT_TRUE(deleted);
  // The delete only marks the owner; the finalizer stays until the collector finds no blocking
  // dependent.
  EXPECT_EQ((*deleted)["metadata"]["finalizers"], json::array({"foregroundDeletion"}));
  Settle();
  ASSERT_TRUE(Exists(kConfigMaps, "a")) << "the owner lingers while a blocking dependent remains";
  auto held = store_.Get(kSecrets, "default", "held");
  ASSERT_TRUE(held);
  EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp"));

  json release = *held;
  release["metadata"].erase("finalizers");
  // Dropping the last finalizer of a terminating object removes it. That event queues owner "a",
  // which now has nothing blocking it and goes too, all within one Settle.
  ASSERT_TRUE(store_.Update(kSecrets, "default", "held", release));
  Settle();
  EXPECT_FALSE(Exists(kSecrets, "held"));
  EXPECT_FALSE(Exists(kConfigMaps, "a"));
}

TEST_F(CollectorTest, OrphanKeepsDependents) {
  json a = Owner("a");
  Dependent("child", {a});
  Settle();
  DeleteOptions orphan;
  orphan.propagation = "Orphan";
  ASSERT_TRUE(store_.Delete(kConfigMaps, "default", "a", orphan));
  Settle();
  EXPECT_FALSE(Exists(kConfigMaps, "a"));
  auto child = store_.Get(kSecrets, "default", "child");
  ASSERT_TRUE(child);
  // The whole key is gone, not left as an empty array. A reference left behind would name a
  // missing owner and get the child collected.
  EXPECT_FALSE((*child)["metadata"].contains("ownerReferences"));
}

TEST_F(CollectorTest, NamespaceDeletionEmptiesItFirst) {
  ASSERT_TRUE(store_.Create(kNamespaces, "", {{"metadata", {{"name", "team"}}}}));
  // The hold stops the namespace from emptying, which leaves time to observe it in Terminating.
  ASSERT_TRUE(store_.Create(kConfigMaps, "team", {{"metadata", {{"name", "c"}, {"finalizers", {"example.com/hold"}}}}}));
  ASSERT_TRUE(store_.Delete(kNamespaces, "", "team"));
  Settle();
  auto ns = store_.Get(kNamespaces, "", "team");
  ASSERT_TRUE(ns);
  EXPECT_EQ((*ns)["status"]["phase"], "Terminating");
  // New objects are refused while the namespace terminates; otherwise it might never become empty.
  auto blocked = store_.Create(kConfigMaps, "team", {{"metadata", {{"name", "late"}}}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(IsForbidden(blocked.error()));

  auto c = store_.Get(kConfigMaps, "team", "c");
  ASSERT_TRUE(c);
  json release = *c;
  release["metadata"].erase("finalizers");
  // Removes the last object, whose event queues "team" again; the collector then finds it empty
  // and finalizes it.
  ASSERT_TRUE(store_.Update(kConfigMaps, "team", "c", release));
  Settle();
  EXPECT_FALSE(Exists(kNamespaces, "team", ""));
  // The built-in "default" namespace refuses deletion outright.
  EXPECT_TRUE(IsForbidden(store_.Delete(kNamespaces, "", "default").error()));
}

TEST_F(CollectorTest, DeletedDefinitionTakesItsResources) {
  // The name has to be plural + "." + group, the form OnEvent rebuilds from a custom resource's
  // store key to find its definition. The single version is the required one storage version.
  json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
              {"kind", "CustomResourceDefinition"},
              {"metadata", {{"name", "widgets.example.com"}}},
              {"spec",
               {{"group", "example.com"},
                {"scope", "Namespaced"},
                {"names", {{"plural", "widgets"}, {"kind", "Widget"}}},
                {"versions", {{{"name", "v1"}, {"served", true}, {"storage", true}}}}}}};
  ASSERT_TRUE(store_.Create(kCRDs, "", crd));
  const GroupVersionResource widgets{"example.com", "v1", "widgets"};
  ASSERT_TRUE(store_.Create(widgets, "default", {{"metadata", {{"name", "w"}}}}));
  ASSERT_TRUE(store_.Delete(kCRDs, "", "widgets.example.com"));
  Settle();
  EXPECT_FALSE(Exists(kCRDs, "widgets.example.com", ""));
  // The definition was the only one in its group, so the group leaves discovery along with the
  // resource.
  EXPECT_EQ(store_.discovery().Lookup("example.com", "v1", "widgets"), nullptr);
  EXPECT_FALSE(store_.discovery().ApiGroup("example.com").has_value());
}

}  // namespace
}  // namespace mv::testing::apiserver
