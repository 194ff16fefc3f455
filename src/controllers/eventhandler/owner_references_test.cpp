/*
 * Tests the owner record on in-memory objects: how it is written, replaced, refused and removed.
 * The fixture only supplies a scheme that knows the owner type; each test builds its own owners
 * and owned objects. Many checks compare the raw annotation text, because decoding alone cannot
 * tell a missing annotation from an empty or unreadable one.
 */
#include "controllers/eventhandler/owner_references.h"

#include <gtest/gtest.h>

#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"

namespace mv::controllers::eventhandler {
namespace {

using pellix::v1alpha1::MVInstance;

constexpr std::string_view kKey = kOwnerReferencesAnnotation;

MVInstance Instance(std::string ns, std::string name, std::string uid) {
  MVInstance inst;
  inst.metadata.namespace_ = std::move(ns);
  inst.metadata.name = std::move(name);
  inst.metadata.uid = std::move(uid);
  return inst;
}

// Without an annotation argument the map stays empty, which RemoveControllerReference treats
// differently from a map that lacks only this key.
kube::Unstructured OwnedObject(std::string ns, std::optional<std::string> annotation = std::nullopt) {
  kube::Unstructured u({"", "v1", "ConfigMap"});
  u.GetMetadata().namespace_ = std::move(ns);
  u.GetMetadata().name = "owned";
  if (annotation) u.GetMetadata().annotations[std::string(kKey)] = *annotation;
  return u;
}

// Returns a marker for a missing key, so that "absent" and "[]" can be told apart.
std::string Annotation(const kube::Object& obj) {
  const auto& a = obj.GetMetadata().annotations;
  auto it = a.find(std::string(kKey));
  return it == a.end() ? "<none>" : it->second;
}

class OwnerReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pellix::v1alpha1::AddToScheme(scheme_)); }
  kube::Scheme scheme_;
};

TEST_F(OwnerReferencesTest, SetTwiceKeepsOneEntryAndTakesOverANewUID) {
  kube::Unstructured obj = OwnedObject("ns");
  MVInstance owner = Instance("ns", "db", "uid-1");
  ASSERT_TRUE(SetControllerReference(owner, obj, scheme_));
  // The second call finds the entry of the first by group, kind and name and replaces it, so the
  // list does not grow.
  ASSERT_TRUE(SetControllerReference(owner, obj, scheme_));
  // Pins the exact stored text: field order, the version taken from the scheme, and the false flag
  // written out rather than omitted.
  EXPECT_EQ(Annotation(obj),
            R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db","uid":"uid-1",)"
            R"("controller":true,"blockOwnerDeletion":false}])");
  EXPECT_TRUE(IsControlledBy(obj, owner));

  MVInstance recreated = Instance("ns", "db", "uid-2");
  // Same name but another UID, as after a delete and recreate: the record still belongs to the old
  // owner.
  EXPECT_FALSE(IsControlledBy(obj, recreated));
  // Succeeds because the identity check ignores the UID; the entry is then replaced and the
  // control checks below swap their answers.
  ASSERT_TRUE(SetControllerReference(recreated, obj, scheme_));
  EXPECT_EQ(GetOwnerReferences(obj).size(), 1u);
  EXPECT_TRUE(IsControlledBy(obj, recreated));
  EXPECT_FALSE(IsControlledBy(obj, owner));
  ASSERT_TRUE(GetControllerOf(obj));
  EXPECT_EQ(GetControllerOf(obj)->uid, "uid-2");
}

TEST_F(OwnerReferencesTest, SameOwnerIsGroupKindAndName) {
  struct Case {
    const char* name;
    std::string api_version, kind, ref_name;
    bool same;
  };
  // Each row differs from the owner in one part of the existing controller entry. Only a different
  // version still names the same owner; the entry with "a/b/c" names nothing, so it cannot be
  // matched and blocks the claim.
  const Case cases[] = {
      {"other version", "pellix.zorvane.com/v1beta1", "MVInstance", "db", true},
      {"other group", "other.zorvane.com/v1alpha1", "MVInstance", "db", false},
      {"other kind", "pellix.zorvane.com/v1alpha1", "MVBackup", "db", false},
      {"other name", "pellix.zorvane.com/v1alpha1", "MVInstance", "db2", false},
      {"unparsable apiVersion", "a/b/c", "MVInstance", "db", false},
  };
  MVInstance owner = Instance("ns", "db", "uid-new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is flagged as controller, since an unflagged one would not block another owner.
    const std::string existing = R"([{"apiVersion":")" + c.api_version + R"(","kind":")" + c.kind +
                                 R"(","name":")" + c.ref_name + R"(","uid":"uid-old","controller":true}])";
    kube::Unstructured obj = OwnedObject("ns", existing);
    auto r = SetControllerReference(owner, obj, scheme_);
    if (c.same) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(GetOwnerReferences(obj).size(), 1u) << "the entry is replaced";
      EXPECT_TRUE(IsControlledBy(obj, owner));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsAlreadyOwnedError(r.error()));
      // The message names the owner already recorded, not the one that was refused.
      EXPECT_EQ(r.error().Message(), "Object ns/owned is already owned by another " + c.kind + " controller " + c.ref_name);
      EXPECT_EQ(Annotation(obj), existing) << "nothing changes on a refusal";
      EXPECT_FALSE(IsControlledBy(obj, owner));
    }
  }
}

