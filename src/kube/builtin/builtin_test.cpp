/*
 * Checks the built-in kinds from two sides. The round-trip test parses fixture text into each
 * typed object and expects the same bytes back, which pins key order, omitted members and the null
 * forms. The registration test fills a scheme through AddToScheme, asks it for kinds by C++ type
 * and by name, and then turns a schemaless Secret into the typed class.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/builtin/coordination.h"
#include "kube/builtin/core.h"
#include "kube/builtin/rbac.h"
#include "kube/builtin/register.h"
#include "kube/unstructured.h"

namespace mv::kube::builtin {
namespace {

// Compares text and not parsed trees, so a fixture must have its keys in the written order and no
// extra spaces. The ASSERT leaves only this helper when parsing fails, so the caller goes on to
// its next fixture.
template <class T>
void ExpectRoundTrip(std::string_view fixture) {
  T obj;
  auto r = obj.UnmarshalJSON(fixture);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*obj.MarshalJSON(), fixture);
}

TEST(Builtin, RoundTrips) {
  ExpectRoundTrip<Namespace>(R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  ExpectRoundTrip<Namespace>(
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"kube-system","uid":"u-1","creationTimestamp":null},)"
      R"("spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active","conditions":[{"type":"T","status":"False",)"
      R"("lastTransitionTime":null}]}})");
  // With data, stringData, type and immutable all unset, only metadata is written, and its
  // creationTimestamp still appears as null.
  ExpectRoundTrip<Secret>(R"({"metadata":{"creationTimestamp":null}})");
  // An immutable of false must survive: the member is an optional, so a set false differs from an
  // absent one.
  ExpectRoundTrip<Secret>(
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"n","creationTimestamp":null},)"
      R"("immutable":false,"data":{"values.yml":"dXNlcjogYQ=="},"stringData":{"k":"v"},"type":"Opaque"})");
  ExpectRoundTrip<ConfigMap>(
      R"({"metadata":{"name":"c","creationTimestamp":null},"data":{"ClusterConfiguration":"clusterName: x\n"},)"
      R"("binaryData":{"b":"AAE="}})");
  // A role without rules writes "rules":null, not [] and not nothing; the second rule in the next
  // fixture shows the same for verbs.
  ExpectRoundTrip<ClusterRole>(R"({"metadata":{"creationTimestamp":null},"rules":null})");
  ExpectRoundTrip<ClusterRole>(
      R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"r","creationTimestamp":null},)"
      R"("rules":[{"verbs":["get","list"],"apiGroups":["mysql.example"],"resources":["clusters"],"resourceNames":["a"]},)"
      R"({"verbs":null,"nonResourceURLs":["/healthz"]}],"aggregationRule":{"clusterRoleSelectors":[{"matchLabels":{"a":"b"}}]}})");
  ExpectRoundTrip<Lease>(R"({"metadata":{"creationTimestamp":null},"spec":{}})");
  ExpectRoundTrip<Lease>(
      R"({"metadata":{"name":"l","namespace":"n","creationTimestamp":null},"spec":{"holderIdentity":"me",)"
      R"("leaseDurationSeconds":15,"acquireTime":"2026-12-15T03:26:04.000000Z","renewTime":"2026-12-15T03:26:05.123456Z",)"
      R"("leaseTransitions":0}})");
  // Items is an optional vector so that [] and null stay apart: an empty vector is written as [],
  // an unset one as null.
  ExpectRoundTrip<SecretList>(R"({"metadata":{},"items":[]})");
  ExpectRoundTrip<LeaseList>(R"({"metadata":{"resourceVersion":"1"},"items":null})");

  // Shorter fractions are accepted on input: ".5" is half a second, so the remainder after whole
  // seconds is 500,000 microseconds.
  Lease l;
  ASSERT_TRUE(l.UnmarshalJSON(R"({"spec":{"renewTime":"2026-12-15T03:26:05.5Z"}})"));
  EXPECT_EQ(l.spec.renew_time->UnixMicro() % 1'000'000, 500'000);
}

TEST(Builtin, Registration) {
  Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  ASSERT_TRUE(AddToScheme(scheme));  // again: the same registrations

  // These objects have no apiVersion or kind set, so the scheme has to find the kind from the C++
  // type.
  Secret s;
  EXPECT_EQ(*scheme.ObjectKind(s), (meta::GroupVersionKind{"", "v1", "Secret"}));
  Lease lease;
  EXPECT_EQ(*scheme.ObjectKind(lease), kCoordinationV1.WithKind("Lease"));
  ClusterRoleList roles;
  EXPECT_EQ(*scheme.ObjectKind(roles), kRbacV1.WithKind("ClusterRoleList"));

  struct Case {
    meta::GroupVersionKind gvk;
    bool typed;
  };
  // Mixes typed and schemaless kinds with their lists. No registration step names Status, so its
  // row covers the meta kinds added for each group version.
  const Case cases[] = {
      {kCoreV1.WithKind("Namespace"), true},
      {kCoreV1.WithKind("ConfigMapList"), true},
      {kCoreV1.WithKind("Service"), false},
      {kCoreV1.WithKind("Endpoints"), false},
      {kCoreV1.WithKind("PodList"), false},
      {kCoreV1.WithKind("ServiceAccount"), false},
      {kAppsV1.WithKind("Deployment"), false},
      {kApiextensionsV1.WithKind("CustomResourceDefinition"), false},
      {kNetworkingV1.WithKind("Ingress"), false},
      {kPolicyV1.WithKind("PodDisruptionBudgetList"), false},
      {kCoreV1.WithKind("Status"), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(scheme.Recognizes(c.gvk)) << c.gvk.String();
    EXPECT_EQ(scheme.IsUnstructuredKind(c.gvk), !c.typed) << c.gvk.String();
    auto obj = scheme.New(c.gvk);
    ASSERT_TRUE(obj);
    if (!c.typed) {
      // A schemaless object has no C++ type to tell its kind, so New must have stamped the
      // requested one on it.
      EXPECT_EQ((*obj)->GroupVersionKind(), c.gvk);
    }
  }

  // A schemaless Secret read from the server converts to the typed one.
  auto u = Unstructured::Parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"data":{"k":"cHc="}})");
  ASSERT_TRUE(u);
  auto typed = scheme.ConvertToTyped(*u);
  ASSERT_TRUE(typed);
  // The cast proves that the conversion made the concrete class; "cHc=" is then base64 for the two
  // bytes 'p' and 'w'.
  auto* secret = dynamic_cast<Secret*>(typed->get());
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->data.at("k"), (std::vector<uint8_t>{'p', 'w'}));
}

}  // namespace
}  // namespace mv::kube::builtin
