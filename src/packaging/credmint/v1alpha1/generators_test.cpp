// JSON forms of the secret generator kinds (byte-for-byte round trips, the
// always-written password length and status keys) and the group's
// registration.
#include <string>

#include <gtest/gtest.h>

#include "kube/scheme.h"
#include "packaging/common/json_testing.h"
#include "packaging/credmint/v1alpha1/generators.h"
#include "packaging/credmint/v1alpha1/register.h"

namespace mv::packaging::credmint::v1alpha1 {
namespace {

using common::ExpectRoundTrip;
using common::MarshalForTest;

// The first condition has no reason or message and the second has both, so one fixture covers the
// omitted and the written form.
constexpr std::string_view kStatus =
    R"("status":{"observedGeneration":4,"conditions":[{"type":"ReconcileSucceeded","status":"True"},)"
    R"({"type":"Reconciling","status":"False","reason":"Done","message":"m"}],"friendlyDescription":"Reconcile succeeded"})";
// What a default-constructed status encodes to; the absent condition list shows as null.
constexpr std::string_view kEmptyStatus =
    R"("status":{"observedGeneration":0,"conditions":null,"friendlyDescription":""})";
// The second literal needs the x delimiter because its text contains )" after ca.crt, which would
// end a plain raw string early.
constexpr std::string_view kSecretTemplate =
    R"("secretTemplate":{"metadata":{"annotations":{"a":"1"},"labels":{"l":"2"}},"type":"kubernetes.io/tls",)"
    R"x("stringData":{"ca.crt":"$(ca.crt)","key":"$(value)"}})x";

// Builds a whole object around the two varying parts. `spec` is just the value, since its key is
// added here, whereas `status` must bring its own "status" key, as kStatus and kEmptyStatus do.
// The null creationTimestamp has to be there because the encoder writes it for an unset time.
std::string Doc(std::string_view kind, std::string_view spec, std::string_view status) {
  return R"({"apiVersion":"credmint.z9rt.io/v1alpha1","kind":")" + std::string(kind) +
         R"(","metadata":{"name":"x","namespace":"ns","creationTimestamp":null},"spec":)" + std::string(spec) + "," +
         std::string(status) + "}";
}

// The fixtures must be compact and keep their keys in encoding order, since the comparison is on
// the exact text.
TEST(Generators, RoundTripTheirFixtures) {
  auto cert = ExpectRoundTrip<Certificate>(
      Doc("Certificate",
          R"({"caRef":{"name":"ca"},"isCA":true,"commonName":"db.local","organization":"tzl",)"
          R"("alternativeNames":["db","db.ns"],"extendedKeyUsage":["serverAuth"],"duration":86400,)" +
              std::string(kSecretTemplate) + "}",
          kStatus));
  EXPECT_EQ(cert.spec.duration, 86400);
  // An empty spec must stay {}, which shows that zero, false and empty certificate members are not
  // written back.
  ExpectRoundTrip<Certificate>(Doc("Certificate", "{}", kEmptyStatus));

  auto pw = ExpectRoundTrip<Password>(Doc("Password", R"({"length":32,)" + std::string(kSecretTemplate) + "}", kStatus));
  EXPECT_EQ(pw.spec.length, 32);
  // Unlike the certificate's duration, a length of 0 must survive the round trip.
  ExpectRoundTrip<Password>(Doc("Password", R"({"length":0})", kEmptyStatus));
  ExpectRoundTrip<RSAKey>(Doc("RSAKey", "{" + std::string(kSecretTemplate) + "}", kStatus));
  // A template that is present but empty is kept apart from an absent one, and still writes its
  // metadata record.
  ExpectRoundTrip<SSHKey>(Doc("SSHKey", R"({"secretTemplate":{"metadata":{}}})", kEmptyStatus));

  // Together with the RSAKeyList case below, this checks that null and [] items are not merged
  // into one form.
  ExpectRoundTrip<CertificateList>(R"({"metadata":{},"items":null})");
  ExpectRoundTrip<PasswordList>(R"({"metadata":{"resourceVersion":"3"},"items":[)" +
                                Doc("Password", R"({"length":8})", kEmptyStatus) + "]}");
  ExpectRoundTrip<RSAKeyList>(R"({"metadata":{},"items":[]})");
  ExpectRoundTrip<SSHKeyList>(R"({"kind":"SSHKeyList","metadata":{},"items":[]})");
}

TEST(Generators, EmptyObjectsWriteTheirRecords) {
  EXPECT_EQ(MarshalForTest(Password{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"length":0},)" + std::string(kEmptyStatus) + "}");
  // A nested template's metadata is a record: {} even when empty.
  EXPECT_EQ(MarshalForTest(SecretTemplate{}), R"({"metadata":{}})");
}

// In the expected map, true marks a kind registered with its C++ type and false one registered
// without a schema.
TEST(AddToScheme, RegistersTheGeneratorKindsStatusAndGroupVersionKinds) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  const std::map<std::string, bool> want = {
      {"Certificate", true},     {"CertificateList", true}, {"Password", true},        {"PasswordList", true},
      {"RSAKey", true},          {"RSAKeyList", true},      {"SSHKey", true},          {"SSHKeyList", true},
      {"Status", false},         {"WatchEvent", false},     {"ListOptions", false},    {"GetOptions", false},
      {"DeleteOptions", false},  {"CreateOptions", false},  {"UpdateOptions", false},  {"PatchOptions", false}};
  EXPECT_EQ(scheme.KnownKinds(SchemeGroupVersion), want);
  // The total over the whole scheme equals the 16 kinds expected for this group version, so
  // nothing was registered under another one.
  EXPECT_EQ(scheme.AllKnownKinds().size(), want.size());
}

}  // namespace
}  // namespace mv::packaging::credmint::v1alpha1