TEST_F(OwnerReferencesTest, NamespaceRulesAndUnknownKinds) {
  MVInstance namespaced = Instance("ns", "db", "u");
  // An empty namespace is what marks an object as cluster-scoped in these checks.
  kube::Unstructured cluster_scoped = OwnedObject("");
  auto r = SetControllerReference(namespaced, cluster_scoped, scheme_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cluster-scoped resource must not have a namespace-scoped owner, owner's namespace ns");

  kube::Unstructured elsewhere = OwnedObject("other");
  r = SetControllerReference(namespaced, elsewhere, scheme_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cross-namespace owner references are disallowed, owner's namespace ns, obj's namespace other");
  // The refusal comes before anything is written, so not even an empty list appears.
  EXPECT_EQ(Annotation(elsewhere), "<none>");

  MVInstance cluster_owner = Instance("", "global", "u");
  kube::Unstructured anywhere = OwnedObject("other");
  // An owner without a namespace skips the namespace comparison, so "other" is accepted.
  EXPECT_TRUE(SetControllerReference(cluster_owner, anywhere, scheme_));

  kube::Scheme empty;
  kube::Unstructured obj = OwnedObject("ns");
  // Owner and object share "ns", so the namespace check passes and the error can only come from
  // the scheme lookup.
  r = SetControllerReference(namespaced, obj, empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kube::IsNotRegisteredError(r.error()));
  EXPECT_EQ(Annotation(obj), "<none>");
}

TEST_F(OwnerReferencesTest, UndecodableAnnotationCountsAsEmpty) {
  kube::Unstructured obj = OwnedObject("ns", "not json");
  EXPECT_TRUE(GetOwnerReferences(obj).empty());
  // The owner's UID is empty on purpose: with no controller entry the answer is false before any
  // UIDs are compared.
  EXPECT_FALSE(IsControlledBy(obj, Instance("ns", "db", "")));
  // Recording an owner replaces the unreadable text with a valid list of one entry.
  ASSERT_TRUE(SetControllerReference(Instance("ns", "db", "u"), obj, scheme_));
  EXPECT_EQ(GetOwnerReferences(obj).size(), 1u);
}

TEST_F(OwnerReferencesTest, RemoveControllerReference) {
  // No annotations at all: nothing is written.
  kube::Unstructured bare = OwnedObject("ns");
  RemoveControllerReference(bare);
  EXPECT_TRUE(bare.GetMetadata().annotations.empty());

  // Annotations without the key: the key is written as an empty list.
  kube::Unstructured other = OwnedObject("ns");
  other.GetMetadata().annotations["x"] = "y";
  RemoveControllerReference(other);
  // There was no controller to drop, but the list is written back all the same.
  EXPECT_EQ(Annotation(other), "[]");

  // Every entry naming the controller's owner goes; the rest stay in order.
  kube::Unstructured mixed = OwnedObject(
      "ns",
      R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVBackup","name":"b","uid":"1"},)"
      R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db","uid":"2","controller":true},)"
      R"({"apiVersion":"pellix.zorvane.com/v2","kind":"MVInstance","name":"db","uid":"3"},)"
      R"({"apiVersion":"v1","kind":"ConfigMap","name":"c","uid":"4"}])");
  // The controller is the entry with UID 2. The entry with UID 3 carries no flag, but its group,
  // kind and name are equal and only its version, v2, differs, so it goes as well; two of the four
  // remain.
  RemoveControllerReference(mixed);
  auto refs = GetOwnerReferences(mixed);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].kind, "MVBackup");
  EXPECT_EQ(refs[1].kind, "ConfigMap");
  // The only flagged entry was removed, and removal does not promote another one in its place.
  EXPECT_FALSE(GetControllerOf(mixed));
}

}  // namespace
}  // namespace mv::controllers::eventhandler
