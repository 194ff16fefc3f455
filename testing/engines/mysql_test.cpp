/*
 * Runs the MySQL operator double and the certificate manager against the store with a clock the
 * tests move by hand. The fixture creates the definitions of the MySQL package, and each test then
 * creates or edits objects and waits until the store shows the engine's answer. Delays pass only
 * through Advance, so a test first waits for a status or relies on the delay being pending before
 * it moves the clock. The certificate tests reuse the same fixture and check the issued
 * certificates with OpenSSL rather than by comparing text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "com/base64.h"
#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMysqlNs = "team";

json MySQL(const std::string& name, json spec = json::object()) {
  return {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
          {"kind", "MySQL"},
          {"metadata", {{"name", name}}},
          {"spec", std::move(spec)}};
}

// The wait calls its test with a null pointer while the object is absent, so this one waits for a
// deletion.
bool Gone(const json* o) { return o == nullptr; }

// Needs an object whose status already has conditions, since operator[] on a const json must not
// be given a missing key. If no such condition is among them, the result is a JSON null, whose
// fields compare unequal to any expected text.
json Paused(const json& mysql) {
  for (const auto& c : mysql["status"]["conditions"]) {
    if (c["type"] == "ReconcilePaused") return c;
  }
  return nullptr;
}

class MySQLTest : public EnginesTest {
 protected:
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kMysqlNs);
    // The operator runs once its kinds are served, whoever serves them.
    for (const auto& p : DefaultPackages()) {
      if (p.ref_name != kMySQLPackage) continue;
      for (const auto& k : p.contents.kinds) ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    }
  }

  Result<json> Await(const std::string& name, const ObjectTest& test) {
    return AwaitObject(store_, kMySQLs, kMysqlNs, name, test);
  }
  // Accepts null, so it can serve as a wait directly even before the object exists.
  static bool Running(const json* o) { return o && Text(*o, {"status", "phase"}) == "Running"; }

  // Waits for the resource's first status, then lets the ready delay pass.
  Result<json> MakeRunning(const std::string& name) {
    // Seeing Pending proves that the engine has set the ready delay; moving the clock earlier
    // could leave that delay still to run. The requested version must be an offered one, or the
    // second wait ends in Failed instead of Running.
    if (auto pending = Await(name, [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Pending"; });
        !pending) {
      return pending;
    }
    Advance(TestDelays().mysql_ready);
    return Await(name, Running);
  }
};

TEST_F(MySQLTest, AnnouncesItsVersions) {
  for (const auto& v : DefaultMySQLVersions()) {
    auto got = AwaitObject(store_, kMySQLVersions, "", v.version, [](const json* o) { return o != nullptr; });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)["spec"]["dbVersion"], v.version);
    EXPECT_EQ((*got)["spec"]["image"], v.image);
  }
  // Replaces the whole list with a single entry. The object of 8.4.3 must therefore go, while that
  // of 8.0.40 stays and takes the new image.
  engines_->SetMySQLVersions({{"8.0.40", "registry.local/engines/mysql-server:8.0.40-r2"}});
  ASSERT_TRUE(AwaitObject(store_, kMySQLVersions, "", "8.4.3", Gone));
  ASSERT_TRUE(AwaitObject(store_, kMySQLVersions, "", "8.0.40", [](const json* o) {
    return o && (*o)["spec"]["image"] == "registry.local/engines/mysql-server:8.0.40-r2";
  }));
}

TEST_F(MySQLTest, ResourceGetsOwnedServicesThenRunsAndTheyGoWithIt) {
  ASSERT_TRUE(store_.Create(kMySQLs, kMysqlNs, MySQL("db", {{"members", 2}})));
  auto pending = Await("db", [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Pending"; });
  ASSERT_TRUE(pending) << pending.error().Message();
  // The engine writes dbVersion only once it has one, and nothing has been chosen during the ready
  // delay.
  EXPECT_FALSE((*pending)["status"].contains("dbVersion"));
  const std::string uid = (*pending)["metadata"]["uid"];

  // No wait is needed for the Services and Endpoints, because the engine ensures them before it
  // writes the Pending status.
  auto primary = store_.Get(kServices, kMysqlNs, "db");
  ASSERT_TRUE(primary) << primary.error().Message();
  EXPECT_TRUE(OwnedBy(*primary, uid));
  EXPECT_EQ((*primary)["metadata"]["ownerReferences"][0]["controller"], true);
  EXPECT_EQ((*primary)["spec"]["ports"][0]["name"], "mysql");
  EXPECT_EQ((*primary)["spec"]["ports"][0]["port"], 3306);
  EXPECT_FALSE(Text(*primary, {"spec", "clusterIP"}).empty());
  auto headless = store_.Get(kServices, kMysqlNs, "db-pods");
  ASSERT_TRUE(headless);
  EXPECT_EQ((*headless)["spec"]["clusterIP"], "None");
  auto endpoints = store_.Get(kEndpoints, kMysqlNs, "db-pods");
  ASSERT_TRUE(endpoints);
  ASSERT_EQ((*endpoints)["subsets"][0]["addresses"].size(), 2u);
  // The addresses follow the member order, so index 1 is the second member.
  EXPECT_EQ((*endpoints)["subsets"][0]["addresses"][1]["hostname"], "db-1");

  Advance(TestDelays().mysql_ready);
  auto running = Await("db", Running);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ((*running)["status"]["dbVersion"], "8.4.3") << "the newest offered version by default";
  EXPECT_EQ((*running)["status"]["image"], "registry.local/engines/mysql-server:8.4.3");
  EXPECT_EQ(Paused(*running)["status"], "False");

  // ReconcileMySQL itself deletes no Service. They go because of the owner reference checked
  // above, and the Endpoints are expected to go as well.
  ASSERT_TRUE(store_.Delete(kMySQLs, kMysqlNs, "db", {.propagation = "Foreground"}));
  ASSERT_TRUE(Await("db", Gone));
  for (const char* svc : {"db", "db-pods"}) ASSERT_TRUE(AwaitObject(store_, kServices, kMysqlNs, svc, Gone)) << svc;
  ASSERT_TRUE(AwaitObject(store_, kEndpoints, kMysqlNs, "db-pods", Gone));
}

TEST_F(MySQLTest, VersionChangeWaitsForTheUpdateAnnotation) {
  ASSERT_TRUE(store_.Create(kMySQLs, kMysqlNs, MySQL("db", {{"version", "8.0.36"}})));
  auto running = MakeRunning("db");
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ((*running)["status"]["dbVersion"], "8.0.36");

  // Changes the current object under Mutate instead of writing back an older copy, which could
  // undo what the engine wrote meanwhile. A failed ASSERT_TRUE in here leaves only the lambda; the
  // test goes on and fails at its next wait.
  auto edit = [&](const std::function<void(json&)>& fn) {
    ASSERT_TRUE(store_.Mutate(kMySQLs, kMysqlNs, "db", [&](const json* cur) -> Result<json> {
      json next = *cur;
      fn(next);
      return next;
    }));
  };
  edit([](json& o) { o["spec"]["version"] = "8.0.40"; });
  auto paused = Await("db", [](const json* o) { return o && Paused(*o)["status"] == "True"; });
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_EQ(Paused(*paused)["reason"], "UpdateRequired");
  // Until the update is allowed the old version keeps running, and the phase stays Running with
  // it.
  EXPECT_EQ((*paused)["status"]["dbVersion"], "8.0.36");
  EXPECT_EQ((*paused)["status"]["phase"], "Running");

  edit([](json& o) { o["metadata"]["annotations"][kMySQLUpdateAnnotation] = ""; });
  // The update must be seen as started before the annotation is taken away. Removed too early, it
  // would leave the engine at UpdateRequired.
  ASSERT_TRUE(Await("db", [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Updating"; }));
  // The driver takes the annotation away once the engine no longer waits for
  // it: the update goes on.
  edit([](json& o) { o["metadata"]["annotations"].erase(kMySQLUpdateAnnotation); });
  ASSERT_TRUE(Await("db", [](const json* o) {
    return o && o->contains("metadata") && !HasAnnotation(*o, kMySQLUpdateAnnotation);
  }));
  // The update waits for mysql_ready a second time, counted from the pass that found the
  // annotation.
  Advance(TestDelays().mysql_ready);
  auto updated = Await("db", [](const json* o) { return Running(o) && (*o)["status"]["dbVersion"] == "8.0.40"; });
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ((*updated)["status"]["image"], "registry.local/engines/mysql-server:8.0.40");
  EXPECT_EQ(Paused(*updated)["status"], "False");
}

TEST_F(MySQLTest, UnofferedVersionFails) {
  ASSERT_TRUE(store_.Create(kMySQLs, kMysqlNs, MySQL("old", {{"version", "5.7.44"}})));
  // Until the ready delay has passed the phase is Pending even for an unoffered version; Failed
  // comes only afterwards, because nothing was running before.
  Advance(TestDelays().mysql_ready);
  auto failed = Await("old", [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Failed"; });
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_FALSE((*failed)["status"].contains("dbVersion"));
  EXPECT_EQ(Paused(*failed)["reason"], "VersionNotFound");
}

TEST_F(MySQLTest, DeleteDelayHoldsTheResource) {
  auto d = TestDelays();
  d.mysql_delete = 20s;
  // Set before the resource is created, since the engine places its finalizer only when the delete
  // delay is above zero.
  engines_->SetDelays(d);
  ASSERT_TRUE(store_.Create(kMySQLs, kMysqlNs, MySQL("held")));
  // Without the finalizer in place the deletion below would take effect at once and there would be
  // no hold to observe.
  ASSERT_TRUE(Await("held", [](const json* o) { return o && HasFinalizer(*o, kMySQLFinalizer); }));
  ASSERT_TRUE(store_.Delete(kMySQLs, kMysqlNs, "held"));
  // The finalizer keeps the object in the store, marked as being deleted, until the engine
  // releases it.
  ASSERT_TRUE(Await("held", [](const json* o) { return o && Deleting(*o); }));
  // The ready delay and the delete delay are pending.
  Advance(d.mysql_delete, 2);
  ASSERT_TRUE(Await("held", Gone));
}

TEST_F(MySQLTest, KindsServedAgainBringTheOperatorBack) {
  // The old definition must be gone before the same name can be created again, hence the wait that
  // follows.
  ASSERT_TRUE(store_.Delete(kDefinitions, "", "mysqls.with.sql.morvik.zorvane.com"));
  ASSERT_TRUE(AwaitObject(store_, kDefinitions, "", "mysqls.with.sql.morvik.zorvane.com", Gone));
  ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor({kMySQLGroup, "v1", "MySQL"})));
  ASSERT_TRUE(store_.Create(kMySQLs, kMysqlNs, MySQL("again")));
  // A resource that reaches Running shows that the engine handles the kind again after its
  // definition came back.
  auto running = MakeRunning("again");
  ASSERT_TRUE(running) << running.error().Message();
}

// The certificate manager.

json Certificate(const std::string& name, json spec) {
  return {{"apiVersion", "cert-manager.io/v1"}, {"kind", "Certificate"}, {"metadata", {{"name", name}}}, {"spec", spec}};
}

// A value that does not decode comes back empty, so it shows up as a failed comparison in the
// caller rather than as an error here.
std::string Decoded(const json& secret, const std::string& key) {
  auto d = com::Base64Decode(Text(secret, {"data", key}));
  return d ? *d : "";
}

// Counts the opening markers and searches on from just behind each one found. Text without a
// marker gives 0, and the blocks are not parsed.
size_t PemBlocks(const std::string& pem) {
  size_t n = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

// Reads the first certificate only and returns null if there is none. The caller owns the result
// and has to free it. The BIO reads straight from pem's memory, but the certificate does not
// depend on it once parsed.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Whether `leaf` is signed by `ca` and names `host`.
bool Verifies(const std::string& leaf_pem, const std::string& ca_pem, const std::string& host) {
  X509* leaf = ReadCert(leaf_pem);
  X509* ca = ReadCert(ca_pem);
  // The order keeps a null certificate away from the calls behind it. X509_verify checks the
  // signature alone, not the validity period, and may return a negative value on error, hence the
  // comparison with 1. The public key is borrowed from ca and must not be freed.
  bool ok = leaf && ca && X509_verify(leaf, X509_get0_pubkey(ca)) == 1 &&
            X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
  // X509_free accepts null, so both calls hold also when a certificate could not be read.
  X509_free(leaf);
  X509_free(ca);
  return ok;
}

using CertificateTest = MySQLTest;

TEST_F(CertificateTest, CertificateBecomesATLSSecretAndIsIssuedAgainOnChange) {
  json spec = {{"secretName", "db-tls"},
               {"dnsNames", {"db", "db.team", "db.team.svc"}},
               {"issuerRef", {{"name", "tzl-mv-ca"}, {"kind", "ClusterIssuer"}}}};
  ASSERT_TRUE(store_.Create(kCertificates, kMysqlNs, Certificate("db-cert", spec)));
  // Once the certificate is Ready the Secret is expected to exist, so it is read below without a
  // second wait.
  auto ready = AwaitObject(store_, kCertificates, kMysqlNs, "db-cert", [](const json* o) { return o && HasCondition(*o, "Ready"); });
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ((*ready)["status"]["revision"], 1);
  auto secret = store_.Get(kSecrets, kMysqlNs, "db-tls");
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ((*secret)["type"], "kubernetes.io/tls");
  EXPECT_EQ((*secret)["metadata"]["annotations"]["cert-manager.io/certificate-name"], "db-cert");
  EXPECT_EQ((*secret)["metadata"]["annotations"]["cert-manager.io/alt-names"], "db,db.team,db.team.svc");
  // The serving certificate alone in tls.crt and the authority in ca.crt:
  // a reader that drops the first block of both keeps the authority.
  const std::string crt = Decoded(*secret, "tls.crt");
  EXPECT_EQ(PemBlocks(crt), 1u);
  // Tries the last of the three names, which passes only if the names beyond the first made it
  // into the certificate too.
  EXPECT_TRUE(Verifies(crt, Decoded(*secret, "ca.crt"), "db.team.svc"));
  EXPECT_EQ(Decoded(*secret, "ca.crt"), engines_->certificate_authority()->ca_pem());
  EXPECT_NE(Decoded(*secret, "tls.key").find("PRIVATE KEY"), std::string::npos);

  // The instance controller adds the Service addresses: the certificate is
  // issued again with them.
  ASSERT_TRUE(store_.Mutate(kCertificates, kMysqlNs, "db-cert", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["spec"]["ipAddresses"] = {"10.96.0.10"};
    return next;
  }));
  // Waiting for revision 2 and not for Ready matters, because the condition from the first issue
  // is still there and would end the wait at once.
  auto again = AwaitObject(store_, kCertificates, kMysqlNs, "db-cert",
                           [](const json* o) { return o && Integer(*o, {"status", "revision"}, 0) == 2; });
  ASSERT_TRUE(again) << again.error().Message();
  auto reissued = store_.Get(kSecrets, kMysqlNs, "db-tls");
  ASSERT_TRUE(reissued);
  EXPECT_NE(Decoded(*reissued, "tls.crt"), crt);
  EXPECT_EQ((*reissued)["metadata"]["annotations"]["cert-manager.io/ip-sans"], "10.96.0.10");

  // A Secret deleted by someone is issued again with the next change.
  ASSERT_TRUE(store_.Delete(kSecrets, kMysqlNs, "db-tls"));
  ASSERT_TRUE(store_.Mutate(kCertificates, kMysqlNs, "db-cert", [](const json* cur) -> Result<json> {
    json next = *cur;
    // Touches the labels only, so the request itself stays the same and the missing Secret is the
    // one reason to issue again. The labels object is created by this assignment, as Certificate
    // sets none.
    next["metadata"]["labels"]["touched"] = "yes";
    return next;
  }));
  ASSERT_TRUE(AwaitObject(store_, kSecrets, kMysqlNs, "db-tls", [](const json* o) { return o != nullptr; }));
}

TEST_F(CertificateTest, BadRequestsAreNotReady) {
  // One request lacks the name of its Secret, and the other has an address whose last part, 300,
  // exceeds the 255 that fits in it. The first is refused as Invalid, the second as Failed.
  struct Case {
    const char* name;
    json spec;
    const char* reason;
  } cases[] = {
      {"no-secret", {{"dnsNames", {"db"}}}, "Invalid"},
      {"bad-ip", {{"secretName", "bad-ip-tls"}, {"ipAddresses", {"10.0.0.300"}}}, "Failed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.Create(kCertificates, kMysqlNs, Certificate(c.name, c.spec))) << c.name;
    // Waits for any condition, not for Ready, so that a certificate wrongly issued is reported by
    // the checks below instead of by a timeout.
    auto got = AwaitObject(store_, kCertificates, kMysqlNs, c.name, [](const json* o) {
      return o && At(*o, {"status", "conditions"}) != nullptr;
    });
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ((*got)["status"]["conditions"][0]["status"], "False") << c.name;
    EXPECT_EQ((*got)["status"]["conditions"][0]["reason"], c.reason) << c.name;
  }
  // A refused request must not leave a Secret behind under the name it asked for.
  EXPECT_FALSE(store_.Get(kSecrets, kMysqlNs, "bad-ip-tls"));
}

}  // namespace
}  // namespace mv::testing::engines
